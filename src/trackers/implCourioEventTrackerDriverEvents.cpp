/*
 * Turns changes in the drivers' attendance list into DriverEvents. FetchAttendance reads the list
 * through IPlinthAttend and keeps one entry per driver. The first snapshot is taken by Resumed, at
 * Initialise or else at the first Detect, and it starts from what the store last recorded. Each
 * Detect compares the new list with snapshot_ driver by driver. EventsOf derives the events, and
 * Record saves them with "LastTimestamp" in one transaction. The current list then becomes the
 * snapshot. previousRunChecked_, read by LoadSettings, lets Resumed tell which clock-ins came
 * after the previous run.
 */
#include "trackers/implCourioEventTrackerDriverEvents.hpp"

#include <stdexcept>
#include <vector>

#include "common/di/clsDIFactory.hpp"
#include "common/util/Errors.hpp"
#include "common/util/StrUtils.hpp"
#include "pos/intfPlinthAttend.hpp"

namespace courio {
namespace {

// Used only for the log text; any type other than 1 or 2 reads as a return.
const char* EventName(int type) {
  switch (type) {
    case 1: return "Clocked In";
    case 2: return "Left the Store";
    default: return "Back at the Store";
  }
}

// The snapshot entry of the driver `empNum` (compared as text, without
// regard to case), or nullptr.
TJson* FindDriver(TJson& list, const std::string& empNum) {
  for (TJson& entry : list)
    if (SameText(JsonAsText(JsonGet(entry, "EmpNum")), empNum)) return &entry;
  return nullptr;
}

// Whether attendance entry `a` is a later row than `b` of the same driver:
// the later InDateTime, then the higher InvoiceLink (the row written last).
bool LaterRow(const TJson& a, const TJson& b) {
  TDateTime inA = 0, inB = 0;
  const bool hasA = TryIsoToDateTime(JsonAsText(JsonGet(a, "InDateTime")), inA);
  const bool hasB = TryIsoToDateTime(JsonAsText(JsonGet(b, "InDateTime")), inB);
  // A row whose InDateTime parses beats one whose InDateTime does not; if neither parses, only
  // InvoiceLink decides.
  if (hasA != hasB) return hasA;
  if (hasA && inA != inB) return inA > inB;
  const TJson& linkA = JsonGet(a, "InvoiceLink");
  const TJson& linkB = JsonGet(b, "InvoiceLink");
  // A non-numeric link is never later, so equal times with no numeric links keep the entry already
  // kept.
  return linkA.is_number() && (!linkB.is_number() || linkA.get<double>() > linkB.get<double>());
}

// One entry per driver, the latest row: the POS lists a driver twice when two
// of his rows share the latest InDateTime, and two entries of one driver
// would read as a change at every pass.
TJson OnePerDriver(const TJson& list) {
  TJson drivers = TJson::array();
  for (const TJson& entry : list) {
    TJson* known = FindDriver(drivers, JsonAsText(JsonGet(entry, "EmpNum")));
    // The first entry of a driver is kept and is replaced only by a strictly later row, so order
    // in the list matters only for exact ties.
    if (known == nullptr)
      drivers.push_back(entry);
    else if (LaterRow(entry, *known))
      *known = entry;
  }
  return drivers;
}

// The events one driver's change between two lists yields, in order.
std::vector<TSQLDriverEvent> EventsOf(const TJson& prev, const TJson& cur, const std::string& empNum,
                                      TDateTime passTime) {
  std::vector<TSQLDriverEvent> events;
  const TJson& inDateTime = JsonGet(cur, "InDateTime");
  // A driver who is not clocked in now yields nothing, even if the previous list had him clocked
  // in.
  if (inDateTime.is_null()) return events;
  auto add = [&](int type, TDateTime when) {
    TSQLDriverEvent e;
    e.EmpNum = empNum;
    e.Timestamp = when;
    e.EventType = type;
    e.EventData = JsonDump(cur);
    e.UploadStatus = 0;
    events.push_back(std::move(e));
  };
  // Several events can come from one pass, in order: previous entry without InDateTime and current
  // one clocked in and on delivery gives 1 (at InDateTime) then 2 (at passTime).
  if (JsonGet(prev, "InDateTime").is_null())
    add(1, IsoToDateTime(JsonAsStrictText(inDateTime, "InDateTime")));
  const bool onDelivery = AttendFlag(cur, "OnDelivery");
  const bool wasOnDelivery = AttendFlag(prev, "OnDelivery");
  if (onDelivery && !wasOnDelivery) add(2, passTime);
  if (!onDelivery && wasOnDelivery) add(3, passTime);
  return events;
}

}  // namespace

TCourioEventTrackerDriverEvents::TCourioEventTrackerDriverEvents()
    : TCourioEventTracker({"DriverEvents", "TCourioEventTrackerDriverEvents", "NAME='DriverEvents'", 10, true}) {}

TJson TCourioEventTrackerDriverEvents::NewRowValue(TDateTime now) {
  return {{"LastCheck", DateTimeToIso(now - 1)}, {"LastTimestamp", DateTimeToIso(DateOf(now))}};
}

TJson TCourioEventTrackerDriverEvents::FetchAttendance() {
  IPlinthAttendPtr attend;
  bool made = PlinthDI().CreateInstance(attend);
  Assert(made, "Could not make IPlinthAttend", "implCourioEventTrackerDriverEvents", __LINE__);
  attend->Initialise(db_);
  TJson list;
  // Throws before the snapshot is touched, so Detect fails the pass and the next pass still
  // compares against the old list.
  if (!attend->FetchCurretAttendJSON(list))
    throw std::runtime_error("The drivers' attendance could not be read; the last list is kept");
  return OnePerDriver(list);
}

void TCourioEventTrackerDriverEvents::LoadSettings() {
  TCourioEventTracker::LoadSettings();
  TDateTime checked = 0;
  // Stays empty for a new settings row or an unreadable LastCheck; Resumed then never resets a
  // clock-in.
  if (!settingsRowIsNew_ && TryIsoToDateTime(JsonAsText(JsonGet(settings_.Value, "LastCheck")), checked))
    previousRunChecked_ = checked;
}

TJson TCourioEventTrackerDriverEvents::Resumed(const TJson& current, const char* method) {
  TJson snapshot = current;
  size_t resumed = 0;
  for (TJson& entry : snapshot) {
    const std::string empNum = JsonAsText(JsonGet(entry, "EmpNum"));
    const TJson& inDateTime = JsonGet(entry, "InDateTime");
    if (inDateTime.is_null()) continue;
    TSQLDriverEvent last;
    TJson recorded;
    // The driver's newest event by ID; its stored entry is reused only if it belongs to the same
    // attendance row (equal InDateTime).
    if (store_->GetORM().Retrieve("EmpNum = ? ORDER BY ID DESC", {empNum}, last) &&
        TryParseJson(last.EventData, recorded) && recorded.is_object() &&
        JsonGet(recorded, "InDateTime") == inDateTime) {
      // Counted as resumed only when the stored entry differs from the current one, since only
      // then will the first comparison yield events.
      if (recorded != entry) ++resumed;
      entry = std::move(recorded);
      continue;
    }
    TDateTime in = 0;
    // A clock-in later than the previous run's last check is reset to not clocked in, so the first
    // comparison yields the clock-in and any departure.
    if (previousRunChecked_ && inDateTime.is_string() && TryIsoToDateTime(inDateTime.get<std::string>(), in) &&
        in > *previousRunChecked_) {
      entry["InDateTime"] = nullptr;
      entry["OnDelivery"] = nullptr;
      ++resumed;
    }
  }
  if (resumed > 0)
    LogInfo(method, std::to_string(resumed) + " driver(s) changed since the service last looked");
  return snapshot;
}

void TCourioEventTrackerDriverEvents::InitialiseTracker() {
  try {
    // On failure snapshot_ stays empty and the first Detect builds it from its own list.
    snapshot_ = Resumed(FetchAttendance(), "Initialise");
    LogInfo("Initialise", "Drivers : " + std::to_string(snapshot_->size()));
  } catch (const std::exception& e) {
    LogError("Initialise", e.what());
  }
}

void TCourioEventTrackerDriverEvents::Record(std::vector<TSQLDriverEvent>& events) {
  TSQLSettings next = settings_;
  store_->GetORM().InTransaction([&] {
    for (TSQLDriverEvent& e : events) {
      RecordEvent(e, "", {});
      // "LastTimestamp" ends at the last event's time: a clock-in at 09:00 then a departure at a
      // 09:05 pass leave 09:05.
      next.Value["LastTimestamp"] = DateTimeToIso(e.Timestamp);
    }
    store_->GetORM().Update(next);
  });
  // Updated only after the commit; the log lines follow, so an event is logged only once it is
  // stored.
  settings_ = std::move(next);
  for (const TSQLDriverEvent& e : events)
    LogInfo("ThreadTask", "Driver " + e.EmpNum + " : " + EventName(e.EventType) + " at " + DateTimeToIso(e.Timestamp));
}

bool TCourioEventTrackerDriverEvents::Detect() {
  TJson current = FetchAttendance();
  if (!snapshot_) {
    // When the snapshot is built from this same list, only the entries that Resumed changed yield
    // events in this pass.
    snapshot_ = Resumed(current, "ThreadTask");
    LogInfo("ThreadTask", "Drivers : " + std::to_string(snapshot_->size()));
  }
  // One time for every departure and return found in this pass.
  const TDateTime passTime = Now();
  for (const TJson& cur : current) {
    const std::string empNum = JsonAsText(JsonGet(cur, "EmpNum"));
    TJson* prev = FindDriver(*snapshot_, empNum);
    if (prev == nullptr) continue;  // a driver new to the list: from the next pass on
    std::vector<TSQLDriverEvent> events = EventsOf(*prev, cur, empNum, passTime);
    if (!events.empty()) Record(events);
    *prev = cur;
  }
  // Drivers no longer listed drop out, and drivers new to the list enter here.
  snapshot_ = std::move(current);
  return true;
}

void RegisterDriverEventsTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "DriverEvents", MakeFactory<TCourioEventTrackerDriverEvents>());
}

void UnregisterDriverEventsTracker(IPlinthDI& di) { di.RemoveNamedFactory(ICourioEventTracker::IID, "DriverEvents"); }

}  // namespace courio
