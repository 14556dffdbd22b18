// The clock seam: the service's wall clock (with the test seams of a test
// process and of a running one) and its monotonic clock. Declared in
// DateTime.hpp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "common/util/DateTime.hpp"

namespace courio {
namespace {

std::mutex gClockMutex;
std::function<TDateTime()> gClock;     // guarded by gClockMutex
std::function<TMonoTime()> gMonoClock;  // guarded by gClockMutex

// The shift of a running process's wall clock, from $COURIO_TEST_CLOCK_FILE.
class TClockShift {
 public:
  TClockShift() {
    const char* file = std::getenv("COURIO_TEST_CLOCK_FILE");
    if (file != nullptr) path_ = file;
  }
  // The shift in days (0 without a file).
  TDateTime Days() {
    if (path_.empty()) return 0;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextRead_) {
      nextRead_ = now + std::chrono::milliseconds(100);
      std::ifstream in(path_);
      double seconds = 0;
      days_ = in >> seconds && std::isfinite(seconds) ? seconds / 86400 : 0;
    }
    return days_;
  }

 private:
  std::string path_;  // set once, at construction
  std::mutex mutex_;
  std::chrono::steady_clock::time_point nextRead_;  // guarded by mutex_
  TDateTime days_ = 0;                              // guarded by mutex_
};

TClockShift& Shift() {
  static TClockShift shift;
  return shift;
}

}  // namespace

TDateTime Now() {
  std::function<TDateTime()> clock;
  {
    std::lock_guard lock(gClockMutex);
    clock = gClock;
  }
  return clock ? clock() : SystemNow() + Shift().Days();
}

TDateTime Today() { return DateOf(Now()); }

void SetClockForTesting(std::function<TDateTime()> clock) {
  std::lock_guard lock(gClockMutex);
  gClock = std::move(clock);
}

TMonoTime MonotonicNow() {
  std::function<TDateTime()> wall;
  std::function<TMonoTime()> mono;
  {
    std::lock_guard lock(gClockMutex);
    wall = gClock;
    mono = gMonoClock;
  }
  if (mono) return mono();
  if (wall) return TMonoTime(std::chrono::milliseconds(std::llround(wall() * kMsPerDay)));
  return std::chrono::steady_clock::now();
}

void SetMonotonicClockForTesting(std::function<TMonoTime()> clock) {
  std::lock_guard lock(gClockMutex);
  gMonoClock = std::move(clock);
}

long long MsBetween(TMonoTime from, TMonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TMonoTime AddSeconds(TMonoTime at, double seconds) {
  return at + std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::chrono::steady_clock::time_point WakeTimeFor(TMonoTime due, std::chrono::milliseconds longest,
                                                  std::chrono::milliseconds testing) {
  bool testClock = false;
  {
    std::lock_guard lock(gClockMutex);
    testClock = gClock || gMonoClock;
  }
  const auto now = std::chrono::steady_clock::now();
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - MonotonicNow());
  wait = std::clamp(wait, std::chrono::milliseconds(0), testClock ? std::min(longest, testing) : longest);
  return now + wait;
}

}  // namespace courio
