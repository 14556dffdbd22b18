#pragma once
// TCourioEventTrackerDriverAssigned: every hand-over of an invoice to a
// driver in the POS (a new INVOICES.TimeToDrvr stamp) becomes an
// InvoiceEvent of type 2 carrying the invoice number, the time and the
// driver, for the uploader to tell the cloud who took the order.
//
// The tracker walks INVOICES by TimeToDrvr from 70 minutes behind its
// watermark "LastTimestamp" (the latest stamp reported, whole seconds): a
// hand-over written later than it is stamped (a cloud assignment written back
// with the cloud's time, a till whose clock lags, the hour repeated when
// summer time ends) is still found, and so is one stamped in the same second
// as the last one handled. A row whose invoice number and timestamp already
// have a type 2 event is skipped, so none is reported twice. One statement a
// pass reads the window; "New Invoice Count" counts only hand-overs not
// reported yet. Each event and the watermark past it are saved together.
//
// "LastCheck" is written after every pass that got past the 10-second gap,
// also after a failed one.
//
// Threads: as every tracker (CourioEventTracker.hpp).

#include "common/di/intfDI.hpp"
#include "trackers/CourioEventTracker.hpp"

namespace courio {

class TCourioEventTrackerDriverAssigned final : public TCourioEventTracker {
 public:
  TCourioEventTrackerDriverAssigned();
  ~TCourioEventTrackerDriverAssigned() override { thread_.StopAndWait(); }

 protected:
  TJson NewRowValue(TDateTime now) override;
  bool Detect() override;
};

// Adds / removes the named factory "DriverAssigned" for ICourioEventTracker.
void RegisterDriverAssignedTracker(IPlinthDI& di);
void UnregisterDriverAssignedTracker(IPlinthDI& di);

}  // namespace courio
