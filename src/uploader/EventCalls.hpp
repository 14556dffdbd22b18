#pragma once
// What each pending event row becomes on the wire: the cloud API call of its
// EventType (an invoice's order, hand-over and status changes; a driver's
// clock-in, departure and return), and the names the uploader's log lines and
// its per-key order use for a row.
//
// Thread-safety: plain functions; a call holds copies of what it sends, except
// an order's call, which reads the row it was made from (keep the row alive).

#include <functional>
#include <string>

#include "store/CourioRecords.hpp"

namespace courio {

class ICourioAPI;

// One row's request; true when the cloud accepted it, `response` its answer.
using TCall = std::function<bool(ICourioAPI& api, std::string& response)>;

// The call of an InvoiceEvent: 1 Order_Add, 2 Delivery_AssignDriverExternal
// (employee and invoice from the recorded POS row), 3 and 4 Delivery_UpdateStatus
// (93, 94). Nothing (an empty call) for another EventType; throws when the
// recorded data cannot be read.
TCall InvoiceCall(const TSQLInvoiceEvent& row, long long storeId);
// The call of a DriverEvent: 1 Driver_ClockIn, 2 Driver_LeaveStore, 3
// Driver_Return; nothing for another EventType.
TCall DriverCall(const TSQLDriverEvent& row, long long storeId);
// The log line announcing a driver call ("Clocking Driver IN" ...).
const char* DriverAnnouncement(int eventType);

// The "external_id" an order document carries ("plinth-" and the invoice
// number when it has none).
std::string OrderExternalId(const TSQLInvoiceEvent& row);

// The key whose rows go out in order: one invoice, or one driver.
std::string KeyOf(const TSQLInvoiceEvent& row);
std::string KeyOf(const TSQLDriverEvent& row);
// "invoice event 12", "driver event 7".
std::string What(const TSQLInvoiceEvent& row);
std::string What(const TSQLDriverEvent& row);
// "(EventType 1, InvoiceNum 5001)", "(EventType 2, EmpNum 0044)".
std::string Detail(const TSQLInvoiceEvent& row);
std::string Detail(const TSQLDriverEvent& row);

}  // namespace courio
