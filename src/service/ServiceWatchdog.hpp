#pragma once
// The systemd watchdog and status line of the service. The unit sets
// WatchdogSec=; systemd passes the interval in $WATCHDOG_USEC and restarts
// the service when no WATCHDOG=1 arrives within it. The service thread calls
// Tick at every turn of its loops (the execute loop, the pause loop, the wait
// for the POS), so a ping proves that thread turns; Tick pings only while
// every worker registered on the status board has also shown within the
// pass limit that it turns. A worker stuck in one pass therefore stops the
// pings and systemd restarts the service. STATUS= tells `systemctl status`
// what the service is doing; it is sent whenever the text changes.
//
// The pass limit is $COURIO_PASS_LIMIT seconds (default 300: longer than
// any cloud call's 90 s time-out and the POS's statement time-out).
//
// Thread-safety: Tick and Configure from the service thread only.

#include <chrono>
#include <string>

#include "common/status/intfStatusBoard.hpp"

namespace courio {

class TServiceWatchdog {
 public:
  using TClock = std::chrono::steady_clock;

  // Reads $WATCHDOG_USEC (ignored when $WATCHDOG_PID names another process)
  // and $COURIO_PASS_LIMIT; takes the process's status board.
  void Configure();
  // For tests: the ping interval (0: no watchdog), the limit and the board.
  void Configure(std::chrono::microseconds interval, std::chrono::milliseconds passLimit, IStatusBoardPtr board);

  // One turn of the service thread; `status` is what it is doing now.
  void Tick(const std::string& status);

  std::chrono::microseconds Interval() const { return interval_; }
  // How long the service thread may wait between two Ticks: `longest`, or
  // less when the watchdog needs pings more often.
  std::chrono::milliseconds TickWithin(std::chrono::milliseconds longest) const;

 private:
  std::chrono::microseconds interval_{0};
  std::chrono::milliseconds passLimit_{std::chrono::seconds(300)};
  IStatusBoardPtr board_;
  TClock::time_point lastPing_{};
  std::string lastStatus_;
};

// The process's watchdog (used by the service thread only).
TServiceWatchdog& ServiceWatchdog();

}  // namespace courio
