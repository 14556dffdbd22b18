#pragma once
// TCourioEventTrackerDriverEvents: watches the attendance of the active
// delivery drivers and records DriverEvents: 1 clocked in, 2 left the store
// (OnDelivery turned true), 3 back at the store (OnDelivery turned false).
//
// It compares the current attendance list (IPlinthAttend) with a snapshot
// of the list taken at Initialise or by the previous pass. A driver counts
// once, by his latest attendance row (two rows with the same latest
// InDateTime: the later one, by InvoiceLink). A driver not in
// the snapshot yields nothing in the pass that first lists them. A clock-in
// is stamped with the attendance row's InDateTime, a departure or return
// with the time of the pass. OnDelivery null reads as not on delivery.
//
// Each driver's events and "LastTimestamp" are saved together, and that
// driver's snapshot entry moves forward at once, so a pass that fails half
// way never records a change twice. A list that could not be read fails the
// pass and leaves the snapshot as it was, so what changed meanwhile is
// recorded once the POS answers again.
//
// The first snapshot (at Initialise, or at the first pass when Initialise
// could not read the list) starts each driver from what the store last
// recorded for them, so a change made while the service was away is not
// lost: a driver whose latest DriverEvent belongs to the same attendance row
// (same InDateTime) starts from that event's driver; a driver who clocked in
// after the previous run's last pass ("LastCheck" of an existing row) starts
// as not clocked in; every other driver starts as listed now and yields
// nothing for that state.
//
// "LastCheck" is written after every pass that got past the 10-second gap,
// also after a failed one.
//
// Threads: as every tracker (CourioEventTracker.hpp); the snapshot is
// touched by the backend's thread in Initialise and by the worker after.

#include <optional>
#include <vector>

#include "common/di/intfDI.hpp"
#include "trackers/CourioEventTracker.hpp"

namespace courio {

class TCourioEventTrackerDriverEvents final : public TCourioEventTracker {
 public:
  TCourioEventTrackerDriverEvents();
  ~TCourioEventTrackerDriverEvents() override { thread_.StopAndWait(); }

  // The list the next pass compares against; none before the first one was
  // taken. Not for use while the worker runs.
  const std::optional<TJson>& Snapshot() const { return snapshot_; }

 protected:
  TJson NewRowValue(TDateTime now) override;
  void LoadSettings() override;
  void InitialiseTracker() override;
  bool Detect() override;

 private:
  // The current attendance list through a new IPlinthAttend; throws when it
  // could not be read.
  TJson FetchAttendance();
  // The first snapshot for `current` (see above); `method` names the caller
  // in the log.
  TJson Resumed(const TJson& current, const char* method);
  // Records one driver's events (with "LastTimestamp") in one transaction.
  void Record(std::vector<TSQLDriverEvent>& events);

  std::optional<TJson> snapshot_;
  // "LastCheck" of the previous run; none when the row is new.
  std::optional<TDateTime> previousRunChecked_;
};

// Adds / removes the named factory "DriverEvents" for ICourioEventTracker.
void RegisterDriverEventsTracker(IPlinthDI& di);
void UnregisterDriverEventsTracker(IPlinthDI& di);

}  // namespace courio
