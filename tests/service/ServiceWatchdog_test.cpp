// The systemd watchdog: pings over $NOTIFY_SOCKET (a datagram socket of the
// test's own) only while every worker turns, and status lines for
// `systemctl status`; first with a real worker thread that gets stuck in a
// pass, then on the real service process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/status/StatusBoard.hpp"
#include "common/thread/PlinthThread.hpp"
#include "integration/IntegrationSupport.hpp"
#include "service/ServiceWatchdog.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// A bound datagram socket standing in for systemd's notification socket.
class TNotifySocket {
 public:
  TNotifySocket() : path_(dir_.File("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{0, 20 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TNotifySocket() { close(fd_); }
  const std::string& Path() const { return path_; }
  // Every message that has arrived so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

size_t CountOf(const std::vector<std::string>& messages, const std::string& what) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), what));
}

// A worker on a real thread that reports like a tracker and can be made to
// hang inside a pass until released (or stopped).
class THangingWorker {
 public:
  explicit THangingWorker(IStatusBoardPtr board) : board_(std::move(board)) {
    thread_.OnWork = [this](void*, TPlinthThread& t) {
      board_->Alive("Hanging");
      board_->PassStarted("Hanging");
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !hang_ || t.Terminated() || stopping_; });
      lock.unlock();
      board_->PassEnded("Hanging", "", TJson::object());
    };
    thread_.Start();
  }
  ~THangingWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.StopAndWait();
  }
  void Hang(bool hang) {
    {
      std::lock_guard lock(mutex_);
      hang_ = hang;
    }
    changed_.notify_all();
  }

 private:
  IStatusBoardPtr board_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hang_ = false;      // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  TPlinthTaskThread thread_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ServiceWatchdogTest, PingsStopWhileAWorkerIsStuckInAPassAndResumeWhenItTurnsAgain) {
  TNotifySocket notify;
  ScopedEnv env("NOTIFY_SOCKET", notify.Path());
  auto board = std::make_shared<TStatusBoard>();
  THangingWorker worker(board);
  TServiceWatchdog watchdog;
  watchdog.Configure(200ms, 400ms, board);  // a ping due every 100 ms

  auto turn = [&](std::chrono::milliseconds for_) {
    auto end = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < end) {
      watchdog.Tick("running, 0 events pending");
      std::this_thread::sleep_for(20ms);
    }
    return notify.Drain();
  };
  auto healthy = turn(600ms);
  EXPECT_GE(CountOf(healthy, "WATCHDOG=1"), 4u);
  EXPECT_LE(CountOf(healthy, "WATCHDOG=1"), 7u) << "twice per interval, not at every turn";
  EXPECT_EQ(CountOf(healthy, "STATUS=running, 0 events pending"), 1u) << "a status line only when it changes";

  worker.Hang(true);
  turn(450ms);  // within the limit a slow pass still counts as turning
  auto stuck = turn(800ms);
  EXPECT_EQ(CountOf(stuck, "WATCHDOG=1"), 0u) << "no pings while the worker is stuck";
  EXPECT_EQ(CountOf(stuck, "STATUS=stuck: Hanging made no progress for more than 400 ms"), 1u);

  worker.Hang(false);
  auto again = turn(500ms);
  EXPECT_GE(CountOf(again, "WATCHDOG=1"), 2u);
  EXPECT_EQ(CountOf(again, "STATUS=running, 0 events pending"), 1u);
}

TEST(ServiceWatchdogTest, WithoutAWatchdogIntervalOnlyStatusLinesAreSent) {
  TNotifySocket notify;
  ScopedEnv env("NOTIFY_SOCKET", notify.Path());
  TServiceWatchdog watchdog;
  watchdog.Configure(0us, 400ms, std::make_shared<TStatusBoard>());
  for (int i = 0; i < 5; ++i) watchdog.Tick("waiting for the POS");
  EXPECT_EQ(notify.Drain(), std::vector<std::string>{"STATUS=waiting for the POS"});
}

TEST(ServiceWatchdogTest, TheServiceProcessSaysReadyPingsAndTellsHowManyEventsArePending) {
  TNotifySocket notify;
  test::TServiceOnStandIns env;
  env.Cloud().SetFailure({{"mode", "down"}});
  env.StartService(0, {"NOTIFY_SOCKET=" + notify.Path(), "WATCHDOG_USEC=400000"});
  std::vector<std::string> seen;
  auto saw = [&](const std::string& what) {
    for (const auto& m : notify.Drain()) seen.push_back(m);
    return CountOf(seen, what) > 0;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return saw("READY=1"); }, 20s)) << env.Log();
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last Invoice : ") != std::string::npos; }, 30s));
  possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return saw("STATUS=running, 1 event pending"); }, 40s))
      << testing::PrintToString(seen) << env.Log();
  size_t before = CountOf(seen, "WATCHDOG=1");
  std::this_thread::sleep_for(1s);
  saw("");
  EXPECT_GE(CountOf(seen, "WATCHDOG=1") - before, 3u) << "about every 200 ms";
  EXPECT_EQ(env.StopService(), 0);
  saw("");
  EXPECT_EQ(CountOf(seen, "STOPPING=1"), 1u);
}

}  // namespace
}  // namespace courio
