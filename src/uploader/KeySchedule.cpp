#include "uploader/KeySchedule.hpp"

#include <algorithm>
#include <cmath>

namespace courio {

double TKeySchedule::Wait(double delaySeconds, int retryAfter) {
  return retryAfter >= 0 ? std::min<double>(retryAfter, kMaxDelaySeconds) : delaySeconds;
}

void TKeySchedule::HoldAll(long long nowMs, int retryAfter) {
  ++failures_;
  delaySeconds_ = failures_ == 1 ? kFirstDelaySeconds : std::min(kMaxDelaySeconds, delaySeconds_ * 2);
  retryAtMs_ = nowMs + std::llround(Wait(delaySeconds_, retryAfter) * 1000);
}

bool TKeySchedule::KeyDue(const std::string& key, long long nowMs) const {
  auto it = keys_.find(key);
  return it == keys_.end() || it->second.refusedSinceMs == 0 || nowMs >= it->second.retryAtMs;
}

bool TKeySchedule::KeyFailed(const std::string& key, long long nowMs, bool othersTaken, int retryAfter) {
  TKey& k = keys_[key];
  // The clock towards 24 hours runs only while the cloud takes other rows.
  othersTaken = othersTaken || (k.failures > 0 && lastAcceptMs_ > k.lastFailureMs);
  if (k.refusedSinceMs == 0 && othersTaken) k.refusedSinceMs = nowMs;
  if (k.refusedSinceMs != 0 && othersTaken && nowMs - k.refusedSinceMs >= kGiveUpMs) {
    keys_.erase(key);
    return false;
  }
  ++k.failures;
  k.lastFailureMs = nowMs;
  k.delaySeconds = k.failures == 1 ? kFirstDelaySeconds : std::min(kMaxDelaySeconds, k.delaySeconds * 2);
  k.retryAtMs = nowMs + std::llround(Wait(k.delaySeconds, retryAfter) * 1000);
  return true;
}

bool TKeySchedule::RefusedWhileOthersTaken(const std::string& key) const {
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.refusedSinceMs != 0;
}

void TKeySchedule::KeepOnly(const std::set<std::string>& pending) {
  for (auto it = keys_.begin(); it != keys_.end();) it = pending.count(it->first) ? std::next(it) : keys_.erase(it);
}

}  // namespace courio
