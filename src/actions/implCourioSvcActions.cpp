/*
 * Brings the cloud's driver list in line with the point of sale's active delivery drivers. Each
 * public call takes the lock and reloads three sources into fields: settings from the data store,
 * the cloud's drivers through a fresh API client, and the POS rows through the database manager.
 * It then walks the POS rows and matches each one against the cloud list by employee number. A
 * failure for a single driver is counted and raised only after every driver has been tried.
 */
#include "actions/implCourioSvcActions.hpp"

#include <set>
#include <stdexcept>

#include "common/di/intfDI.hpp"
#include "common/log/LogFacility.hpp"
#include "common/posdb/intfDBManager.hpp"
#include "common/rest/intfRestClient.hpp"
#include "common/util/Errors.hpp"
#include "common/util/StrUtils.hpp"
#include "store/intfCourioDataStore.hpp"

namespace courio {
namespace {

// Only active employees who do deliveries are read. ISNULL turns a missing telephone or last name
// into an empty string. The ordering by last name, then first name, fixes the order of the
// uploads.
const char* const kPlinthDriversQuery =
    "SELECT EmpNum, ISNULL( Telephone, '' ) AS Telephone, ISNULL( LastName, '' ) AS LastName, FirstName, Password "
    "FROM EMPLOYEE WHERE ACTIVE = 1 AND DoesDeliveries = 1 ORDER BY LastName, FirstName";

// The employee number as text, which is the form every comparison in this file uses.
std::string EmpNumOf(const TJson& driver) { return JsonAsText(JsonGet(driver, "EmpNum")); }

}  // namespace

// A linear scan over the plinth_empnum values that LoadCourioDrivers added, with letter case
// ignored. When no list is loaded (not an array), the answer is false.
bool TCourioServiceActions::IsCourioDriver(const std::string& empNum) const {
  if (!cloudDrivers.is_array()) return false;
  for (const auto& driver : cloudDrivers)
    if (SameText(JsonAsText(JsonGet(driver, "plinth_empnum")), empNum)) return true;
  return false;
}

// A missing settings row leaves that field as it was after the previous call, because these fields
// persist between calls.
void TCourioServiceActions::LoadSettings() {
  ICourioDataStorePtr store;
  bool found = PlinthDI().GetInstance(store);
  Assert(found && store, "Could not get Datastore instance", "implCourioSvcActions", 193);
  TCourioORM& orm = store->GetORM();
  TSQLSettings row;
  if (orm.Retrieve("NAME = 'WebService'", {}, row)) url = JsonAsText(JsonGet(row.Value, "Url"));
  if (orm.Retrieve("NAME = 'Account'", {}, row)) {
    user = JsonAsText(JsonGet(row.Value, "email_address"));
    password = JsonAsText(JsonGet(row.Value, "password"));
  }
  if (orm.Retrieve("NAME = 'Store'", {}, row)) storeId = static_cast<int32_t>(JsonAsInt(JsonGet(row.Value, "id")));
}

// Every call builds a new REST client with the current URL and credentials and an API over it.
// Failing to create either one raises.
ICourioAPIPtr TCourioServiceActions::MakeAPI() const {
  IRestClientPtr client;
  if (!PlinthDI().CreateInstance(client)) throw std::runtime_error("Could not create RestClient");
  client->SetBaseURL(url);
  client->SetCredentials(user, password);
  ICourioAPIPtr api;
  if (!PlinthDI().CreateInstance(api)) throw std::runtime_error("Could not create CourioAPI");
  api->SetRestClient(client);
  return api;
}

void TCourioServiceActions::LoadCourioDrivers() {
  LogInfo("[TCourioServiceActions.LoadCourioDrivers] Loading Courio Drivers");
  // The list is cleared first, so a failed load leaves an empty list rather than the previous
  // call's list.
  cloudDrivers = TJson();
  ICourioAPIPtr api = MakeAPI();
  std::string response;
  // An unreachable cloud or an error answer is no list of drivers: nothing
  // may be uploaded on the strength of it.
  if (!api->GetDrivers(response))
    throw std::runtime_error("The cloud's driver list could not be read (HTTP status " +
                             std::to_string(api->LastStatus()) + ")");
  TJson drivers;
  if (!TryParseJson(response, drivers) || !drivers.is_array())
    throw std::runtime_error("The cloud's driver list is not a JSON array");
  for (auto& driver : drivers) {
    if (!driver.is_object()) throw std::runtime_error("The cloud's driver list holds an element that is no object");
    std::string externalId = JsonAsText(JsonGet(driver, "external_id"));
    // For example, "PLINTH_42" gives "42" and "OTHER_7" gives "". Drivers without the prefix
    // therefore carry an empty number.
    driver["plinth_empnum"] = StartsWithText(externalId, "PLINTH") ? RemoveAllText(externalId, "PLINTH_") : "";
  }
  cloudDrivers = std::move(drivers);
  Log(TLogLevel::Info, "[TCourioServiceActions.LoadCourioDrivers] Found Drivers : %", {JsonDump(cloudDrivers)});
}

void TCourioServiceActions::LoadPlinthDrivers() {
  LogInfo("[TCourioServiceActions.LoadPlinthDrivers] Connecting to Plinth DB");
  plinthDrivers = TJson();
  IDBManagerPtr db;
  // A failure to create or connect is only logged here. The check after the next log line raises
  // only when no manager was made at all.
  try {
    bool made = PlinthDI().CreateNamedInstance("plinth", db);
    Assert(made, "Could not create Plinth DB", "implCourioSvcActions", 121);
    db->Connect();
  } catch (const std::exception& e) {
    Log(TLogLevel::Error, "[TCourioServiceActions.LoadPlinthDrivers] Error : %", {e.what()});
  }
  LogInfo("[TCourioServiceActions.LoadPlinthDrivers] Loading Plinth Drivers");
  if (!db) throw std::runtime_error("No point-of-sale database manager to read the drivers with");
  std::string json;
  db->QueryJSONFmt(kPlinthDriversQuery, {}, json);
  TJson drivers;
  // "null" is the manager's answer for no rows: no active drivers, an empty list.
  if (!TryParseJson(json, drivers) || !(drivers.is_array() || drivers.is_null()))
    throw std::runtime_error("The point of sale's driver list is not a JSON array");
  // No rows becomes an empty array, so the loops see zero drivers.
  plinthDrivers = drivers.is_null() ? TJson::array() : std::move(drivers);
  Log(TLogLevel::Info, "[TCourioServiceActions.LoadPlinthDrivers] Found Plinth Drivers : %",
      {JsonDump(plinthDrivers)});
}

// Uses the first POS row whose number matches (letter case ignored). It creates the driver from
// that row's names and password, reads the new id, then attaches the driver to storeId, and each
// failing step raises. When no row matches, it returns without doing anything.
void TCourioServiceActions::UploadDriverToCourio(const std::string& empNum) {
  Log(TLogLevel::Info, "[TCourioServiceActions.UploadDriverToCourio] Uploading Driver : %", {empNum});
  ICourioAPIPtr api = MakeAPI();
  for (const auto& driver : plinthDrivers) {
    if (!SameText(EmpNumOf(driver), empNum)) continue;
    std::string externalId = "PLINTH_" + EmpNumOf(driver);
    std::string response;
    if (!api->Driver_Add(JsonAsText(JsonGet(driver, "FirstName")), JsonAsText(JsonGet(driver, "LastName")),
                         JsonAsText(JsonGet(driver, "Password")), externalId, response))
      throw std::runtime_error("The cloud refused the new driver " + externalId);
    Log(TLogLevel::Info, "[TCourioServiceActions.UploadDriverToCourio] New Driver : %", {response});
    TJson added;
    // An answer that is not JSON or has no id counts as a failure even though the add was
    // accepted, because attaching needs the id.
    if (!TryParseJson(response, added) || JsonGet(added, "id").is_null())
      throw std::runtime_error("The cloud's answer for the new driver " + externalId + " has no id");
    long long id = JsonAsInt(JsonGet(added, "id"));
    std::string attached;
    if (!api->StoreDrivers_Add(storeId, id, attached))
      throw std::runtime_error("The new driver " + externalId + " (id " + std::to_string(id) +
                               ") could not be attached to store " + std::to_string(storeId));
    // A repeated employee number is one driver: the first row is the one sent.
    return;
  }
}

// If any load fails, the error is logged and raised again before anything is uploaded.
int32_t TCourioServiceActions::UploadAllDrivers() {
  std::lock_guard lock(callLock_);
  LogInfo("[TCourioServiceActions.UploadAllDrivers] Got here");
  try {
    LoadSettings();
    LoadCourioDrivers();
    LoadPlinthDrivers();
  } catch (const std::exception& e) {
    Log(TLogLevel::Exception, "[TCourioServiceActions.UploadAllDrivers] Error : %", {e.what()});
    throw;
  }
  std::set<std::string> handled;  // upper-cased employee numbers tried in this call
  int failed = 0;
  for (const auto& driver : plinthDrivers) {
    std::string empNum = EmpNumOf(driver);
    // Known drivers are skipped before the insert runs, so handled ends up holding only the
    // numbers actually attempted. Upper-casing makes "a1" and "A1" count as one attempt.
    if (IsCourioDriver(empNum) || !handled.insert(UpperAscii(empNum)).second) continue;
    try {
      UploadDriverToCourio(empNum);
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TCourioServiceActions.UploadAllDrivers] Error : %", {e.what()});
      ++failed;
    }
  }
  // For example, 2 failures among 5 attempts raise "2 of 5 new drivers could not be created in the
  // cloud".
  if (failed > 0) {
    std::string summary = std::to_string(failed) + " of " + std::to_string(handled.size()) +
                          " new drivers could not be created in the cloud";
    Log(TLogLevel::Exception, "[TCourioServiceActions.UploadAllDrivers] Error : %", {summary});
    throw std::runtime_error(summary);
  }
  return 0;
}

