/*
 * Entry point and service loop. CourioSvcMain parses the command line and answers help, status and
 * call without building the container. Otherwise it initialises the units, runs the service or a
 * service-manager command, then flushes the logs and finalises. TsvcCourio runs on the hosted
 * thread: it creates the backend from the container and starts it. It then loops, taking control
 * requests and ticking the watchdog with a status line. A successful stop request stops and
 * finalises the backend and ends the loop, while pause holds only this loop.
 */
#include "service/CourioSvcMain.hpp"

#include <cstdio>
#include <chrono>
#include <exception>

#include "actions/ActionClient.hpp"
#include "actions/implCourioSvcActionServer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/util/StopToken.hpp"
#include "common/log/LogFacility.hpp"
#include "common/di/intfDI.hpp"
#include "console/ConsoleConfig.hpp"
#include "service/CommandLine.hpp"
#include "service/CompositionRoot.hpp"
#include "service/ServiceControl.hpp"
#include "service/ServiceHost.hpp"
#include "service/ServiceWatchdog.hpp"
#include "service/StatusCommand.hpp"
#include "store/intfCourioDataStore.hpp"

namespace courio {
namespace {

// A request wakes the wait at once; the wait only sets how often the
// watchdog and the status line are looked after.
constexpr std::chrono::milliseconds kRequestWait{1000};
// The loop turns at least once per request wait, but the pending-count query runs at most once
// every 5 seconds.
constexpr std::chrono::seconds kStatusEvery{5};

// "running, N events pending" for systemctl status.
std::string RunningStatus() {
  std::string text = "running";
  try {
    ICourioDataStorePtr store;
    // Without a data store the line stays "running".
    if (!PlinthDI().GetInstance(store)) return text;
    TJson rows;
    if (TryParseJson(store->GetDatabase().ExecuteJSON(
                         "SELECT (SELECT COUNT(*) FROM InvoiceEvent WHERE UploadStatus = 0) + "
                         "(SELECT COUNT(*) FROM DriverEvent WHERE UploadStatus = 0) AS N"),
                     rows) &&
        rows.is_array() && !rows.empty()) {
      // 3 pending invoice events and 0 driver events give "running, 3 events pending"; a total of
      // 1 gives "1 event pending".
      long long n = JsonAsInt(JsonGet(rows[0], "N"));
      text += ", " + std::to_string(n) + (n == 1 ? " event pending" : " events pending");
    }
  } catch (const std::exception&) {
    // The status line is a courtesy; the loop goes on.
  }
  return text;
}

}  // namespace

void TsvcCourio::NtServiceStart(bool& /*doAction*/) { LogInfo("[TsvcCourio.NtServiceStart] Starting Service"); }

void TsvcCourio::NtServiceExecute() {
  LogInfo("[TsvcCourio.NtServiceExecute] Starting Execute");
  // Any earlier backend is dropped before a new one is created.
  Backend.reset();
  bool created = PlinthDI().CreateInstance(Backend);
  Assert(created, "Could not create Backend. Implementation not found.", "CourioSvcMain", 100);
  ServiceWatchdog().Tick("starting");
  Backend->Initialise();
  Backend->Start();
  auto nextStatus = std::chrono::steady_clock::now();
  std::string status;
  // terminated_ is set only by a stop that succeeded in ProcessRequest.
  while (!terminated_) {
    // nextStatus starts at now, so the first pass already fills the status line.
    if (std::chrono::steady_clock::now() >= nextStatus) {
      status = RunningStatus();
      nextStatus = std::chrono::steady_clock::now() + kStatusEvery;
    }
    ServiceWatchdog().Tick(status);
    try {
      // A failing request is logged and the loop goes on.
      ProcessRequest();
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TsvcCourio.NtServiceExecute] Error : %", {e.what()});
    }
  }
  LogInfo("[TsvcCourio.NtServiceExecute] Stopping Execute");
}

