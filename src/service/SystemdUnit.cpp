/*
 * Installs, removes and drives the service's systemd unit, and speaks systemd's notification
 * protocol from inside the running service. ResolveUnitTarget picks the unit folder. InstallUnit
 * looks up the home folder's owner and writes UnitText there. For the machine's own folder, and
 * only while systemd is running, it then reloads and enables the unit through Systemctl, which
 * forks, execs systemctl and waits for it. UninstallUnit disables and stops the service before it
 * deletes the file, then reloads. NotifyServiceManager and StartedByServiceManager depend only on
 * the environment systemd gives the process.
 */
#include "service/SystemdUnit.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace courio {
namespace {

// ResolveUnitTarget compares against this exact string, so only this spelling counts as the
// machine's own folder.
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

// With the default target this gives /etc/systemd/system/ followed by kServiceName and ".service".
std::string UnitFile(const TUnitTarget& target) {
  return (fs::path(target.directory) / (std::string(kServiceName) + ".service")).string();
}

// Runs systemctl with the arguments; returns its exit status (127 if missing).
int Systemctl(const std::vector<std::string>& args) {
  // execvp needs mutable char pointers ending in nullptr. They point into `prog` and `copy`, so
  // both must live until the exec.
  std::vector<char*> argv;
  std::string prog = "systemctl";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  // A failed fork is reported the same way as a missing program.
  if (pid < 0) return 127;
  if (pid == 0) {
    execvp("systemctl", argv.data());
    // _exit rather than exit, so a child whose exec failed runs none of the parent's atexit
    // handlers or stream flushes.
    _exit(127);
  }
  int status = 0;
  // Retries when a signal interrupts the wait, so the status read belongs to the child.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as failure 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// This directory exists only while systemd is the running init. Without it, systemctl is never
// called.
bool SystemdRunning() { return fs::exists("/run/systemd/system"); }

// Quotes a path for ExecStart when it holds blanks.
std::string UnitQuote(const std::string& s) {
  // Plain paths come back unchanged. /opt/my app becomes "/opt/my app" in double quotes, and any
  // quote or backslash inside gets a backslash in front.
  if (s.find_first_of(" \t\"\\") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

TUnitTarget ResolveUnitTarget(const std::string& optionDir) {
  // An explicit folder wins. It counts as the system folder only when spelled exactly like the
  // default, so /etc/systemd/system/ with a trailing slash writes the file but never calls
  // systemctl.
  if (!optionDir.empty()) return {optionDir, optionDir == kDefaultUnitDir};
  const char* env = std::getenv("COURIO_SYSTEMD_DIR");
  if (env && *env) return {env, std::string(env) == kDefaultUnitDir};
  return {kDefaultUnitDir, true};
}

// True when `path` is `folder` or inside it.
bool Under(const std::string& path, const std::string& folder) {
  // The added slash keeps /home2 from matching /home.
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

std::string UnitText(const std::string& executable, const std::string& home, const std::string& user,
                     const std::string& group) {
  const std::string& dir = home;
  bool inHomes = false, inTmp = false;
  // Both the home folder and the executable are checked, since ProtectHome and PrivateTmp below
  // could hide either one from the service.
  for (const char* folder : {"/home", "/root", "/run/user"})
    inHomes = inHomes || Under(dir, folder) || Under(executable, folder);
  for (const char* folder : {"/tmp", "/var/tmp"}) inTmp = inTmp || Under(dir, folder) || Under(executable, folder);
  std::string text =
      "[Unit]\n"
      "Description=" + std::string(kServiceDescription) + "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n";
  // Without a User= line the unit runs as root. An empty group falls back to the user's name.
  if (!user.empty()) text += "User=" + user + "\nGroup=" + (group.empty() ? user : group) + "\n";
  // ProtectHome=yes hides /home, /root and /run/user completely. read-only is chosen when the home
  // folder or executable lives there, and ReadWritePaths still lets the home folder be written.
  text +=
      "ExecStart=" + UnitQuote(executable) + " --home " + UnitQuote(dir) + "\n"
      "WorkingDirectory=" + UnitQuote(dir) + "\n"
      "KillMode=mixed\n"
      "UMask=0077\n"
      "TimeoutStartSec=30\n"
      "TimeoutStopSec=60\n"
      "WatchdogSec=" + std::to_string(kWatchdogSeconds) + "\n"
      "Restart=on-failure\n"
      "# The admin console keeps at most a quarter of these for its connections.\n"
      "LimitNOFILE=4096\n"
      "# The service writes only its home folder; it reaches the POS and the cloud\n"
      "# over the network, ODBC drivers and their settings under /usr and /etc.\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=" + UnitQuote(dir) + "\n"
      "ProtectHome=" + std::string(inHomes ? "read-only" : "yes") + "\n";
  // A private /tmp would hide a home folder or executable kept there, so it is set only when
  // neither is.
  if (!inTmp) text += "PrivateTmp=yes\n";
  text +=
      "PrivateDevices=yes\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "RemoveIPC=yes\n"
      "KeyringMode=private\n"
      "PrivateMounts=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "# A call outside the list fails rather than killing the service.\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

int InstallUnit(const TUnitTarget& target, const std::string& executable, const std::string& home) {
  std::error_code ec;
  // Errors are ignored here. A folder that could not be made shows up as the write failure below.
  fs::create_directories(target.directory, ec);
  std::string file = UnitFile(target);
  // The service runs as the home folder's owner; a folder root owns makes a
  // service that runs as root (in the same sandbox).
  std::string user, groupName;
  struct stat st {};
  // A failed stat, a root-owned folder or an owner with no passwd entry all leave `user` empty, so
  // the unit runs as root.
  if (::stat(home.c_str(), &st) == 0 && st.st_uid != 0) {
    if (const passwd* pw = ::getpwuid(st.st_uid)) user = pw->pw_name;
    if (const struct group* gr = ::getgrgid(st.st_gid)) groupName = gr->gr_name;
  }
  {
    // The inner scope closes the file before daemon-reload reads it.
    std::ofstream out(file, std::ios::trunc);
    out << UnitText(executable, home, user, groupName);
    if (!out) {
      std::fprintf(stderr, "Could not write %s\n", file.c_str());
      return 1;
    }
  }
  std::printf("Installed %s\n", file.c_str());
  if (user.empty())
    std::printf("It runs as root: make the home folder %s owned by a user of its own (chown -R) and install\n"
                "again to run it as that user\n",
                home.c_str());
  else
    std::printf("It runs as %s, the owner of %s\n", user.c_str(), home.c_str());
  // Only the machine's own folder is announced to systemd. A unit written anywhere else is just a
  // file.
  if (target.systemDirectory && SystemdRunning()) {
    // enable only makes the service start at boot. It does not start it now.
    if (Systemctl({"daemon-reload"}) != 0 || Systemctl({"enable", kServiceName}) != 0) {
      std::fprintf(stderr, "systemctl could not enable %s\n", kServiceName);
      return 1;
    }
    std::printf("Enabled %s (starts automatically)\n", kServiceName);
  }
  return 0;
}

int UninstallUnit(const TUnitTarget& target) {
  std::string file = UnitFile(target);
  // Disables and stops first, while the unit file still exists. The result is ignored, so a unit
  // that was never enabled still gets removed.
  if (target.systemDirectory && SystemdRunning()) Systemctl({"disable", "--now", kServiceName});
  std::error_code ec;
  // remove returns false with no error code when the file is absent. That case is reported as "not
  // installed" with status 0.
  if (!fs::remove(file, ec)) {
    if (ec) {
      std::fprintf(stderr, "Could not remove %s: %s\n", file.c_str(), ec.message().c_str());
      return 1;
    }
    std::printf("%s was not installed\n", kServiceName);
    return 0;
  }
  if (target.systemDirectory && SystemdRunning()) Systemctl({"daemon-reload"});
  std::printf("Removed %s\n", file.c_str());
  return 0;
}

int ControlService(const std::string& word) {
  // pause and continue send SIGUSR1 and SIGUSR2 to the main process only. Any other word, such as
  // start or restart, goes to systemctl as its verb.
  if (word == "pause") return Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR1", kServiceName});
  if (word == "continue") return Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR2", kServiceName});
  return Systemctl({word, kServiceName});
}

void NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // Outside systemd there is no socket, and the call does nothing.
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  // A path too long for sun_path is dropped without a message.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  // systemd gives an abstract socket name with a leading @. The kernel expects a leading zero byte
  // in its place.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

bool StartedByServiceManager() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  // Either variable being non-empty is enough.
  return (notify && *notify) || (invocation && *invocation);
}

}  // namespace courio
