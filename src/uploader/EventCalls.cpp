/*
 * Maps stored event rows to the cloud calls the uploader runs, and to the strings it uses in logs
 * and for per-key ordering. Each *Call function reads EventType once and returns a closure. The
 * closure makes the request later, with the API and response buffer given when it runs. An unknown
 * type gets an empty function.
 */
#include "uploader/EventCalls.hpp"

#include "cloud/intfCourioAPI.hpp"
#include "common/util/Json.hpp"

namespace courio {

TCall InvoiceCall(const TSQLInvoiceEvent& row, long long storeId) {
  switch (row.EventType) {
    case 1:
      // The row is captured by reference, so EventData is read only when the call runs.
      return [&row](ICourioAPI& api, std::string& r) { return api.Order_Add(row.EventData, r); };
    case 2: {
      // The employee and the invoice come from the recorded POS row.
      TJson data;
      TryParseJson(row.EventData, data);
      std::string empNum = JsonAsText(JsonGet(data, "DriverEmpnum"));
      // These are read now, so a failure to read them surfaces when the call is built, not when it
      // is sent.
      long long invoiceNum = JsonAsInt(JsonGet(data, "InvoiceNum"));
      TDateTime timestamp = row.Timestamp;
      return [=](ICourioAPI& api, std::string& r) {
        return api.Delivery_AssignDriverExternal(storeId, empNum, timestamp, invoiceNum, r);
      };
    }
    case 3:
    case 4: {
      // Everything is captured by value, so the row may be gone before the call runs.
      long long newStatus = row.EventType == 3 ? 93 : 94;
      long long invoiceNum = row.InvoiceNum;
      return [=](ICourioAPI& api, std::string& r) { return api.Delivery_UpdateStatus(storeId, invoiceNum, newStatus, r); };
    }
    default:
      return nullptr;
  }
}

TCall DriverCall(const TSQLDriverEvent& row, long long storeId) {
  using TOp = bool (ICourioAPI::*)(long long, const std::string&, TDateTime, std::string&);
  TOp op = nullptr;
  switch (row.EventType) {
    case 1: op = &ICourioAPI::Driver_ClockIn; break;
    case 2: op = &ICourioAPI::Driver_LeaveStore; break;
    case 3: op = &ICourioAPI::Driver_Return; break;
    default: return nullptr;
  }
  std::string empNum = row.EmpNum;
  TDateTime timestamp = row.Timestamp;
  return [=](ICourioAPI& api, std::string& r) { return (api.*op)(storeId, empNum, timestamp, r); };
}

const char* DriverAnnouncement(int eventType) {
  switch (eventType) {
    case 1: return "Clocking Driver IN";
    case 2: return "Driver Leaving Store";
    // Every type other than 1 and 2, unknown ones included, logs "Back at Store".
    default: return "Back at Store";
  }
}

std::string OrderExternalId(const TSQLInvoiceEvent& row) {
  TJson doc;
  // For example, a row for invoice 5001 whose document is not JSON, or has no external_id, gives
  // "plinth-5001".
  if (TryParseJson(row.EventData, doc)) {
    std::string id = JsonAsText(JsonGet(doc, "external_id"));
    if (!id.empty()) return id;
  }
  return "plinth-" + std::to_string(row.InvoiceNum);
}

// The prefixes keep invoice and driver keys apart even when the numbers are equal.
std::string KeyOf(const TSQLInvoiceEvent& row) { return "invoice " + std::to_string(row.InvoiceNum); }
std::string KeyOf(const TSQLDriverEvent& row) { return "driver " + row.EmpNum; }
std::string What(const TSQLInvoiceEvent& row) { return "invoice event " + std::to_string(row.ID); }
std::string What(const TSQLDriverEvent& row) { return "driver event " + std::to_string(row.ID); }
std::string Detail(const TSQLInvoiceEvent& row) {
  return "(EventType " + std::to_string(row.EventType) + ", InvoiceNum " + std::to_string(row.InvoiceNum) + ")";
}
std::string Detail(const TSQLDriverEvent& row) {
  return "(EventType " + std::to_string(row.EventType) + ", EmpNum " + row.EmpNum + ")";
}

}  // namespace courio
