#include "trackers/RemoteTracker.hpp"

#include <stdexcept>

#include "cloud/intfCourioAPI.hpp"
#include "common/di/intfDI.hpp"
#include "common/log/LogFacility.hpp"
#include "common/rest/intfRestClient.hpp"
#include "common/util/Errors.hpp"
#include "trackers/CloudAnswer.hpp"

namespace courio {

TCourioEventTrackerRemote::TCourioEventTrackerRemote(TTrackerTraits traits) : TCourioEventTracker(std::move(traits)) {}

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

bool TCourioEventTrackerRemote::Detect() {
  fetched_ = false;
  const std::string lastSince = JsonAsText(JsonGet(settings_.Value, "LastSince"));
  Log(TLogLevel::Info, Task() + "Checking for remote changes since : %", {lastSince});

  const std::string unit = "impl" + traits_.className;
  ICourioAPIPtr api;
  IRestClientPtr rest;
  Assert(PlinthDI().CreateInstance(api), "Could not make ICourioAPI", unit.c_str(), __LINE__);
  Assert(PlinthDI().CreateInstance(rest), "Could not make IRestClient", unit.c_str(), __LINE__);
  rest->SetBaseURL(url_);
  rest->SetCredentials(email_, password_);
  api->SetRestClient(rest);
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

}  // namespace courio
