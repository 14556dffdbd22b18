/*
 * Decides on each Tick which status text to send and whether to ping the systemd watchdog. Stuck
 * workers on the status board replace the caller's status text and stop the pings. Configure takes
 * the interval and pass limit from the environment and resets the last ping and status. TickWithin
 * tells the service thread how long it may wait between Ticks.
 */
#include "service/ServiceWatchdog.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/log/LogFacility.hpp"
#include "common/status/StatusBoard.hpp"
#include "common/util/Process.hpp"
#include "common/util/StrUtils.hpp"
#include "service/ServiceHost.hpp"

namespace courio {

void TServiceWatchdog::Configure() {
  std::chrono::microseconds interval{0};
  long long value = 0;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  long long pidValue = 0;
  // An absent or empty WATCHDOG_PID counts as ours. A value that does not parse, or names another
  // process, leaves the interval at 0, which means no pings.
  bool forUs = !pid || !*pid || (TryParseInt64(pid, pidValue) && pidValue == ProcessId());
  if (usec && TryParseInt64(usec, value) && value > 0 && forUs) interval = std::chrono::microseconds(value);
  std::chrono::milliseconds limit = std::chrono::seconds(300);
  const char* limitText = std::getenv("COURIO_PASS_LIMIT");
  if (limitText && TryParseInt64(limitText, value) && value > 0) limit = std::chrono::seconds(value);
  Configure(interval, limit, FindStatusBoard());
  if (interval.count() > 0)
    Log(TLogLevel::Info, "[TsvcCourio.Watchdog] systemd watchdog every % ms; a worker may spend % s in one pass",
        {static_cast<long long>(interval.count() / 1000), static_cast<long long>(limit.count() / 1000)});
}

void TServiceWatchdog::Configure(std::chrono::microseconds interval, std::chrono::milliseconds passLimit,
                                 IStatusBoardPtr board) {
  interval_ = interval;
  passLimit_ = passLimit;
  board_ = std::move(board);
  lastPing_ = TClock::time_point{};
  lastStatus_.clear();
}

std::chrono::milliseconds TServiceWatchdog::TickWithin(std::chrono::milliseconds longest) const {
  if (interval_.count() <= 0) return longest;
  // A quarter of the interval. For example, WATCHDOG_USEC=20000000 (20 s) caps the wait at 5000
  // ms, so Tick runs often enough to ping every 10 s.
  return std::min(longest, std::chrono::duration_cast<std::chrono::milliseconds>(interval_ / 4));
}

void TServiceWatchdog::Tick(const std::string& status) {
  std::vector<std::string> stuck;
  if (board_) stuck = board_->StuckWorkers(passLimit_);
  std::string text = status;
  if (!stuck.empty()) {
    text = "stuck: ";
    for (size_t i = 0; i < stuck.size(); ++i) text += (i ? ", " : "") + stuck[i];
    long long ms = passLimit_.count();
    text += " made no progress for more than " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  // Nothing is sent or logged while the text stays the same, so a stuck worker is logged once for
  // each distinct text.
  if (text != lastStatus_) {
    if (!stuck.empty()) Log(TLogLevel::Error, "[TsvcCourio.Watchdog] " + text + "; the watchdog pings stop");
    NotifyServiceHost("STATUS=" + text);
    lastStatus_ = text;
  }
  if (interval_.count() <= 0 || !stuck.empty()) return;
  auto now = TClock::now();
  // Twice per interval, as systemd recommends.
  if (now - lastPing_ >= interval_ / 2) {
    NotifyServiceHost("WATCHDOG=1");
    lastPing_ = now;
  }
}

TServiceWatchdog& ServiceWatchdog() {
  static TServiceWatchdog watchdog;
  return watchdog;
}

}  // namespace courio
