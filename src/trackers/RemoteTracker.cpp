#include "trackers/RemoteTracker.hpp"

#include <optional>
#include <stdexcept>

#include "cloud/intfCourioAPI.hpp"
#include "common/di/intfDI.hpp"
#include "common/log/LogFacility.hpp"
#include "common/posdb/clsDBManagerODBC.hpp"
#include "common/rest/intfRestClient.hpp"
#include "common/util/Errors.hpp"
#include "store/SQLiteDatabase.hpp"
#include "trackers/CloudAnswer.hpp"

namespace courio {

namespace {

// A bound on the changes remembered while "LastSince" does not move (a cloud
// that never sends "since"); past it they are forgotten and may apply again.
constexpr size_t kMaxHandled = 10000;

}  // namespace

TCourioEventTrackerRemote::TCourioEventTrackerRemote(TTrackerTraits traits, TAnswerKind kind)
    : TCourioEventTracker(std::move(traits)), kind_(kind) {}

TJson TCourioEventTrackerRemote::NewRowValue(TDateTime now) {
  TJson value = TJson::object();
  value["LastCheck"] = DateTimeToIso(now - 1);
  value["LastSince"] = DateTimeToIso(DateOf(now));
  return value;
}

void TCourioEventTrackerRemote::LoadSettings() {
  TJson value;
  if (ReadSharedRow("NAME='WebService'", value)) url_ = JsonAsText(JsonGet(value, "Url"));
  if (ReadSharedRow("NAME='Account'", value)) {
    email_ = JsonAsText(JsonGet(value, "email_address"));
    password_ = JsonAsText(JsonGet(value, "password"));
  }
  if (ReadSharedRow("NAME='Store'", value)) {
    const TJson& id = JsonGet(value, "id");
    try {
      storeId_ = id.is_null() ? 0 : JsonAsInt(id);
    } catch (const std::exception&) {
      storeId_ = 0;
      Log(TLogLevel::Warning, Prefix("LoadSettings") + "The store id is not a number : %", {JsonDump(id)});
    }
  }
  TCourioEventTracker::LoadSettings();
}

void TCourioEventTrackerRemote::Finalise() {
  TCourioEventTracker::Finalise();
  rest_.reset();
}

bool TCourioEventTrackerRemote::Detect() {
  fetched_ = false;
  const std::string lastSince = JsonAsText(JsonGet(settings_.Value, "LastSince"));
  Log(TLogLevel::Info, Task() + "Checking for remote changes since : %", {lastSince});

  const std::string unit = "impl" + traits_.className;
  ICourioAPIPtr api;
  Assert(PlinthDI().CreateInstance(api), "Could not make ICourioAPI", unit.c_str(), __LINE__);
  if (!rest_) Assert(PlinthDI().CreateInstance(rest_), "Could not make IRestClient", unit.c_str(), __LINE__);
  // The settings as they stand now: a changed address or account takes
  // effect at this pass, on a connection of its own.
  rest_->SetBaseURL(url_);
  rest_->SetCredentials(email_, password_);
  api->SetRestClient(rest_);
  PreparePass();

  TDateTime since = 0;
  if (!TryIsoToDateTime(lastSince, since))
    throw std::invalid_argument("\"LastSince\" is not a date-time : '" + lastSince + "'");
  std::string answer;
  const bool accepted = Fetch(*api, since, answer);
  if (answer.empty()) return false;  // no answer; the client logged why
  fetched_ = true;
  if (!accepted)
    throw std::runtime_error(
        FormatTemplate("The cloud answered with status % : %", {api->LastStatus(), ShortenForLog(answer)}));
  HandleAnswer(answer, since, lastSince);
  return true;
}

void TCourioEventTrackerRemote::HandleAnswer(const std::string& answer, TDateTime since,
                                             const std::string& lastSince) {
  TJson doc;
  if (!TryParseJson(answer, doc)) {
    if (kind_.quietWhenNotJson) return;  // dropped; "LastSince" stays
    throw std::invalid_argument("The answer is not JSON : " + ShortenForLog(answer));
  }
  const TJson& entries = JsonGet(doc, kind_.arrayKey);
  if (!entries.is_array())
    throw std::invalid_argument(std::string("The answer has no \"") + kind_.arrayKey + "\" array : " +
                                ShortenForLog(answer));
  // A "since" that cannot be read is like none: the mark stays.
  std::optional<TDateTime> newSince;
  bool unreadableSince = false;
  try {
    newSince = CloudTimeMember(doc, "since", "The answer");
  } catch (const std::invalid_argument& e) {
    unreadableSince = true;
    Log(TLogLevel::Warning, Task() + "% : LastSince stays %", {e.what(), lastSince});
  }

  Log(TLogLevel::Info, Task() + "Found % changes", {entries.size()});
  if (handled_.size() > kMaxHandled) handled_.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TJson& entry = entries[i];
    std::string seen = JsonDump(entry);
    if (handled_.count(seen)) continue;  // applied before a later change failed the pass
    try {
      HandleEntry(entry, FormatTemplate("% % of the answer", {kind_.entryName, i}), since);
    } catch (const EDBError&) {
      throw;  // the POS failed, not the change: the pass fails, "LastSince" stays
    } catch (const ESQLiteError&) {
      throw;
    } catch (const std::exception& e) {
      Log(TLogLevel::Warning, Task() + "Skipped : %", {e.what()});
    }
    handled_.insert(std::move(seen));
  }

  if (newSince) {
    settings_.Value["LastSince"] = DateTimeToIso(*newSince);
    handled_.clear();
  } else if (!unreadableSince) {
    Log(TLogLevel::Warning, Task() + "The answer has no \"since\" : LastSince stays %", {lastSince});
  }
}

}  // namespace courio
