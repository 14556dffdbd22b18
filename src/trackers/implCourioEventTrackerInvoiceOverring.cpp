/*
 * Reports overring lines from ACTIVITY as type 4 invoice events. The progress mark "LastActivity"
 * is -1 until Seed sets it to the highest existing ActivityID. That happens at LoadSettings, or at
 * the first pass if it failed there. Detect counts the lines above the mark with
 * OverringCountStatement and, if there are any, walks OverringDetailStatement. Each line's event
 * is saved in one transaction with the mark moved to that line.
 */
#include "trackers/implCourioEventTrackerInvoiceOverring.hpp"

#include <stdexcept>

#include "common/di/clsDIFactory.hpp"
#include "trackers/InvoiceChangeStatements.hpp"

namespace courio {

TCourioEventTrackerInvoiceOverring::TCourioEventTrackerInvoiceOverring()
    : TCourioEventTracker(
          {"InvoiceOverring", "TCourioEventTrackerInvoiceOverring", "NAME = 'InvoiceOverring' ", 10, false}) {}

TJson TCourioEventTrackerInvoiceOverring::NewRowValue(TDateTime now) {
  // -1 marks a row not yet seeded; Seed replaces it from the POS.
  return {{"LastActivity", -1}, {"LastCheck", DateTimeToIso(now - 1)}};
}

long long TCourioEventTrackerInvoiceOverring::LastActivity() const {
  return JsonAsInt(JsonGet(settings_.Value, "LastActivity"));
}

// Errors are only logged, so a failed seed leaves seeded_ false and Detect tries again.
void TCourioEventTrackerInvoiceOverring::LoadSettings() {
  try {
    TCourioEventTracker::LoadSettings();
    Seed();
  } catch (const std::exception& e) {
    LogError("LoadSettings", e.what());
  }
}

void TCourioEventTrackerInvoiceOverring::Seed() {
  // Any stored value other than -1 counts as an earlier seed and needs no query.
  if (LastActivity() != -1) {
    seeded_ = true;
    return;
  }
  // The activity lines that exist at the first start are never reported.
  if (!db_) throw std::runtime_error("No point-of-sale connection to seed LastActivity");
  settings_.Value["LastActivity"] =
      db_->QueryInteger("SELECT ISNULL( MAX( ActivityID ), -1 ) AS LastActivity FROM ACTIVITY", "LastActivity");
  // The seed is saved before seeded_ is set, so a save that throws leaves the seed to be tried
  // again.
  SaveSettings();
  seeded_ = true;
}

void TCourioEventTrackerInvoiceOverring::InitialiseTracker() {
  LogInfo("Initialise", "Last ActivityID : " + JsonAsText(JsonGet(settings_.Value, "LastActivity")));
}

bool TCourioEventTrackerInvoiceOverring::Detect() {
  if (!db_) throw std::runtime_error("No point-of-sale connection");
  if (!seeded_) {
    Seed();  // a failure fails the pass, which is retried
    LogInfo("ThreadTask", "Last ActivityID : " + JsonAsText(JsonGet(settings_.Value, "LastActivity")));
  }
  const long long last = LastActivity();
  int count = db_->QueryInteger(FormatFmt(OverringCountStatement(), {last}), "InvoiceCount");
  // With no line above the mark, the detail statement is not opened.
  if (count <= 0) return true;
  LogInfo("ThreadTask", "Invoice Count : " + std::to_string(count));

  TDBQuery query;
  db_->OpenQueryFmt(OverringDetailStatement(), {last}, query);
  // Frees the query on every way out of Detect, a throw included.
  struct TFree {
    IDBManager& db;
    TDBQuery& q;
    ~TFree() { db.FreeQuery(q); }
  } release{*db_, query};

  for (; !query->Eof(); query->Next()) {
    const long long invoiceNum = query->AsInteger("INVOICENUM");
    const long long activityId = query->AsInteger("ACTIVITYID");
    TSQLInvoiceEvent event;
    event.UploadStatus = 0;
    event.InvoiceNum = invoiceNum;
    event.Timestamp = query->AsDateTime("DATE");
    event.EventType = 4;
    event.EventData = JsonDump(TJson{{"ActivityID", activityId}});
    // The event and the progress past its line are saved together; the row
    // in memory moves only once both are.
    TSQLSettings next = settings_;
    // The mark moves to each line's ActivityID as it is read, also for a line whose invoice
    // already has a type 4 event.
    next.Value["LastActivity"] = activityId;
    store_->GetORM().InTransaction([&] {
      // The check on invoice and type 4 keeps a second overring of the same invoice from adding
      // another event.
      RecordEvent(event, "InvoiceNum = % AND EventType = 4", {invoiceNum});
      store_->GetORM().Update(next);
    });
    settings_ = std::move(next);
  }
  return true;
}

void RegisterInvoiceOverringTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "InvoiceOverring", MakeFactory<TCourioEventTrackerInvoiceOverring>());
}
void UnregisterInvoiceOverringTracker(IPlinthDI& di) {
  di.RemoveNamedFactory(ICourioEventTracker::IID, "InvoiceOverring");
}

}  // namespace courio
