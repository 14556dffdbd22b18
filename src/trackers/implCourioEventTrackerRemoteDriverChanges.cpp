/*
 * Applies the cloud's driver status changes to POS attendance rows. At the start of each pass,
 * PreparePass makes a new IPlinthAttend bound to the POS connection. The base class fetches the
 * answer through Fetch and passes each entry to HandleEntry, which keeps only POS drivers with
 * status 0 or 2. Apply reads the driver's attendance rows, clocks the driver in when status 0
 * finds them clocked out, and sets or clears OnDelivery through SetOnDelivery. Detect drops the
 * attendance component when the pass ends, however it ends.
 */
#include "trackers/implCourioEventTrackerRemoteDriverChanges.hpp"

#include <stdexcept>
#include <vector>

#include "cloud/intfCourioAPI.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/Errors.hpp"
#include "common/util/StrUtils.hpp"
#include "trackers/CloudAnswer.hpp"

namespace courio {
namespace {

const char* const kUnit = "implCourioEventTrackerRemoteDriverChanges";
const char* const kTask = "[TCourioEventTrackerRemoteDriverChanges.ThreadTask] ";
// The %d slots take the 0 or 1 flag and the row's InvoiceLink.
const char* const kOnDeliveryStatement = "UPDATE attend SET OnDelivery = %d WHERE InvoiceLink = %d";

// "current_status" when it is one of the statuses that act (0, 2); -1 else.
long long ActingStatus(const TJson& value) {
  if (!value.is_number()) return -1;
  // The value is compared as a double, so 2 and 2.0 both count; a string "2" is not a number and
  // gives -1.
  const double v = value.get<double>();
  return v == 0 ? 0 : v == 2 ? 2 : -1;
}

}  // namespace

TCourioEventTrackerRemoteDriverChanges::TCourioEventTrackerRemoteDriverChanges()
    : TCourioEventTrackerRemote(
          {"RemoteDriverChanges", "TCourioEventTrackerRemoteDriverChanges", "NAME='RemoteDriverChanges'", 10, true},
          {"changes", "Change", true}) {}

bool TCourioEventTrackerRemoteDriverChanges::Detect() {
  // TRelease resets attend_ in its destructor, so the component made for this pass is dropped
  // whether the base Detect returns or throws.
  struct TRelease {
    IPlinthAttendPtr& attend;
    ~TRelease() { attend.reset(); }
  } release{attend_};
  return TCourioEventTrackerRemote::Detect();
}

void TCourioEventTrackerRemoteDriverChanges::PreparePass() {
  attend_.reset();
  IPlinthAttendPtr attend;
  Assert(PlinthDI().CreateInstance(attend), "Could not make IPlinthAttend", kUnit, __LINE__);
  attend->Initialise(db_);  // reads the business-day start
  // attend_ is set only after Initialise has run on the new component.
  attend_ = std::move(attend);
}

bool TCourioEventTrackerRemoteDriverChanges::Fetch(ICourioAPI& api, TDateTime since, std::string& answer) {
  return api.Driver_Changes(storeId_, answer, since);
}

void TCourioEventTrackerRemoteDriverChanges::HandleEntry(const TJson& c, const std::string& where, TDateTime) {
  if (!c.is_object()) throw std::invalid_argument(where + " is not an object : " + ShortenForLog(JsonDump(c)));
  const std::string externalId = JsonAsText(JsonGet(c, "external_id"));
  if (!StartsWithText(externalId, "PLINTH_")) return;  // not a driver of the POS
  TChange change;
  change.where = where;
  // For example, "PLINTH_0044" becomes "0044".
  change.empNum = RemoveAllText(externalId, "PLINTH_");
  change.status = ActingStatus(JsonGet(c, "current_status"));
  // The time is read only for status 0, so an unreadable timestamp on a status-2 entry does not
  // stop that entry.
  if (change.status == 0) change.statusTime = CloudTimeMember(c, "timestamp_status", where);  // the clock-in time
  if (change.status == 0 || change.status == 2) Apply(*attend_, change);
}

void TCourioEventTrackerRemoteDriverChanges::Apply(IPlinthAttend& attend, const TChange& change) {
  TJson row;
  // Fills `row` with the driver's attendance rows. The OnDelivery changes below act only when
  // exactly one row comes back.
  attend.FetchEmployeeAttendJSON(change.empNum, row);
  if (change.status == 0) {
    if (attend.IsClockedOut(row)) {
      if (!change.statusTime)
        throw std::invalid_argument(FormatTemplate("% has no \"timestamp_status\" to clock driver % in with",
                                                   {change.where, change.empNum}));
      attend.ClockInEmployee(change.empNum, *change.statusTime, 0, 0);
      // The rows are fetched again after clocking in, so the OnDelivery check below sees the new
      // row.
      attend.FetchEmployeeAttendJSON(change.empNum, row);
    }
    // OnDelivery is written only when it is set, so a repeated status 0 sends no statement.
    if (row.size() == 1 && AttendFlag(row[0], "OnDelivery")) SetOnDelivery(row[0], change.empNum, false);
  } else if (row.size() == 1 && !AttendFlag(row[0], "OnDelivery")) {
    SetOnDelivery(row[0], change.empNum, true);
  }
}

void TCourioEventTrackerRemoteDriverChanges::SetOnDelivery(const TJson& row, const std::string& empNum,
                                                           bool onDelivery) {
  if (!db_) throw std::runtime_error("No point-of-sale connection");
  // The row's InvoiceLink selects the attendance row to update.
  const long long link = JsonAsInt(JsonGet(row, "InvoiceLink"));
  Log(TLogLevel::Info,
      std::string(kTask) + (onDelivery ? "Setting Driver : % to OnDelivery" : "Setting Driver : % to not OnDelivery"),
      {empNum});
  db_->ExecuteFmt(kOnDeliveryStatement, {onDelivery ? 1 : 0, link});
}

void RegisterRemoteDriverChangesTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "RemoteDriverChanges",
                     MakeFactory<TCourioEventTrackerRemoteDriverChanges>());
}

void UnregisterRemoteDriverChangesTracker(IPlinthDI& di) {
  di.RemoveNamedFactory(ICourioEventTracker::IID, "RemoteDriverChanges");
}

}  // namespace courio
