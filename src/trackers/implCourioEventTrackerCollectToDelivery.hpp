#pragma once
// The collect-to-delivery tracker: a collection invoice turned into a delivery
// (InvoicesAudit row keeping TransType 2, invoice now 3) becomes an
// InvoiceEvent of type 1 carrying its order document, exactly like a new
// delivery, unless the store already holds an event of any type for the
// invoice (the new-invoice tracker may have reported it). Watermark and
// bookkeeping: TransitionTracker.hpp. An invoice whose order cannot be built
// yet goes to the SkippedInvoice table and is reported from there once it can
// be; the conversions after it go on.
//
// Log lines: the count of every pass (invoices not reported yet), "Getting the
// invoices" and each invoice read.

#include "common/di/intfDI.hpp"
#include "pos/intfPlinthInvoices.hpp"
#include "trackers/TransitionTracker.hpp"

namespace courio {

class TCourioEventTrackerCollectToDelivery final : public TCourioEventTrackerTransition {
 public:
  TCourioEventTrackerCollectToDelivery();
  ~TCourioEventTrackerCollectToDelivery() override { thread_.StopAndWait(); }

 protected:
  void LoadSettings() override;
  void InitialiseTracker() override;
  void CountFound(size_t count) override;
  void RowFound(long long invoiceNum) override;
  bool FillEvent(TSQLInvoiceEvent& event, std::string& reason) override;

 private:
  TSQLSettings storeRow_;
  IPlinthInvoicesPtr invoices_;
  bool configured_ = false;  // the builder has the POS and the store id
};

// Adds / removes the named factory "CollectToDelivery" for ICourioEventTracker.
void RegisterCollectToDeliveryTracker(IPlinthDI& di);
void UnregisterCollectToDeliveryTracker(IPlinthDI& di);

}  // namespace courio