// Unlike UploadAllDrivers, repeated employee numbers are not merged here: each matching row sends
// its own update and adds to known. The external id is rebuilt from the POS number as it is
// written.
int32_t TCourioServiceActions::UploadAllPasswords() {
  std::lock_guard lock(callLock_);
  LogInfo("[TCourioServiceActions.UploadAllPasswords] Got here ");
  int failed = 0;
  int known = 0;
  try {
    LoadSettings();
    LoadCourioDrivers();
    LoadPlinthDrivers();
    ICourioAPIPtr api = MakeAPI();
    for (const auto& driver : plinthDrivers) {
      std::string empNum = EmpNumOf(driver);
      if (!IsCourioDriver(empNum)) continue;
      ++known;
      std::string response;
      // A refusal is counted and the loop goes on, and the response is logged either way. An
      // exception raised inside the loop ends it and is raised again.
      if (!api->Driver_UpdatePassword(storeId, "PLINTH_" + empNum, JsonAsText(JsonGet(driver, "Password")), response))
        ++failed;
      Log(TLogLevel::Info, "[TCourioServiceActions.UploadAllPasswords] Updated Driver  : %", {response});
    }
  } catch (const std::exception& e) {
    Log(TLogLevel::Exception, "[TCourioServiceActions.UploadAllPasswords] Error : %", {e.what()});
    throw;
  }
  // For example, 1 failure among 4 known drivers raises "1 of 4 driver passwords could not be
  // updated in the cloud".
  if (failed > 0) {
    std::string summary = std::to_string(failed) + " of " + std::to_string(known) +
                          " driver passwords could not be updated in the cloud";
    Log(TLogLevel::Exception, "[TCourioServiceActions.UploadAllPasswords] Error : %", {summary});
    throw std::runtime_error(summary);
  }
  return 0;
}

}  // namespace courio
