/*
 * Runs one pass of a transition tracker. Detect reads the whole audit window into memory and marks
 * the rows already reported. It then walks the rows in TimeStamp order: reported rows only move
 * the watermark (MoveWatermark), and each other row gets an event or a skipped-invoice row
 * (HandleRow). The in-memory settings row is replaced only after the store accepted the new one,
 * so a failed write leaves both at the old watermark. Subclasses supply FillEvent and the log
 * hooks.
 */
#include "trackers/TransitionTracker.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "common/log/LogFacility.hpp"
#include "trackers/SkippedInvoices.hpp"

namespace courio {

TCourioEventTrackerTransition::TCourioEventTrackerTransition(TKind kind)
    : TCourioEventTracker(kind.traits), kind_(std::move(kind)) {}

TJson TCourioEventTrackerTransition::NewRowValue(TDateTime now) {
  // Example: first started at 10:00:05.4, the watermark and "WatchedFrom" both begin at 10:00:06.
  const std::string from = DateTimeToIso(IncSecond(TruncToSecond(now), 1));
  return {{"LastCheck", DateTimeToIso(now - 1)}, {"LastTimestamp", from}, {"WatchedFrom", from}};
}

bool TCourioEventTrackerTransition::Detect() {
  if (!db_) throw std::runtime_error("No point-of-sale connection");
  const TDateTime watermark = IsoToDateTime(JsonAsText(JsonGet(settings_.Value, "LastTimestamp")));

  std::vector<TAuditRow> rows;
  {
    TDBQuery query;
    db_->OpenQueryFmt(kind_.statements->detail, {db_->DateTimeToSQL(WindowStart(watermark))}, query);
    // TFree frees the query when the block is left, also when reading a row throws.
    struct TFree {
      IDBManager& db;
      TDBQuery& q;
      ~TFree() { db.FreeQuery(q); }
    } release{*db_, query};
    // Every row is read and the query freed before any store work or FillEvent's POS queries
    // begin.
    for (; !query->Eof(); query->Next()) {
      TAuditRow row;
      row.invoiceNum = query->AsInteger("InvoiceNum");
      row.audited = query->AsDateTime("TimeStamp");
      row.stamp = query->AsDateTime(kind_.timeColumn);
      rows.push_back(row);
    }
  }
  // Rows already reported, waiting to be built (tried again from the
  // SkippedInvoice table), or seen earlier in this read are passed over.
  size_t fresh = 0;
  std::set<long long> seen;
  for (TAuditRow& row : rows) {
    TSQLInvoiceEvent existing;
    TSQLSkippedInvoice skipped;
    // seen.insert runs first for every row. A second audit row of the same invoice in this window
    // is therefore marked reported, even when the first row was not.
    row.reported = !seen.insert(row.invoiceNum).second ||
                   store_->GetORM().Retrieve(kind_.existingCondition, {row.invoiceNum}, existing) ||
                   store_->GetORM().Retrieve(kOpenSkippedInvoice, {row.invoiceNum}, skipped);
    fresh += !row.reported;
  }
  CountFound(fresh);
  for (const TAuditRow& row : rows) {
    // Reported rows still advance the watermark, so a window of known rows does not hold it back.
    if (row.reported)
      MoveWatermark(row.audited);
    else
      HandleRow(row);
  }
  return true;
}

void TCourioEventTrackerTransition::MoveWatermark(TDateTime audited) {
  TDateTime watermark = 0;
  // A watermark that cannot be read counts as 0, so any audit time moves it.
  TryIsoToDateTime(JsonAsText(JsonGet(settings_.Value, "LastTimestamp")), watermark);
  // An audit time within or before the watermark's second leaves the watermark unchanged; only a
  // later second moves it.
  if (TruncToSecond(audited) <= watermark) return;
  TSQLSettings next = settings_;
  next.Value["LastTimestamp"] = DateTimeToIso(audited);
  // The store is written first. If Update throws, settings_ keeps the old watermark.
  store_->GetORM().Update(next);
  settings_ = std::move(next);
}

void TCourioEventTrackerTransition::HandleRow(const TAuditRow& row) {
  RowFound(row.invoiceNum);
  TSQLInvoiceEvent event;
  event.UploadStatus = 0;
  event.InvoiceNum = row.invoiceNum;
  event.EventType = kind_.eventType;
  event.Timestamp = row.stamp;
  std::string reason;
  // FillEvent runs before the transaction because it may query the POS.
  const bool made = FillEvent(event, reason);
  // The event (or the invoice to try again) and the watermark past its row
  // are saved together; the row in memory moves only once both are. Another
  // tracker may have recorded the invoice meanwhile: the insert checks again.
  TDateTime watermark = 0;
  TryIsoToDateTime(JsonAsText(JsonGet(settings_.Value, "LastTimestamp")), watermark);
  TSQLSettings next = settings_;
  if (TruncToSecond(row.audited) > watermark) next.Value["LastTimestamp"] = DateTimeToIso(row.audited);
  bool noted = false;
  store_->GetORM().InTransaction([&] {
    if (made) {
      // The insert's result is not used. When a matching event already exists, nothing is
      // inserted, yet the watermark still moves past the row.
      RecordEvent(event, kind_.existingCondition, {row.invoiceNum});
    } else {
      TSQLSkippedInvoice skipped = WaitingInvoice(row.invoiceNum, reason, Now());
      // noted is true only when a new open row was added. An invoice already waiting is not logged
      // again.
      noted = store_->GetORM().AddIfNone(kOpenSkippedInvoice, {row.invoiceNum}, skipped);
    }
    store_->GetORM().Update(next);
  });
  // Reached only when the transaction completed without throwing.
  settings_ = std::move(next);
  if (noted)
    Log(TLogLevel::Warning, Prefix("ThreadTask") + "Invoice % cannot be built yet, the conversions after it go on : %",
        {row.invoiceNum, reason});
}

}  // namespace courio
