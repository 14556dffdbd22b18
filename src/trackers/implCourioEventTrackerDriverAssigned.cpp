/*
 * Turns INVOICES.TimeToDrvr stamps into type 2 invoice events. Detect reads the watermark
 * "LastTimestamp" from settings_ and queries INVOICES from WindowStart of it. It drops the rows
 * whose invoice and whole-second stamp already have a type 2 event in the local store. Each
 * remaining row is recorded in one transaction with a settings row whose watermark has moved
 * forward. NewRowValue gives a new settings row its starting values.
 */
#include "trackers/implCourioEventTrackerDriverAssigned.hpp"

#include <stdexcept>
#include <vector>

#include "common/di/clsDIFactory.hpp"
#include "trackers/CloudAnswer.hpp"

namespace courio {
namespace {

// %s receives the window start already rendered as SQL text by DateTimeToSQL; ordering by
// TimeToDrvr lets the watermark advance in time order.
const char* const kRowsQuery =
    "SELECT InvoiceNum, TimeToDrvr AS TimeStamp, Driver AS DriverEmpnum FROM INVOICES WHERE [TimeToDrvr] >= %s "
    "ORDER BY [TimeToDrvr]";
// A hand-over already reported: the same invoice stamped in the same second.
const char* const kReported = "InvoiceNum = ? AND EventType = 2 AND Timestamp = ?";

}  // namespace

TCourioEventTrackerDriverAssigned::TCourioEventTrackerDriverAssigned()
    : TCourioEventTracker({"DriverAssigned", "TCourioEventTrackerDriverAssigned", "NAME='DriverAssigned'", 10, true}) {}

// LastCheck starts one day back, while LastTimestamp and WatchedFrom start at today's midnight, so
// a new row first looks back to the start of the day.
TJson TCourioEventTrackerDriverAssigned::NewRowValue(TDateTime now) {
  return {{"LastCheck", DateTimeToIso(now - 1)},
          {"LastTimestamp", DateTimeToIso(DateOf(now))},
          {"WatchedFrom", DateTimeToIso(DateOf(now))}};
}

bool TCourioEventTrackerDriverAssigned::Detect() {
  if (!db_) throw std::runtime_error("No point-of-sale connection");
  const std::string lastText = JsonAsText(JsonGet(settings_.Value, "LastTimestamp"));
  TDateTime last = 0;
  // An unreadable watermark fails the pass rather than guessing where to start.
  if (!TryIsoToDateTime(lastText, last))
    throw std::invalid_argument("\"LastTimestamp\" is not a date-time : '" + lastText + "'");
  const std::string from = db_->DateTimeToSQL(WindowStart(last));

  // One statement a pass: the rows of the window; those already reported are
  // told apart in the local store.
  std::string json;
  db_->QueryJSONFmt(kRowsQuery, {from}, json);
  TJson rows;
  // A null answer counts as no rows; any other non-array answer fails the pass.
  if (!TryParseJson(json, rows) || !(rows.is_array() || rows.is_null()))
    throw std::runtime_error("The hand-overs could not be read : " + ShortenForLog(json));
  std::vector<TSQLInvoiceEvent> fresh;
  for (const TJson& row : rows.is_array() ? rows : TJson::array()) {
    TSQLInvoiceEvent event;
    event.UploadStatus = 0;
    event.InvoiceNum = JsonAsInt(JsonGet(row, "InvoiceNum"));
    // Cut to whole seconds so that it matches the stored stamp in kReported: 12:00:05.700 and
    // 12:00:05.200 are both compared as 12:00:05.
    event.Timestamp = TruncToSecond(IsoToDateTime(JsonAsStrictText(JsonGet(row, "TimeStamp"), "TimeStamp")));
    event.EventType = 2;
    event.EventData = JsonDump(row);
    TSQLInvoiceEvent known;
    if (!store_->GetORM().Retrieve(kReported, {event.InvoiceNum, DateTimeToIso(event.Timestamp)}, known))
      fresh.push_back(std::move(event));
  }
  LogInfo("ThreadTask", "New Invoice Count : " + std::to_string(fresh.size()));

  for (TSQLInvoiceEvent& event : fresh) {
    // Works on a copy: settings_ is replaced only after the transaction commits, so a failed
    // insert leaves the watermark in memory where it was.
    TSQLSettings next = settings_;
    // The watermark only moves forward; a row in the window older than it is recorded without
    // moving it.
    if (event.Timestamp > last) next.Value["LastTimestamp"] = DateTimeToIso(event.Timestamp);
    store_->GetORM().InTransaction([&] {
      RecordEvent(event, kReported, {event.InvoiceNum, DateTimeToIso(event.Timestamp)});
      store_->GetORM().Update(next);
    });
    settings_ = std::move(next);
    if (event.Timestamp > last) last = event.Timestamp;
  }
  return true;
}

void RegisterDriverAssignedTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "DriverAssigned", MakeFactory<TCourioEventTrackerDriverAssigned>());
}

void UnregisterDriverAssignedTracker(IPlinthDI& di) {
  di.RemoveNamedFactory(ICourioEventTracker::IID, "DriverAssigned");
}

}  // namespace courio
