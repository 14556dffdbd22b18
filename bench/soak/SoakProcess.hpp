#pragma once
// A child process of the soak: started with its output in a file, ended by
// a signal, its stop timed, and its peak RSS and CPU time read from /proc.
// A child never outlives the soak (PR_SET_PDEATHSIG).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace courio::soak {

class TSoakProcess {
 public:
  TSoakProcess() = default;
  ~TSoakProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TSoakProcess(const TSoakProcess&) = delete;
  TSoakProcess& operator=(const TSoakProcess&) = delete;

  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output) {
    if (pid_ > 0) throw std::logic_error("already running: " + argv[0]);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = status;
      return false;
    }
    return true;
  }

  // Sends `sig` and waits up to `limit` for the exit; the seconds it took,
  // or a negative value when it had to be killed after the limit.
  double StopWith(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return 0;
    Sample();
    auto start = std::chrono::steady_clock::now();
    if (sig != 0) kill(pid_, sig);
    while (std::chrono::steady_clock::now() - start < limit) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = status;
        EndLife();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &exitStatus_, 0);
    pid_ = -1;
    EndLife();
    return -1;
  }

  // Waits up to `limit` for the process to end by itself (as StopWith).
  double Wait(std::chrono::milliseconds limit) { return StopWith(0, limit); }

  // Reads the peak RSS and CPU time of the running process (kept as the
  // last sample of this life; the totals add every life).
  void Sample() {
    if (pid_ <= 0) return;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peakRssKb_ = std::max(peakRssKb_, std::stol(line.substr(6)));
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
      if (i == 15) break;
    }
    lifeCpu_ = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  pid_t Pid() const { return pid_; }
  int ExitStatus() const { return exitStatus_; }
  long PeakRssKb() const { return peakRssKb_; }
  double CpuSeconds() const { return cpuSeconds_ + lifeCpu_; }

 private:
  // A life ended: its CPU time joins the total.
  void EndLife() {
    cpuSeconds_ += lifeCpu_;
    lifeCpu_ = 0;
  }

  pid_t pid_ = -1;
  int exitStatus_ = 0;
  long peakRssKb_ = 0;
  double lifeCpu_ = 0;
  double cpuSeconds_ = 0;
};

}  // namespace courio::soak
