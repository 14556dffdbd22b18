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
const char* const kOnDeliveryStatement = "UPDATE attend SET OnDelivery = %d WHERE InvoiceLink = %d";

// "current_status" when it is one of the statuses that act (0, 2); -1 else.
long long ActingStatus(const TJson& value) {
  if (!value.is_number()) return -1;
  const double v = value.get<double>();
  return v == 0 ? 0 : v == 2 ? 2 : -1;
}

}  // namespace

TCourioEventTrackerRemoteDriverChanges::TCourioEventTrackerRemoteDriverChanges()
    : TCourioEventTrackerRemote(
          {"RemoteDriverChanges", "TCourioEventTrackerRemoteDriverChanges", "NAME='RemoteDriverChanges'", 10, true}) {}

bool TCourioEventTrackerRemoteDriverChanges::Detect() {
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
  attend_ = std::move(attend);
}

bool TCourioEventTrackerRemoteDriverChanges::Fetch(ICourioAPI& api, TDateTime since, std::string& answer) {
  return api.Driver_Changes(storeId_, answer, since);
}

void TCourioEventTrackerRemoteDriverChanges::HandleAnswer(const std::string& answer, TDateTime,
                                                          const std::string& lastSince) {
  TJson doc;
  if (!TryParseJson(answer, doc)) return;  // dropped without a message; "LastSince" stays
  // The whole answer is checked before anything is applied.
  const TJson& changes = JsonGet(doc, "changes");
  if (!changes.is_array())
    throw std::invalid_argument("The answer has no \"changes\" array : " + ShortenForLog(answer));
  const std::optional<TDateTime> newSince = CloudTimeMember(doc, "since", "The answer");
  std::vector<TChange> acting;
  for (size_t i = 0; i < changes.size(); ++i) {
    const TJson& c = changes[i];
    if (!c.is_object())
      throw std::invalid_argument(
          FormatTemplate("Change % of the answer is not an object : %", {i, ShortenForLog(JsonDump(c))}));
    const std::string externalId = JsonAsText(JsonGet(c, "external_id"));
    if (!StartsWithText(externalId, "PLINTH_")) continue;  // not a driver of the POS
    TChange change;
    change.index = i;
    change.empNum = RemoveAllText(externalId, "PLINTH_");
    change.status = ActingStatus(JsonGet(c, "current_status"));
    if (change.status == 0)  // the clock-in time
      change.statusTime = CloudTimeMember(c, "timestamp_status", FormatTemplate("Change % of the answer", {i}));
    if (change.status == 0 || change.status == 2) acting.push_back(std::move(change));
  }

  Log(TLogLevel::Info, std::string(kTask) + "Found % changes", {changes.size()});
  for (const TChange& change : acting) Apply(*attend_, change);

  if (newSince) {
    settings_.Value["LastSince"] = DateTimeToIso(*newSince);
  } else {
    Log(TLogLevel::Warning, std::string(kTask) + "The answer has no \"since\" : LastSince stays %", {lastSince});
  }
}

void TCourioEventTrackerRemoteDriverChanges::Apply(IPlinthAttend& attend, const TChange& change) {
  TJson row;
  attend.FetchEmployeeAttendJSON(change.empNum, row);
  if (change.status == 0) {
    if (attend.IsClockedOut(row)) {
      if (!change.statusTime)
        throw std::invalid_argument(FormatTemplate(
            "Change % of the answer has no \"timestamp_status\" to clock driver % in with", {change.index, change.empNum}));
      attend.ClockInEmployee(change.empNum, *change.statusTime, 0, 0);
      attend.FetchEmployeeAttendJSON(change.empNum, row);
    }
    if (row.size() == 1 && AttendFlag(row[0], "OnDelivery")) SetOnDelivery(row[0], change.empNum, false);
  } else if (row.size() == 1 && !AttendFlag(row[0], "OnDelivery")) {
    SetOnDelivery(row[0], change.empNum, true);
  }
}

void TCourioEventTrackerRemoteDriverChanges::SetOnDelivery(const TJson& row, const std::string& empNum,
                                                           bool onDelivery) {
  if (!db_) throw std::runtime_error("No point-of-sale connection");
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
