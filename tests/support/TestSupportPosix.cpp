// The POSIX side of the test helpers: folders made with mkdtemp, child
// processes with fork/exec, ports, time zones through TZ.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace courio::test {

// mkdtemp replaces the XXXXXX in place and creates the folder with owner-only rights; the trailing
// "/" lets callers append file names directly.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "courio-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added first so that a folder a test made unwritable can still be emptied;
  // errors are collected in ec so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::string out = outDir_.Path() + "output.txt";
  // The parent's pid is read before fork so the child can tell whether the parent died before
  // prctl took effect; in that case it exits with 127.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child goes when the test process goes, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // stdout and stderr share one file, and stdin reads /dev/null so the child never waits for
    // input.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    sigset_t none;
    sigemptyset(&none);
    // A forked child inherits the parent's signal mask and exec keeps it, so the mask is cleared
    // to let test signals reach the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // putenv keeps the pointer it is given, so the strdup copies must stay alive until exec.
    for (const auto& kv : extraEnv) putenv(strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(strdup(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; if exec fails, _exit ends the child
    // without running the parent's exit handlers.
    execv(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    // Reaping after the kill leaves no zombie behind.
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Follows the shell convention: an exit code as is, or 128 plus the signal, so a SIGKILL
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool ChildProcess::Running() { return Wait(std::chrono::milliseconds(0)) == -1; }

std::string ChildProcess::Output() const { return ReadFile(outDir_.Path() + "output.txt"); }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel pick a free port, and getsockname reports which one; once the socket
  // closes, the port is only known to be free at that moment.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

TFixedZone::TFixedZone(const char* tz) {
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  if (const char* old = std::getenv("TZ")) {
    hadZone_ = true;
    oldZone_ = old;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// tzset makes the C time functions reread TZ after it is restored or removed.
TFixedZone::~TFixedZone() {
  if (hadZone_)
    ::setenv("TZ", oldZone_.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace courio::test
