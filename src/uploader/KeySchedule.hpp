#pragma once
// When the uploader may try again.
//
// The whole uploader waits ("hold") after an answer that concerns the whole
// cloud (no answer at all, 401, 403, 429, 3xx, 503 with Retry-After), and
// after a pass in which several keys failed and the cloud took nothing (an
// outage that answers every row with an error). During a hold for the cloud
// nothing is sent; during a hold for an outage a key whose rows were all
// recorded after the hold began (a new invoice or driver) is still tried at
// once.
//
// Each key (one invoice or one driver) whose row was not delivered waits on
// its own back-off; the others go on. A key refused while the cloud took
// other rows is given up on after 24 hours of that; when it started is kept
// with the row (FailingSince, wall clock), re-anchored at every failure from
// the monotonic time elapsed, so a wall clock set forward or back neither
// ends nor stretches the 24 hours, and a restart continues them.
//
// Waits are 3 s doubling to 5 min, or the cloud's Retry-After (capped at
// 5 min), all on the monotonic clock.
//
// Thread-safety: none; the uploader's worker thread only.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/util/DateTime.hpp"

namespace courio {

class TKeySchedule {
 public:
  enum class THold { None, Cloud, Outage };

  // ---- the whole uploader
  // The hold in force at `now` (None once it is due).
  THold HoldAt(TMonoTime now) const;
  // Holds the uploader (again: the wait doubles). For an outage,
  // `lastInvoiceId`/`lastDriverId` are the newest rows already pending: keys
  // with rows only after them may still go.
  void Hold(THold kind, TMonoTime now, int retryAfter, long long lastInvoiceId = 0, long long lastDriverId = 0);
  // The cloud took a row: no hold any more.
  void Release() { holds_ = 0; }
  // During an outage hold, the rows up to which keys wait for it.
  long long OutageInvoiceId() const { return outageInvoiceId_; }
  long long OutageDriverId() const { return outageDriverId_; }

  // ---- keys
  bool Failing(const std::string& key) const { return keys_.count(key) != 0; }
  // Failures during an outage do not hold a key back once the cloud answers.
  bool KeyDue(const std::string& key, TMonoTime now) const;

  struct TKeyFailure {
    bool giveUp = false;        // refused for 24 hours while the cloud took others: reject the row
    TDateTime failingSince = 0;  // what the row keeps (0: not refused while others were taken)
  };
  // Records that the key's row was not delivered. `othersTaken`: the cloud
  // took another row in this pass. `stored` is the row's FailingSince (from a
  // previous run), `wallNow` the wall clock now.
  TKeyFailure KeyFailed(const std::string& key, TMonoTime now, TDateTime wallNow, bool othersTaken, int retryAfter,
                        TDateTime stored);
  // The key's row was sent or rejected: its later rows go on.
  void KeyDone(const std::string& key) { keys_.erase(key); }
  // The cloud accepted a row.
  void Accepted(TMonoTime now) { lastAccept_ = now; }
  // Forgets keys with nothing pending any more (sent, or marked by the technician).
  void KeepOnly(const std::set<std::string>& pending);

  static constexpr double kFirstDelaySeconds = 3;
  static constexpr double kMaxDelaySeconds = 300;
  static constexpr long long kGiveUpMs = 24LL * 3600 * 1000;

 private:
  struct TKey {
    int failures = 0;
    double delaySeconds = 0;
    TMonoTime lastFailure;
    std::optional<TMonoTime> refusedSince;  // first failure while the cloud took others
    TMonoTime retryAt;
  };
  static double Wait(double delaySeconds, int retryAfter);

  THold kind_ = THold::None;
  int holds_ = 0;            // holds in a row (0: none)
  double delaySeconds_ = 0;  // their doubling delay
  TMonoTime holdUntil_;
  long long outageInvoiceId_ = 0;
  long long outageDriverId_ = 0;
  TMonoTime lastAccept_;
  std::map<std::string, TKey> keys_;
};

}  // namespace courio
