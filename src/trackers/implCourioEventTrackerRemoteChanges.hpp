#pragma once
// TCourioEventTrackerRemoteChanges: writes the cloud's delivery changes back
// into the POS. Each pass asks the cloud for the store's deliveries changed
// since the stored "LastSince" mark and, for every delivery that belongs to a
// POS invoice ("plinth-<number>"), applies the transitions later than that
// mark to INVOICES: the driver assignment (Driver, TimeToDrvr and the
// driver's attendance link DriverLink), the dispatch (TimeStampDriver) and
// the delivery (TIMEATCUST). Every applied transition is recorded as a
// RemoteEvent (types 1, 2, 3) with its outcome.
//
// Bookkeeping, and answers that cannot be read: RemoteTracker.hpp. An answer
// that is not JSON or has no "deliveries" array fails the pass before
// anything is applied; a delivery whose members cannot be read (a time that
// is not one, an identifier of the wrong type) is skipped, the others are
// applied. A failing POS statement is logged, its RemoteEvent keeps
// AppliedStatus 0, and the pass goes on.
//
// Threads: as every tracker (CourioEventTracker.hpp); the cloud client and
// its transport are made per pass and used by the worker only.

#include <string>

#include "common/di/intfDI.hpp"
#include "trackers/RemoteTracker.hpp"

namespace courio {

class TCourioEventTrackerRemoteChanges final : public TCourioEventTrackerRemote {
 public:
  TCourioEventTrackerRemoteChanges();
  ~TCourioEventTrackerRemoteChanges() override;

  struct TChange;  // one delivery change of an answer, checked and decoded

 protected:
  bool Fetch(ICourioAPI& api, TDateTime since, std::string& answer) override;
  void HandleEntry(const TJson& entry, const std::string& where, TDateTime since) override;

 private:
  enum class TTransition { Assigned = 1, Dispatched = 2, Delivered = 3 };
  void Apply(const TChange& change, TTransition transition, TDateTime when);
  void RunStatements(const TChange& change, TTransition transition, TDateTime when);
};

class TCourioEventTrackerRemoteChangesFactory final : public IPlinthInterfaceFactory {
 public:
  void CreateInstance(IInterfacePtr& instance) override;
};

// Adds / removes the named factory "RemoteChanges" for ICourioEventTracker.
void RegisterRemoteChangesTracker(IPlinthDI& di);
void UnregisterRemoteChangesTracker(IPlinthDI& di);

}  // namespace courio
