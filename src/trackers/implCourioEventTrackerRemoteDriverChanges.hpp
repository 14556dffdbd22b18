#pragma once
// TCourioEventTrackerRemoteDriverChanges: carries the cloud's driver status
// changes into the POS attendance. Each pass asks the cloud for the store's
// drivers whose status changed since "LastSince"; for every POS driver
// ("PLINTH_<employee number>"):
//   - status 0 (at the store): clocks the driver in (IPlinthAttend) with the
//     cloud's status time when the driver has no attendance row in the
//     business day or is clocked out, then clears OnDelivery on the row;
//   - status 2 (on the road): sets OnDelivery on the driver's row (a driver
//     without a row today is left without one);
//   - any other status: nothing.
// It records no events.
//
// Bookkeeping, and answers that cannot be read: RemoteTracker.hpp. A pass
// that got no answer (the call failed, or the attendance could not be
// prepared) writes nothing and is retried with the framework's back-off. An
// answer that is not JSON is dropped without a message; one without a
// "changes" array or with an error status fails the pass; a change that cannot
// be read or applied (a clock-in time that is not a time) is skipped with its
// reason and the others are applied. A clock-in is never written twice for
// one driver and time (IPlinthAttend::ClockInEmployee).
//
// Threads: as every tracker (CourioEventTracker.hpp); the cloud client, its
// transport and the attendance component are made per pass.

#include <optional>
#include <string>

#include "common/di/intfDI.hpp"
#include "pos/intfPlinthAttend.hpp"
#include "trackers/RemoteTracker.hpp"

namespace courio {

class TCourioEventTrackerRemoteDriverChanges final : public TCourioEventTrackerRemote {
 public:
  TCourioEventTrackerRemoteDriverChanges();
  ~TCourioEventTrackerRemoteDriverChanges() override { thread_.StopAndWait(); }

 protected:
  bool Detect() override;
  // Makes the attendance component (it reads the business-day start).
  void PreparePass() override;
  bool Fetch(ICourioAPI& api, TDateTime since, std::string& answer) override;
  void HandleEntry(const TJson& entry, const std::string& where, TDateTime since) override;

 private:
  struct TChange {
    std::string empNum;                   // external id without "PLINTH_"
    long long status = -1;                // 0 or 2 (others are not kept)
    std::optional<TDateTime> statusTime;  // "timestamp_status"
    std::string where;                    // "Change 3 of the answer"
  };
  void Apply(IPlinthAttend& attend, const TChange& change);
  void SetOnDelivery(const TJson& row, const std::string& empNum, bool onDelivery);

  IPlinthAttendPtr attend_;  // made by each pass, released at its end
};

// Adds / removes the named factory "RemoteDriverChanges" for ICourioEventTracker.
void RegisterRemoteDriverChangesTracker(IPlinthDI& di);
void UnregisterRemoteDriverChangesTracker(IPlinthDI& di);

}  // namespace courio
