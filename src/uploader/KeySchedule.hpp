#pragma once
// When the uploader may try again: the whole uploader's back-off (an answer
// that concerns the whole cloud, or a pass that got nothing through) and the
// back-off of each key (one invoice or one driver) whose row was not
// delivered, with the 24 hours after which a row the cloud keeps refusing
// while it takes others is given up on.
//
// Times are whole milliseconds of the service clock. Waits are 3 s doubling to
// 5 min, or the cloud's Retry-After (capped at 5 min).
//
// Thread-safety: none; the uploader's worker thread only.

#include <map>
#include <set>
#include <string>

namespace courio {

class TKeySchedule {
 public:
  // ---- the whole uploader
  bool Due(long long nowMs) const { return failures_ == 0 || nowMs >= retryAtMs_; }
  // A pass ended on an answer for the whole cloud, or got nothing through.
  void HoldAll(long long nowMs, int retryAfter);
  // The cloud answers again.
  void ReleaseAll() { failures_ = 0; }

  // ---- keys
  bool Failing(const std::string& key) const { return keys_.count(key) != 0; }
  // Failures during an outage do not hold a key back once the cloud answers.
  bool KeyDue(const std::string& key, long long nowMs) const;
  // Records that the key's row was not delivered. `othersTaken`: the cloud
  // took another row in this pass. False when the key has been refused for 24
  // hours while the cloud took others: the row is to be given up on (and the
  // key is forgotten).
  bool KeyFailed(const std::string& key, long long nowMs, bool othersTaken, int retryAfter);
  // Whether the key failed while the cloud took other rows (a poison row).
  bool RefusedWhileOthersTaken(const std::string& key) const;
  // The key's row was sent or rejected: its later rows go on.
  void KeyDone(const std::string& key) { keys_.erase(key); }
  // The cloud accepted a row.
  void Accepted(long long nowMs) { lastAcceptMs_ = nowMs; }
  // Forgets keys with nothing pending any more (sent, or marked by the technician).
  void KeepOnly(const std::set<std::string>& pending);

  static constexpr double kFirstDelaySeconds = 3;
  static constexpr double kMaxDelaySeconds = 300;
  static constexpr long long kGiveUpMs = 24LL * 3600 * 1000;

 private:
  struct TKey {
    int failures = 0;
    double delaySeconds = 0;
    long long lastFailureMs = 0;
    long long refusedSinceMs = 0;  // first failure while the cloud took others; 0 = none yet
    long long retryAtMs = 0;
  };
  static double Wait(double delaySeconds, int retryAfter);

  int failures_ = 0;         // passes in a row that held the whole uploader
  double delaySeconds_ = 0;  // its doubling delay
  long long retryAtMs_ = 0;
  long long lastAcceptMs_ = 0;
  std::map<std::string, TKey> keys_;
};

}  // namespace courio