void TsvcCourio::ProcessRequest() {
  // Waits no longer than the watchdog allows; an empty result means no request arrived in time.
  auto request = ServiceControl().Take(ServiceWatchdog().TickWithin(kRequestWait));
  if (!request) return;
  switch (*request) {
    case TControlRequest::Stop: {
      // The host is told the service is stopping before the backend stops, which may take a while.
      NotifyServiceHost("STOPPING=1");
      NotifyServiceHost("STATUS=stopping");
      bool doAction = true;
      try {
        NtServiceStop(doAction);
        terminated_ = true;
      } catch (const std::exception& e) {
        // The stop is refused: the service goes on running.
        ReportToSystemLog(std::string("Service stopping failed : \"") + e.what() + "\"");
        // After a refused stop, the control is reset and a fresh stop token is installed for this
        // thread, and READY=1 tells the host the service runs again.
        ServiceControl().Reset();
        SetCurrentStopToken(ServiceControl().StopToken());
        NotifyServiceHost("READY=1");
      }
      break;
    }
    case TControlRequest::Pause:
      // Only this thread pauses; the backend's workers go on.
      paused_ = true;
      // Only Continue or Stop end the pause; any other request is ignored. Stop is posted again so
      // that the next ProcessRequest handles it as a normal stop.
      while (paused_) {
        ServiceWatchdog().Tick("paused (the workers go on)");
        auto next = ServiceControl().Take(ServiceWatchdog().TickWithin(kRequestWait));
        if (next == TControlRequest::Continue) paused_ = false;
        if (next == TControlRequest::Stop) {
          paused_ = false;
          ServiceControl().Post(TControlRequest::Stop);
        }
      }
      break;
    case TControlRequest::Continue:
      break;
  }
}

// Stop comes before Finalise. Backend may be null when creating it failed or an earlier stop
// already reset it.
void TsvcCourio::NtServiceStop(bool& doAction) {
  LogInfo("[TsvcCourio.NtServiceStop] Stopping Service");
  LogInfo("[TsvcCourio.NtServiceStop] Stopping Backend");
  if (Backend) Backend->Stop();
  LogInfo("[TsvcCourio.NtServiceStop] Finalising Backend");
  if (Backend) Backend->Finalise();
  Backend.reset();
  doAction = true;
}

bool TsvcCourio::RunServiceThread() {
  // A stop request also ends a POS login or transfer this thread is in.
  TStopTokenScope stopScope(ServiceControl().StopToken());
  bool doAction = true;
  NtServiceStart(doAction);
  ServiceWatchdog().Configure();
  NotifyServiceHost("READY=1");
  try {
    NtServiceExecute();
    // True only when the loop ended through a stop request.
    return true;
  } catch (const std::exception& e) {
    ReportToSystemLog(std::string("Service execution failed : \"") + e.what() + "\"");
  }
  // The execute handler ended while the service was still running: stop it
  // as for a normal stop.
  NotifyServiceHost("STOPPING=1");
  try {
    NtServiceStop(doAction);
  } catch (const std::exception& e) {
    ReportToSystemLog(std::string("Service stopping failed : \"") + e.what() + "\"");
  }
  return false;
}

int CourioSvcMain(const std::vector<std::string>& args) {
  TCommandLine cl;
  try {
    cl = ParseCommandLine(args);
    SetConsoleEndpoint(cl.httpPort, cl.httpBind);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CourioSvc: %s\n\n%s", e.what(), UsageText().c_str());
    // Exit status 2 covers both a bad command line and a failing console endpoint.
    return 2;
  }
  if (cl.command == TCommand::Help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  // A plain run outside the service manager is refused; 'debug' runs the service in the
  // foreground.
  if (cl.command == TCommand::Run && !MaybeStartedByServiceManager()) {
    std::fprintf(stderr, "CourioSvc: not started by the service manager; use 'debug' to run in the foreground\n\n%s",
                 UsageText().c_str());
    return 2;
  }
  // Set before status and call, so that they address the service of that home.
  if (!cl.home.empty()) SetHomeFolder(cl.home);
  // A client of the running service: it writes nothing to the service's log.
  if (cl.command == TCommand::Status) return RunStatusCommand(HomeFolder());
  if (cl.command == TCommand::Call) return RunActionCall(cl.commandValue, TCourioServiceActionServer::SocketPath());
  InitialiseUnits();
  LogInfo("-------------------------------------");
  LogInfo("--------- COURIO SERVICE ---------");
  LogInfo("-------------------------------------");

  int status = 0;
  switch (cl.command) {
    case TCommand::Run:
    case TCommand::Debug: {
      TsvcCourio service;
      // Debug runs in the foreground; Run runs under the service manager.
      status = RunHostedService(cl.command == TCommand::Debug, [&service] { return service.RunServiceThread(); });
      break;
    }
    case TCommand::Install:
    case TCommand::Uninstall:
    case TCommand::Reinstall:
    case TCommand::Start:
    case TCommand::Stop:
    case TCommand::Restart:
    case TCommand::Pause:
    case TCommand::Continue:
      status = ServiceCommand(cl);
      break;
    case TCommand::Call:
    case TCommand::Status:
    // Already answered above; listed so that every command has a case.
    case TCommand::Help: break;
  }

  LogInfo("Courio Service Ending");
  // Flushed while the units still exist; the log facility is closed only after they are gone.
  LogFacility::Instance().Flush(true);
  FinaliseUnits();
  LogFacility::Instance().Close();
  return status;
}

}  // namespace courio
