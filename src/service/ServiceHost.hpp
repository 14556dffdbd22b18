#pragma once
// The platform's service manager behind one interface, chosen by the build:
// systemd on POSIX (ServiceHostPosix.cpp, with the unit of SystemdUnit.hpp),
// the service control manager on Windows (ServiceHostWin.cpp). The service
// module (CourioSvcMain.hpp) never sees which one runs: control requests
// (stop, pause, continue; a system shutdown is a stop) reach it through
// ServiceControl(), and it tells its state with NotifyServiceHost.
//
// Thread-safety: RunHostedService and ServiceCommand from the main thread;
// NotifyServiceHost from the service thread.

#include <functional>
#include <string>

namespace courio {

struct TCommandLine;

// Runs the service until it ends: as the service manager's service (`debug`
// false) or in the foreground until Ctrl-C (`debug` true). `serviceThread`
// runs the start, execute and stop handlers on the service thread and returns
// false when execution failed. Returns the process exit status.
int RunHostedService(bool debug, const std::function<bool()>& serviceThread);

// install, uninstall, reinstall, start, stop, restart, pause and continue.
// Prints what it did; returns the process exit status.
int ServiceCommand(const TCommandLine& commandLine);

// Tells the service manager what the service does: "READY=1" (running),
// "STOPPING=1", "STATUS=<text>", "WATCHDOG=1". Ignored outside the manager.
void NotifyServiceHost(const std::string& state);

// False when the process was certainly not started by the service manager
// (POSIX: systemd's variables are absent). Windows cannot tell before it asks
// the service control manager, so it answers true and RunHostedService finds
// out.
bool MaybeStartedByServiceManager();

// Writes an error line to the system's own log (syslog or the Windows event
// log) and to the service's log.
void ReportToSystemLog(const std::string& line);

// The platform's lines of the usage text.
struct TServiceHostUsage {
  std::string words;     // (none), debug, install ... continue
  std::string endpoint;  // where `call` and `status` reach the service
  std::string options;   // options of the install words
};
const TServiceHostUsage& ServiceHostUsage();

// `status` run by the superuser reads the store as its owner (POSIX: SQLite
// may create files beside it). True when the process may go on.
bool ActAsOwnerOf(const std::string& file);

}  // namespace courio
