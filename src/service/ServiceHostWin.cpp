/*
 * Hosts the service under the Windows service control manager or, for debug, as a console process,
 * and implements the install, uninstall and control commands against that manager. In service
 * mode, RunHostedService hands the service thread to the dispatcher. The dispatcher's ServiceMain
 * registers ControlHandler, reports states through SetState and runs that thread. ControlHandler
 * posts ServiceControl requests and reports paused, running or stop pending. gStatus and
 * gStatusHandle are shared between the dispatcher's calls and NotifyServiceHost on the service
 * thread, so each change goes through gStatusMutex.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/log/LogFacility.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/util/Process.hpp"
#include "common/util/WinText.hpp"
#include "console/ConsoleFiles.hpp"
#include "service/CommandLine.hpp"
#include "service/ServiceControl.hpp"
#include "service/ServiceHost.hpp"

namespace courio {
namespace {

// The service definition the service control manager keeps.
constexpr const wchar_t* kName = L"CourioService";
constexpr const wchar_t* kDisplayName = L"CourioService";
constexpr const wchar_t* kDescription = L"Courio Plinth Integration";
constexpr DWORD kWaitHintMs = 3000;
// Bounds every poll loop of the commands: waiting for a state, waiting for a removed registration
// to go, and retrying install.
constexpr std::chrono::seconds kControlWait{30};

// The running service's state as last reported (guarded by gStatusMutex).
std::mutex gStatusMutex;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};

// Held globally because the dispatcher calls ServiceMain without any context that could carry it.
std::function<bool()> gServiceThread;  // set before the dispatcher runs
// ServiceMain's result, read by RunHostedService after the dispatcher returns.
std::atomic<bool> gServiceOk{true};

void SetState(DWORD state, DWORD exitCode = NO_ERROR) {
  std::lock_guard lock(gStatusMutex);
  // Without a registered handle (debug mode, or a failed registration) states are dropped, so
  // NotifyServiceHost does nothing there.
  if (!gStatusHandle) return;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gStatus.dwCurrentState = state;
  // While a state is pending or stopped, no controls are accepted, so the manager sends no stop or
  // pause in the middle of a start or stop.
  gStatus.dwControlsAccepted =
      pending || state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  gStatus.dwWin32ExitCode = exitCode;
  gStatus.dwWaitHint = pending ? kWaitHintMs : 0;
  // The checkpoint rises with each pending report and drops to 0 otherwise. For example, start
  // pending gives 1 and running gives 0; a stop control then gives 1, and the service's own
  // STOPPING=1 gives 2.
  gStatus.dwCheckPoint = pending ? gStatus.dwCheckPoint + 1 : 0;
  SetServiceStatus(gStatusHandle, &gStatus);
}

// Control requests arrive on the dispatcher's (main) thread and go to the
// service thread's queue; a system shutdown runs the normal stop.
DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Stop pending is reported before the request is posted, so the manager sees the stop taken
      // at once, however long the service thread needs.
      SetState(SERVICE_STOP_PENDING);
      ServiceControl().Post(TControlRequest::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      ServiceControl().Post(TControlRequest::Pause);
      // Paused is reported without waiting for the service thread to act on the queued request.
      SetState(SERVICE_PAUSED);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      ServiceControl().Post(TControlRequest::Continue);
      SetState(SERVICE_RUNNING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  {
    std::lock_guard lock(gStatusMutex);
    // The handle is written under gStatusMutex, the same lock every SetState takes to read it.
    gStatusHandle = RegisterServiceCtrlHandlerExW(kName, ControlHandler, nullptr);
  }
  if (!gStatusHandle) {
    // With no handle, the service thread never runs and RunHostedService returns 1.
    gServiceOk = false;
    return;
  }
  SetState(SERVICE_START_PENDING);
  // Runs the whole service on the thread that called ServiceMain. Stopped is reported only after
  // it returns, with a service-specific error when it failed.
  gServiceOk = gServiceThread();
  SetState(SERVICE_STOPPED, gServiceOk ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

// Debug in a console: Ctrl-C, Ctrl-Break, closing the window, logging off and
// shutting down all stop the service; the handler waits for the stop (the
// process ends when a close handler returns).
std::atomic<bool> gConsoleServiceDone{false};
// Posts a stop for every console event. For close, logoff and shutdown it polls
// gConsoleServiceDone up to 100 times, 50 ms apart, so it waits about 5 s at most.
BOOL WINAPI ConsoleHandler(DWORD event) {
  ServiceControl().Post(TControlRequest::Stop);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    for (int i = 0; i < 100 && !gConsoleServiceDone; ++i) Sleep(50);
  // TRUE marks the event handled, so Ctrl-C does not end the process before the service stops.
  return TRUE;
}

// Owns one manager or service handle and closes it on destruction. Copying is deleted so the
// handle is closed once, and release hands ownership to the caller.
class TScHandle {
 public:
  explicit TScHandle(SC_HANDLE h) : h_(h) {}
  ~TScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  TScHandle(const TScHandle&) = delete;
  TScHandle& operator=(const TScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  SC_HANDLE release() {
    SC_HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

int Fail(const std::string& what) {
  // Reads GetLastError, so a caller must call Fail right after the failing call.
  std::fprintf(stderr, "%s: %s\n", what.c_str(), SystemMessage(GetLastError()).c_str());
  return 1;
}

DWORD CurrentState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  // 0 when the query fails. No service state has that value, so WaitForState keeps polling on it.
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Waits until the service leaves `pendingState` (or reaches `wanted`).
bool WaitForState(SC_HANDLE service, DWORD wanted) {
  // Polls every 50 ms until kControlWait runs out. A service that stops while another state is
  // wanted fails at once, since it will not get there by itself.
  auto end = std::chrono::steady_clock::now() + kControlWait;
  while (std::chrono::steady_clock::now() < end) {
    DWORD state = CurrentState(service);
    if (state == wanted) return true;
    if (state == SERVICE_STOPPED && wanted != SERVICE_STOPPED) return false;
    Sleep(50);
  }
  return false;
}

TScHandle OpenManager(DWORD access) { return TScHandle(OpenSCManagerW(nullptr, nullptr, access)); }

// The command line the manager starts: the executable, the home folder when
// it is not the executable's own, and the console's port and address when
// install was given them.
std::wstring ServiceCommandLine(const TCommandLine& cl) {
  // The path is quoted so a folder name with spaces is not split.
  std::wstring line = L"\"" + Widen(ExecutablePath()) + L"\"";
  if (HomeFolder() != ExecutableFolder()) {
    std::string home = HomeFolder();
    // The trailing separator is dropped because a backslash before the closing quote would escape
    // that quote. The size check keeps a lone separator.
    if (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    line += L" --home \"" + Widen(home) + L"\"";
  }
  if (!cl.httpPort.empty()) line += L" --http-port " + Widen(cl.httpPort);
  if (!cl.httpBind.empty()) line += L" --http-bind " + Widen(cl.httpBind);
  return line;
}

int Install(const TCommandLine& cl) {
  int status = InstallConsoleFiles(ExecutableFolder(), HomeFolder());
  if (status != 0) return status;
  TScHandle manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return Fail("Cannot open the service control manager");
  std::wstring command = ServiceCommandLine(cl);
  // An existing registration is updated in place. One just removed may
  // linger until the manager lets go of it (it then exists by name but cannot
  // be opened): install waits for it to go.
  SC_HANDLE created = nullptr;
  bool updated = false;
  auto end = std::chrono::steady_clock::now() + kControlWait;
  // On each failure, an existing registration is updated and the loop left. A lingering one is
  // retried every 200 ms until kControlWait. Any other error is reported.
  while (!(created = CreateServiceW(manager.get(), kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr))) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_EXISTS) {
      created = OpenServiceW(manager.get(), kName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS);
      if (created) {
        if (!ChangeServiceConfigW(created, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, kDisplayName)) {
          CloseServiceHandle(created);
          return Fail("Cannot update CourioService");
        }
        updated = true;
        break;
      }
    }
    // When the name exists but the open failed with does-not-exist, the registration is one
    // awaiting deletion. GetLastError here still holds the open's error.
    bool lingering = err == ERROR_SERVICE_MARKED_FOR_DELETE ||
                     (err == ERROR_SERVICE_EXISTS && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST);
    if (!lingering || std::chrono::steady_clock::now() >= end) {
      // Puts the create error back so Fail reports it rather than the open error.
      SetLastError(err);
      return Fail("Cannot install CourioService");
    }
    Sleep(200);
  }
  TScHandle service(created);
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  std::printf("%s CourioService (starts automatically): %s\n", updated ? "Updated" : "Installed",
              Narrow(command).c_str());
  return 0;
}

int Uninstall() {
  TScHandle manager = OpenManager(SC_MANAGER_CONNECT);
  if (!manager) return Fail("Cannot open the service control manager");
  TScHandle service(OpenServiceW(manager.get(), kName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return Fail("Cannot open CourioService");
    std::printf("CourioService was not installed\n");
    return 0;
  }
  SERVICE_STATUS status{};
  // A service not already stopped is sent stop and waited for. If the control fails, deletion goes
  // ahead anyway.
  if (CurrentState(service.get()) != SERVICE_STOPPED && ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
    WaitForState(service.get(), SERVICE_STOPPED);
  if (!DeleteService(service.get())) return Fail("Cannot remove CourioService");
  // The manager removes a service once the last handle to it is closed; a
  // new registration under the same name must wait until then.
  CloseServiceHandle(service.release());
  auto end = std::chrono::steady_clock::now() + kControlWait;
  while (true) {
    TScHandle again(OpenServiceW(manager.get(), kName, SERVICE_QUERY_STATUS));
    // A successful open or any other error means the registration is still there; the loop retries
    // every 100 ms until kControlWait.
    if (!again && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) break;
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "CourioService is marked for removal; close the Services console and try again\n");
      return 1;
    }
    Sleep(100);
  }
  std::printf("Removed CourioService\n");
  return 0;
}

int Control(TCommand command) {
  TScHandle manager = OpenManager(SC_MANAGER_CONNECT);
  if (!manager) return Fail("Cannot open the service control manager");
  TScHandle service(OpenServiceW(manager.get(), kName,
                                 SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
  if (!service) return Fail("Cannot open CourioService");
  SERVICE_STATUS status{};
  auto stop = [&] {
    if (CurrentState(service.get()) == SERVICE_STOPPED) return true;
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return false;
    return WaitForState(service.get(), SERVICE_STOPPED);
  };
  auto start = [&] {
    if (!StartServiceW(service.get(), 0, nullptr)) return false;
    return WaitForState(service.get(), SERVICE_RUNNING);
  };
  switch (command) {
    case TCommand::Start: return start() ? 0 : Fail("Cannot start CourioService");
    case TCommand::Stop: return stop() ? 0 : Fail("Cannot stop CourioService");
    case TCommand::Restart: return stop() && start() ? 0 : Fail("Cannot restart CourioService");
    case TCommand::Pause:
      // Pause and continue succeed once the control is accepted, without waiting for the new
      // state.
      return ControlService(service.get(), SERVICE_CONTROL_PAUSE, &status) ? 0 : Fail("Cannot pause CourioService");
    case TCommand::Continue:
      return ControlService(service.get(), SERVICE_CONTROL_CONTINUE, &status) ? 0
                                                                              : Fail("Cannot continue CourioService");
    default: return 2;
  }
}

}  // namespace

int RunHostedService(bool debug, const std::function<bool()>& serviceThread) {
  // Clears requests and a fired stop source from an earlier run before any handler can post.
  ServiceControl().Reset();
  if (debug) {
    gConsoleServiceDone = false;
    // Installed before the thread starts, so an early Ctrl-C already posts a stop.
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    bool ok = true;
    std::thread thread([&] { ok = serviceThread(); });
    thread.join();
    // Set only after join, so a close handler waits until the service thread has finished.
    gConsoleServiceDone = true;
    return ok ? 0 : 1;
  }
  gServiceThread = serviceThread;
  gServiceOk = true;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It returns at once with an error when the process was
  // not started by the manager.
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "CourioSvc: not started by the service control manager; use 'debug' to run in a console\n");
      // 2 tells a console start without the manager apart from a failed service run, which gives
      // 1.
      return 2;
    }
    return Fail("The service control manager refused the service");
  }
  return gServiceOk ? 0 : 1;
}

int ServiceCommand(const TCommandLine& cl) {
  switch (cl.command) {
    case TCommand::Install: return Install(cl);
    case TCommand::Uninstall: return Uninstall();
    case TCommand::Reinstall: {
      int status = Uninstall();
      return status == 0 ? Install(cl) : status;
    }
    default: return Control(cl.command);
  }
}

void NotifyServiceHost(const std::string& state) {
  // Only running and stop pending have manager states; STATUS= and WATCHDOG=1 are dropped.
  if (state == "READY=1") SetState(SERVICE_RUNNING);
  if (state == "STOPPING=1") SetState(SERVICE_STOP_PENDING);
}

bool MaybeStartedByServiceManager() { return true; }

void ReportToSystemLog(const std::string& line) {
  if (HANDLE source = RegisterEventSourceW(nullptr, kName)) {
    std::wstring text = Widen(line);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
  Log(TLogLevel::Error, line);
}

const TServiceHostUsage& ServiceHostUsage() {
  static const TServiceHostUsage usage{
      "  (none)      run as the service (as started by the service control manager)\n"
      "  debug       run in this console until Ctrl-C or Ctrl-Break\n"
      "  install     register the service CourioService (starts automatically), or update\n"
      "              its registration; the options --home, --http-port and --http-bind\n"
      "              given are kept for it\n"
      "  uninstall   stop and remove the service\n"
      "  reinstall   uninstall, then install\n"
      "  start | stop | restart | pause | continue\n"
      "              control the installed service through the service control manager\n",
      "the named pipe \\\\.\\pipe\\mORMot_CourioSvc",
      ""};
  return usage;
}

bool ActAsOwnerOf(const std::string& /*file*/) { return true; }

}  // namespace courio
