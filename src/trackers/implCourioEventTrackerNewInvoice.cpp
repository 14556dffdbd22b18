#include "trackers/implCourioEventTrackerNewInvoice.hpp"

#include <algorithm>

#include "common/di/clsDIFactory.hpp"
#include "common/posdb/clsDBManagerODBC.hpp"
#include "common/util/Errors.hpp"
#include "trackers/SkippedInvoices.hpp"

namespace courio {
namespace {

// Only an order (type 1) already recorded makes a new one superfluous: a
// hand-over or a status change recorded first must not cost the order.
const char* const kOrderRecorded = "InvoiceNum = % AND EventType = 1";

constexpr double kWaitSeconds = 10 * 60;          // late line items are waited for this long
constexpr double kFirstRetrySeconds = 60;         // then retries grow from a minute
constexpr double kLastRetrySeconds = 60 * 60;     // to an hour
constexpr double kSecondsPerDay = 86400;

}  // namespace

TCourioEventTrackerNewInvoice::TCourioEventTrackerNewInvoice()
    : TCourioEventTracker({"NewInvoice", "TCourioEventTrackerNewInvoice", "NAME = 'NewInvoice' ", 10, false}) {}

TJson TCourioEventTrackerNewInvoice::NewRowValue(TDateTime now) {
  return {{"LastInvoice", -1}, {"LastCheck", DateTimeToIso(now - 1)}};
}

long long TCourioEventTrackerNewInvoice::LastInvoice() const {
  return JsonAsInt(JsonGet(settings_.Value, "LastInvoice"));
}

void TCourioEventTrackerNewInvoice::LoadSettings() {
  try {
    TCourioEventTracker::LoadSettings();
    try {
      Seed();
    } catch (const std::exception& e) {
      // Tried again at each pass; the "Store" row is still read.
      LogError("LoadSettings", e.what());
    }
    store_->GetORM().Retrieve("NAME = 'Store' ", {}, storeRow_);
  } catch (const std::exception& e) {
    LogError("LoadSettings", e.what());
  }
}

void TCourioEventTrackerNewInvoice::Seed() {
  if (LastInvoice() != -1) {
    seeded_ = true;
    return;
  }
  // The invoices that exist at the first start are never reported.
  if (!db_) throw std::runtime_error("No point-of-sale connection to seed LastInvoice");
  settings_.Value["LastInvoice"] =
      db_->QueryInteger("SELECT ISNULL( MAX( InvoiceNum ), -1 ) AS LastInvoiceNum FROM INVOICES", "LastInvoiceNum");
  SaveSettings();
  seeded_ = true;
}

void TCourioEventTrackerNewInvoice::InitialiseTracker() {
  try {
    bool made = PlinthDI().CreateInstance(invoices_);
    Assert(made, "Could not make IPlinthInvoices", "implCourioEventTrackerNewInvoice", __LINE__);
    if (storeRow_.ID == 0) throw std::runtime_error("No \"Store\" settings row: the store id is unknown");
    invoices_->Configure(db_, static_cast<int32_t>(JsonAsInt(JsonGet(storeRow_.Value, "id"))));
    configured_ = true;
  } catch (const std::exception& e) {
    LogError("Initialise", e.what());
  }
  LogInfo("Initialise", "Last Invoice : " + JsonAsText(JsonGet(settings_.Value, "LastInvoice")));
}

bool TCourioEventTrackerNewInvoice::Build(long long invoiceNum, TJson& document, std::string& reason) {
  if (!invoices_ || !configured_)
    throw std::runtime_error("TPlinthInvoices is not configured: the invoice builder has no store id");
  try {
    invoices_->GetInvoiceData(static_cast<int32_t>(invoiceNum), document);
    return true;
  } catch (const EDBError&) {
    throw;  // the POS failed, not the invoice
  } catch (const ESQLiteError&) {
    throw;
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
}

bool TCourioEventTrackerNewInvoice::Detect() {
  if (!db_) throw std::runtime_error("No point-of-sale connection");
  if (!seeded_) Seed();
  long long last = LastInvoice();
  int count = db_->QueryInteger(
      FormatFmt("SELECT COUNT(1) AS InvoiceCount FROM INVOICES WHERE INVOICENUM > %d AND TransType = 3", {last}),
      "InvoiceCount");
  LogInfo("ThreadTask", "Invoice Count : " + std::to_string(count));

  std::set<long long> justFound;
  if (count > 0) {
    TDBQuery query;
    db_->OpenQueryFmt(
        "SELECT InvoiceNum, AfterDisc, Date, CustLink FROM INVOICES WHERE INVOICENUM > %d AND TRANSTYPE = 3 "
        "ORDER BY INVOICENUM",
        {last}, query);
    struct TFree {
      IDBManager& db;
      TDBQuery& q;
      ~TFree() { db.FreeQuery(q); }
    } release{*db_, query};

    // The orders already recorded above the mark (by the collect-to-delivery
    // tracker, say), read once for the pass instead of once per invoice; one
    // recorded meanwhile is still caught by the insert's own check.
    std::set<long long> recorded;
    TSQLInvoiceEvent scratch;
    store_->GetORM().RetrieveEach("EventType = 1 AND InvoiceNum > %", {last}, scratch,
                                  [&] { recorded.insert(scratch.InvoiceNum); });
    TBatch batch;
    try {
      ReadInvoices(*query, recorded, batch, justFound);
    } catch (...) {
      // What was found before the failure is kept.
      Save(batch);
      throw;
    }
    Save(batch);
  }
  // While an invoice waits for late data the pass does not count as done, so
  // the next one comes soon (the failure back-off), not after the gap.
  return !RetrySkipped(justFound);
}

void TCourioEventTrackerNewInvoice::ReadInvoices(IDBQuery& query, const std::set<long long>& recorded, TBatch& batch,
                                                 std::set<long long>& justFound) {
  for (; !query.Eof(); query.Next()) {
    long long invoiceNum = query.AsInteger("InvoiceNum");
    TFound found;
    found.invoiceNum = invoiceNum;
    found.known = recorded.count(invoiceNum) > 0;
    if (!found.known) {
      // The document comes from the POS before the store is touched.
      TJson document;
      std::string reason;
      found.built = Build(invoiceNum, document, reason);
      if (found.built) {
        found.event.UploadStatus = 0;
        found.event.InvoiceNum = invoiceNum;
        found.event.Timestamp = query.AsDateTime("Date");
        found.event.EventType = 1;
        found.event.EventData = JsonDump(document);
      } else {
        found.skipped = WaitingInvoice(invoiceNum, reason, Now());
        justFound.insert(invoiceNum);
        times_[invoiceNum].firstSeen = MonotonicNow();
        Log(TLogLevel::Warning, Prefix("ThreadTask") + "Invoice % cannot be built yet, the invoices after it go on : %",
            {invoiceNum, reason});
      }
    }
    if (batch.found.empty()) batch.started = std::chrono::steady_clock::now();
    batch.found.push_back(std::move(found));
    if (batch.found.size() >= kBatchInvoices || std::chrono::steady_clock::now() - batch.started >= kBatchTime)
      Save(batch);
  }
}

void TCourioEventTrackerNewInvoice::Save(TBatch& batch) {
  if (batch.found.empty()) return;
  // The events (and skipped invoices) of the batch and the progress past its
  // last invoice are saved together, and the row in memory moves only once
  // they are. Another tracker may have recorded an order meanwhile: the
  // insert checks again.
  TSQLSettings next = settings_;
  next.Value["LastInvoice"] = batch.found.back().invoiceNum;
  store_->GetORM().InTransaction([&] {
    for (TFound& found : batch.found) {
      if (found.built) RecordEvent(found.event, kOrderRecorded, {found.invoiceNum});
      if (!found.known && !found.built) store_->GetORM().AddIfNone(kOpenSkippedInvoice, {found.invoiceNum}, found.skipped);
    }
    store_->GetORM().Update(next);
  });
  settings_ = std::move(next);
  batch.found.clear();
}

bool TCourioEventTrackerNewInvoice::RetrySkipped(const std::set<long long>& justFound) {
  auto open = store_->GetORM().RetrieveAll<TSQLSkippedInvoice>("Status IN (0, 1) ORDER BY InvoiceNum", {});
  bool waiting = false;
  const TDateTime now = Now();
  const TMonoTime mono = MonotonicNow();
  std::map<long long, TSkippedTimes> stillOpen;
  for (TSQLSkippedInvoice& row : open) {
    // Times of this run are measured on the monotonic clock. A row of an
    // earlier run goes by its stored NextTry, but one further ahead than the
    // longest wait means the clock was set back since.
    auto times = times_.find(row.InvoiceNum);
    const bool due = row.NextTry == 0 ||
                     (times != times_.end() && times->second.nextTry
                          ? mono >= *times->second.nextTry
                          : now >= row.NextTry || row.NextTry - now > kLastRetrySeconds / kSecondsPerDay);
    if (!justFound.count(row.InvoiceNum) && due) RetryOne(row);
    waiting = waiting || row.Status == TSQLSkippedInvoice::kWaiting;
    if (row.Status == TSQLSkippedInvoice::kWaiting || row.Status == TSQLSkippedInvoice::kSkipped) {
      auto kept = times_.find(row.InvoiceNum);
      if (kept != times_.end()) stillOpen[row.InvoiceNum] = kept->second;
    }
  }
  times_ = std::move(stillOpen);  // those done with are forgotten
  return waiting;
}

void TCourioEventTrackerNewInvoice::RetryOne(TSQLSkippedInvoice& row) {
  TCourioORM& orm = store_->GetORM();
  const long long invoiceNum = row.InvoiceNum;
  TDBQuery query;
  db_->OpenQueryFmt("SELECT InvoiceNum, Date, TransType FROM INVOICES WHERE InvoiceNum = %d", {invoiceNum}, query);
  struct TFree {
    IDBManager& db;
    TDBQuery& q;
    ~TFree() { db.FreeQuery(q); }
  } release{*db_, query};

  const TDateTime now = Now();
  row.LastTried = now;
  ++row.Tries;
  if (!query->Eof() && query->AsInteger("TransType") != 3) {
    // Turned into a collection meanwhile: not an order any more.
    row.Status = TSQLSkippedInvoice::kDropped;
    row.NextTry = 0;
    LogInfo("ThreadTask", "Invoice " + std::to_string(invoiceNum) + " is no longer a delivery : not retried");
    orm.Update(row);
    return;
  }
  TJson document;
  std::string reason;
  if (!query->Eof() && Build(invoiceNum, document, reason)) {
    TSQLInvoiceEvent event;
    event.UploadStatus = 0;
    event.InvoiceNum = invoiceNum;
    event.Timestamp = query->AsDateTime("Date");
    event.EventType = 1;
    event.EventData = JsonDump(document);
    row.Status = TSQLSkippedInvoice::kRecorded;
    row.NextTry = 0;
    orm.InTransaction([&] {
      RecordEvent(event, kOrderRecorded, {invoiceNum});
      orm.Update(row);
    });
    LogInfo("ThreadTask", "Invoice " + std::to_string(invoiceNum) + " built after " + std::to_string(row.Tries) +
                              " tries : its order is recorded");
    return;
  }
  row.Reason = query->Eof() ? "Invoice " + std::to_string(invoiceNum) + " not found" : reason;
  // How long it has waited: on the monotonic clock since this run first
  // tried it, else by the stored FirstSeen.
  const TMonoTime mono = MonotonicNow();
  TSkippedTimes& times = times_[invoiceNum];
  if (!times.firstSeen) times.firstSeen = AddSeconds(mono, -std::max(0.0, (now - row.FirstSeen) * kSecondsPerDay));
  const double waited = MsBetween(*times.firstSeen, mono) / 1000.0;
  if (row.Status == TSQLSkippedInvoice::kWaiting && waited >= kWaitSeconds) {
    row.Status = TSQLSkippedInvoice::kSkipped;
    Log(TLogLevel::Error, Prefix("ThreadTask") + "Error : Invoice % skipped, still not buildable after 10 minutes : %",
        {invoiceNum, row.Reason});
  }
  // Skipped invoices are tried again after half the time they have waited,
  // from a minute up to an hour.
  const double wait = std::clamp(waited / 2, kFirstRetrySeconds, kLastRetrySeconds);
  row.NextTry = row.Status == TSQLSkippedInvoice::kSkipped ? now + wait / kSecondsPerDay : 0;
  times.nextTry = row.Status == TSQLSkippedInvoice::kSkipped ? std::optional<TMonoTime>(AddSeconds(mono, wait))
                                                             : std::nullopt;
  orm.Update(row);
}

void RegisterNewInvoiceTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "NewInvoice", MakeFactory<TCourioEventTrackerNewInvoice>());
}
void UnregisterNewInvoiceTracker(IPlinthDI& di) { di.RemoveNamedFactory(ICourioEventTracker::IID, "NewInvoice"); }

}  // namespace courio
