/*
 * Reads each process fact directly from the system (/proc/self/exe, gethostname, the effective
 * user's passwd entry, uname, environ) and returns the fallback text on failure. The private-file
 * pair works on file modes: creation is exclusive and forced to 0600, and narrowing strips the
 * group and other bits.
 */
#include "common/util/Process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace courio {

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("CourioSvc") : p.string();
}

std::string HostName() {
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back, so even a truncated name ends in NUL.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::string UserName() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "?";
}

std::string OsDescription() {
  utsname u{};
  uname(&u);
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

long long ProcessId() { return static_cast<long long>(getpid()); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

bool CreatePrivateFile(const std::string& path) {
  // O_EXCL makes the call fail when the path already exists, so an existing file is never reused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // whatever the umask
  ::close(fd);
  return true;
}

void MakeFilePrivate(const std::string& path) {
  struct stat st {};
  // For example, an own regular file with mode 0644 becomes 0600. Files of another owner,
  // non-regular files and files with no group or other bits are left alone.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace courio
