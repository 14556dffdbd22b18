#pragma once
// The new-invoice tracker: every delivery invoice (TransType 3) numbered above
// "LastInvoice" becomes an InvoiceEvent of type 1 carrying its order document.
//
// An invoice whose document cannot be built (no line items yet, no customer,
// a NULL TimeDue ...) does not hold up the invoices after it: it is written
// to the SkippedInvoice table and "LastInvoice" moves past it. For its first
// 10 minutes it is "waiting" and tried again at every turn (the pass counts
// as not done, so the next one comes after the short failure back-off); then
// it is "skipped": an error line names it and the reason, and it is tried
// again on a back-off growing to an hour (or at the next pass when
// RetrySkippedInvoice asks). Whenever it can be built its order is recorded.
// Collections turned deliveries that cannot be built are written to the same
// table by the collect-to-delivery tracker and tried again here. The waits
// run on the monotonic clock while the service runs.
// A POS or store failure is not the invoice's fault: it fails the pass.
//
// The invoices of a pass are saved in batches: each batch's events and the
// "LastInvoice" past its last invoice in one transaction (one write to disk
// for many invoices while the shop catches up), so a crash loses none of them
// and records none twice. A batch ends after 200 invoices or 200 ms.
//
// The seeding of "LastInvoice" at the first start is retried at each pass
// until it succeeds; no invoice is reported before it has.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/di/intfDI.hpp"
#include "pos/intfPlinthInvoices.hpp"
#include "trackers/CourioEventTracker.hpp"

namespace courio {

class TCourioEventTrackerNewInvoice final : public TCourioEventTracker {
 public:
  TCourioEventTrackerNewInvoice();
  ~TCourioEventTrackerNewInvoice() override { thread_.StopAndWait(); }

 protected:
  TJson NewRowValue(TDateTime now) override;
  void LoadSettings() override;
  void InitialiseTracker() override;
  bool Detect() override;

 private:
  long long LastInvoice() const;
  void Seed();
  // The order document, or false with `reason` when the invoice cannot be
  // built; POS and store failures are thrown.
  bool Build(long long invoiceNum, TJson& document, std::string& reason);
  // Tries the open skipped invoices that are due, but not those found in
  // this pass; true while one is waiting.
  bool RetrySkipped(const std::set<long long>& justFound);
  void RetryOne(TSQLSkippedInvoice& row);

  // An invoice of this pass, as it will be saved.
  struct TFound {
    long long invoiceNum = 0;
    bool known = false;  // its order is already recorded
    bool built = false;  // else it waits as a skipped invoice
    TSQLInvoiceEvent event;
    TSQLSkippedInvoice skipped;
  };
  struct TBatch {
    std::vector<TFound> found;
    std::chrono::steady_clock::time_point started;
  };
  static constexpr size_t kBatchInvoices = 200;
  static constexpr std::chrono::milliseconds kBatchTime{200};
  // Reads the invoices of the query into batches, saving each full one;
  // `recorded`: the invoices whose order is already recorded.
  void ReadInvoices(IDBQuery& query, const std::set<long long>& recorded, TBatch& batch,
                    std::set<long long>& justFound);
  // Saves the batch in one transaction and empties it.
  void Save(TBatch& batch);

  TSQLSettings storeRow_;
  IPlinthInvoicesPtr invoices_;
  bool configured_ = false;  // the builder has the POS and the store id
  bool seeded_ = false;      // "LastInvoice" holds a seed (maybe -1: no invoices)
  // The open skipped invoices this run has tried, on the monotonic clock, so a
  // wall clock set back or forward neither stalls nor hurries them.
  struct TSkippedTimes {
    std::optional<TMonoTime> firstSeen;
    std::optional<TMonoTime> nextTry;  // none: at every pass
  };
  std::map<long long, TSkippedTimes> times_;
};

void RegisterNewInvoiceTracker(IPlinthDI& di);
void UnregisterNewInvoiceTracker(IPlinthDI& di);

}  // namespace courio
