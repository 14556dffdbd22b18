/*
 * Hosts the service on POSIX. It blocks the control signals, starts the service thread, and turns
 * each signal it receives into a ServiceControl request until that thread ends. The ended thread
 * wakes the main thread with a real-time signal. Install, uninstall and control commands go to the
 * systemd unit helpers. The remaining functions forward to systemd notification, syslog and the
 * switch to the store's owner.
 */
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/log/LogFacility.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/util/Process.hpp"
#include "console/ConsoleFiles.hpp"
#include "service/CommandLine.hpp"
#include "service/ServiceControl.hpp"
#include "service/ServiceHost.hpp"
#include "service/SystemdUnit.hpp"

namespace courio {
namespace {

// What the service thread sends the main thread when it has ended.
int ServiceThreadEnded() { return SIGRTMIN; }

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  // ServiceThreadEnded is in the set so sigtimedwait receives it like the control signals instead
  // of it being delivered to a handler.
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, ServiceThreadEnded()}) sigaddset(&set, s);
  return set;
}

int Install(const TCommandLine& cl) {
  int status = InstallConsoleFiles(ExecutableFolder(), HomeFolder());
  // The unit is written only after the console files installed.
  if (status == 0) status = InstallUnit(ResolveUnitTarget(cl.systemdDir), ExecutablePath(), HomeFolder());
  return status;
}

}  // namespace

// Under systemd and in the foreground alike, control requests arrive as
// signals: the calling (main) thread turns them into requests while the
// service thread runs the handlers.
int RunHostedService(bool /*debug*/, const std::function<bool()>& serviceThread) {
  sigset_t set = ControlSignals();
  // Because the mask is set before the thread exists, no control signal is delivered to the
  // service thread; all stay pending for the sigtimedwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread made from here on
  // Reset before the thread starts, so a stop left from an earlier run in this process does not
  // end this one at once.
  ServiceControl().Reset();

  std::atomic<bool> finished{false};
  bool ok = true;
  const pthread_t mainThread = pthread_self();
  std::thread thread([&] {
    ok = serviceThread();
    finished = true;
    // finished is set before the signal, so the wake-up always finds it true and the loop ends.
    pthread_kill(mainThread, ServiceThreadEnded());
  });

  // The thread's end wakes the wait at once; the time-out only bounds a
  // wake-up that went missing.
  timespec wait{5, 0};
  while (!finished) {
    // Returns -1 on time-out or interruption; that matches no branch, and the loop only checks
    // finished again. SIGHUP is treated as a stop, like SIGINT and SIGTERM.
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) ServiceControl().Post(TControlRequest::Stop);
    if (sig == SIGUSR1) ServiceControl().Post(TControlRequest::Pause);
    if (sig == SIGUSR2) ServiceControl().Post(TControlRequest::Continue);
  }
  thread.join();
  return ok ? 0 : 1;
}

int ServiceCommand(const TCommandLine& cl) {
  switch (cl.command) {
    case TCommand::Install: return Install(cl);
    case TCommand::Uninstall: return UninstallUnit(ResolveUnitTarget(cl.systemdDir));
    case TCommand::Reinstall: {
      int status = UninstallUnit(ResolveUnitTarget(cl.systemdDir));
      return status == 0 ? Install(cl) : status;
    }
    case TCommand::Start: return ControlService("start");
    case TCommand::Stop: return ControlService("stop");
    case TCommand::Restart: return ControlService("restart");
    case TCommand::Pause: return ControlService("pause");
    case TCommand::Continue: return ControlService("continue");
    // Command words other than the service commands give status 2.
    default: return 2;
  }
}

void NotifyServiceHost(const std::string& state) { NotifyServiceManager(state); }

bool MaybeStartedByServiceManager() { return StartedByServiceManager(); }

void ReportToSystemLog(const std::string& line) {
  openlog(kServiceName, LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", line.c_str());
  closelog();
  Log(TLogLevel::Error, line);
}

const TServiceHostUsage& ServiceHostUsage() {
  static const TServiceHostUsage usage{
      "  (none)      run as the service (as started by systemd)\n"
      "  debug       run in the foreground until Ctrl-C (SIGINT) or SIGTERM\n"
      "  install     write the systemd unit CourioService.service and enable it\n"
      "  uninstall   disable and remove the systemd unit\n"
      "  reinstall   uninstall, then install\n"
      "  start | stop | restart | pause | continue\n"
      "              control the installed service through systemctl\n",
      "the socket CourioSvc.sock in the home folder",
      "  --systemd-dir DIR  where install/uninstall put the unit (default: $COURIO_SYSTEMD_DIR,\n"
      "                     else /etc/systemd/system)\n"};
  return usage;
}

bool ActAsOwnerOf(const std::string& file) {
  struct stat st {};
  // Nothing changes unless the process runs as root and the file exists and is not owned by root.
  // The group is set before the user because, once setuid has given up root, the group can no
  // longer be changed.
  if (geteuid() != 0 || ::stat(file.c_str(), &st) != 0 || st.st_uid == 0) return true;
  return setgid(st.st_gid) == 0 && setuid(st.st_uid) == 0;
}

}  // namespace courio
