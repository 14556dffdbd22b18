/*
 * Builds the service's components in a fixed order through the PlinthDI container and runs them as
 * one unit. First comes the POS database manager, then a wait until the POS accepts a connection,
 * then the local store, every registered event tracker, the uploader, the action server and the
 * HTTP console. Start and Stop walk these same members and skip any that were never made. Finalise
 * releases them and removes from the container the instances Initialise registered. When a stop
 * request ends the wait for the POS, Initialise returns with only the database manager made.
 */
#include "service/implCourioBackend.hpp"

#include <algorithm>
#include <chrono>

#include "common/util/Errors.hpp"
#include "common/log/ErrorFolder.hpp"
#include "common/log/LogFacility.hpp"
#include "common/posdb/implDBManagerPlinth.hpp"
#include "common/di/clsDIFactory.hpp"
#include "console/implCourioHTTP.hpp"
#include "service/ServiceControl.hpp"
#include "service/ServiceWatchdog.hpp"

namespace courio {

namespace {
// Together these space failed attempts 100, 200, 400, 800, 1600 and 3200 ms apart, then 5000 ms
// from there on.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{5000};

// Where the POS connection goes, as the Plinth manager read it (other
// managers, in tests, say nothing).
std::string DescribeDatabase(const IDBManagerPtr& db) {
  // Only the Plinth manager can describe itself. Any other kind gives empty text, which Initialise
  // does not log.
  auto plinth = std::dynamic_pointer_cast<TDBManagerPlinth>(db);
  return plinth ? plinth->Describe() : std::string();
}
}  // namespace

// Attempts that fail at once are spaced 100 ms, 200 ms ... up to 5 s apart
// (one that took long, a login running into its time-out, waits less);
// repeated identical errors are folded rather than written ten times a second.
bool TCourioBackend::WaitForDatabase() {
  TErrorFolder errors;
  std::string described = DescribeDatabase(Database);
  // `delay` is this attempt's full spacing and `wait` the part still to sleep. Trace: with delay
  // 100, an Open failing after 30 ms leaves wait 70 and delay 200. One taking 300 ms leaves wait
  // 0, so the next try comes at once.
  std::chrono::milliseconds delay = kFirstRetry, wait = kFirstRetry;
  while (!Database || !Database->IsConnected()) {
    ServiceWatchdog().Tick("waiting for the POS");
    // The pause is the stop wait itself, so a stop request ends the loop within the current pause.
    // The first pass also pauses before its first Open.
    if (ServiceControl().WaitForStop(wait)) {
      errors.Reset();
      return false;
    }
    if (!Database) continue;  // no manager could be made: nothing to retry
    auto started = std::chrono::steady_clock::now();
    try {
      Database->Open();
    } catch (const std::exception& e) {
      errors.Report(TLogLevel::Exception, std::string("[TCourioBackend.Initialise] Error : ") + e.what());
    }
    std::string now = DescribeDatabase(Database);
    // The target is logged only when it differs from the last one logged, so a setting changed
    // during Open is reported once.
    if (now != described) {
      described = now;
      Log(TLogLevel::Info, "[TCourioBackend.Initialise] POS database : %", {described});
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    wait = took < delay ? delay - took : std::chrono::milliseconds(0);
    delay = std::min(delay * 2, kLongestRetry);
  }
  errors.Reset();
  return true;
}

void TCourioBackend::Initialise() {
  LogInfo("[TCourioBackend.Initialise] Initialising Backend");
  try {
    LogInfo("[TCourioBackend.Initialise] Connecting to DB");
    // Any manager from an earlier Initialise is dropped first, so a failed creation leaves it null
    // and trips the check below.
    Database.reset();
    bool made = PlinthDI().CreateNamedInstance("plinth", Database);
    Assert(made, "Could not create Plinth DB", "implCourioBackend", 145);
    // Registered before Connect, so the manager is reachable under this name even when Connect
    // throws.
    PlinthDI().AddNamedInstance<IDBManager>("bbsql", Database);
    Database->Connect();
  } catch (const std::exception& e) {
    // A failed Connect is only logged. The manager stays, and WaitForDatabase retries it through
    // Open.
    Log(TLogLevel::Exception, "[TCourioBackend.Initialise] Error : %", {e.what()});
  }
  // A missing manager is the only fatal case here.
  if (!Database) throw std::runtime_error("No point-of-sale database manager: the service cannot run");
  if (std::string described = DescribeDatabase(Database); !described.empty())
    Log(TLogLevel::Info, "[TCourioBackend.Initialise] POS database : %", {described});

  LogInfo("[TCourioBackend.Initialise] Make sure we can connect to the DB");
  // Returning here leaves the store, trackers, uploader, action server and HTTP unmade. Start and
  // Stop check each of these.
  if (!WaitForDatabase()) {
    LogInfo("[TCourioBackend.Initialise] Stop requested while waiting for the DB");
    return;
  }

  LogInfo("[TCourioBackend.Initialise] Connecting to local DB");
  DataStore.reset();
  bool storeMade = PlinthDI().CreateInstance(DataStore);
  Assert(storeMade, "Could not create the local store", "implCourioBackend", 170);
  PlinthDI().AddInstance<ICourioDataStore>(DataStore);

  LogInfo("[TCourioBackend.Initialise] Create the Event Trackers");
  std::vector<std::string> names;
  PlinthDI().GetFactoryNames(ICourioEventTracker::IID, names);
  for (const auto& name : names) {
    Log(TLogLevel::Info, "[TCourioBackend.Initialise] Creating Event Tracker : %", {name});
    ICourioEventTrackerPtr tracker;
    PlinthDI().CreateNamedInstance(name, tracker);
    // A name whose factory yields nothing is skipped. A tracker whose Initialise throws is still
    // kept and later started.
    if (!tracker) continue;
    try {
      tracker->Initialise();
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TCourioBackend.Initialise] Error : %", {e.what()});
    }
    Trackers_.push_back(tracker);
  }

  // The uploader is not guarded: a failure ends the service's start.
  if (PlinthDI().CreateInstance(Uploader)) Uploader->Initialise();

  LogInfo("[TCourioBackend.Initialise] Create Service Actions Server");
  PlinthDI().CreateInstance(ActionServer);

  LogInfo("[TCourioBackend.Initialise] Create HTTP Server");
  HTTP = std::make_shared<TCourioHTTP>();  // listens from here on
  HTTP->Initialise(DataStore);
}

void TCourioBackend::Start() {
  LogInfo("[TCourioBackend.Start] Starting Backend");
  // Trackers start first, then the uploader, then the action server and the console.
  for (const auto& tracker : Trackers_) tracker->Start();
  if (Uploader) Uploader->Start();
  // False when another service serves this home folder's socket (logged).
  // A socket that cannot be made costs the driver calls, not the service.
  try {
    if (ActionServer) ActionServer->Start();
  } catch (const std::exception& e) {
    Log(TLogLevel::Exception, "[TCourioBackend.Start] Error : %", {e.what()});
  }
  if (HTTP) HTTP->Start();
}

void TCourioBackend::Stop() {
  // Each call here only asks a worker to end. The trackers are told last, after the uploader,
  // action server and console.
  if (Uploader) Uploader->Stop();
  if (ActionServer) ActionServer->Stop();
  if (HTTP) HTTP->Stop();
  LogInfo("[TCourioBackend.Stop] Stopping Backend");
  for (const auto& tracker : Trackers_) tracker->Stop();
}

void TCourioBackend::Finalise() {
  LogInfo("[TCourioBackend.Finalise] Finalising Backend");
  LogInfo("[TCourioBackend.Finalise] Finalising Trackers");
  // Trackers finalise first, joining their threads, before the store and the database they use are
  // released at the end.
  for (const auto& tracker : Trackers_) tracker->Finalise();
  LogInfo("[TCourioBackend.Finalise] Finalising HTTP Server");
  HTTP.reset();
  if (Uploader) Uploader->Finalise();
  ActionServer.reset();
  // Each shared instance leaves the container before its member is reset, so it is no longer
  // resolved from there once released.
  PlinthDI().RemoveInstance<ICourioDataStore>();
  DataStore.reset();
  PlinthDI().RemoveNamedInstance<IDBManager>("bbsql");
  Database.reset();
}

// Registers the factory under the backend interface's IID. Unregister removes it by the same IID.
void RegisterCourioBackend(IPlinthDI& di) { di.AddFactory(ICourioBackend::IID, MakeFactory<TCourioBackend>()); }
void UnregisterCourioBackend(IPlinthDI& di) { di.RemoveFactory(ICourioBackend::IID); }

}  // namespace courio
