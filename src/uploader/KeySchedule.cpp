/*
 * Keeps the uploader's back-off state: one hold for the whole uploader and a map of failing keys.
 * Hold and KeyFailed each double a delay from 3 s up to 300 s, use the Retry-After instead when
 * one is given, and store when the wait ends. HoldAt and KeyDue compare the current time against
 * that stored time. Release, KeyDone and KeepOnly clear the state.
 */
#include "uploader/KeySchedule.hpp"

#include <algorithm>
#include <cmath>

namespace courio {

double TKeySchedule::Wait(double delaySeconds, int retryAfter) {
  // A negative retryAfter means none was given. For example, 600 is capped to 300, and 0 allows a
  // retry at once.
  return retryAfter >= 0 ? std::min<double>(retryAfter, kMaxDelaySeconds) : delaySeconds;
}

TKeySchedule::THold TKeySchedule::HoldAt(TMonoTime now) const {
  // When holds_ is 0 the uploader is released, whatever holdUntil_ says.
  return holds_ == 0 || now >= holdUntil_ ? THold::None : kind_;
}

void TKeySchedule::Hold(THold kind, TMonoTime now, int retryAfter, long long lastInvoiceId, long long lastDriverId) {
  ++holds_;
  // The waits run 3, 6, 12, …, 192 s, then stay at 300 s.
  delaySeconds_ = holds_ == 1 ? kFirstDelaySeconds : std::min(kMaxDelaySeconds, delaySeconds_ * 2);
  holdUntil_ = AddSeconds(now, Wait(delaySeconds_, retryAfter));
  kind_ = kind;
  outageInvoiceId_ = lastInvoiceId;
  outageDriverId_ = lastDriverId;
}

bool TKeySchedule::KeyDue(const std::string& key, TMonoTime now) const {
  auto it = keys_.find(key);
  return it == keys_.end() || !it->second.refusedSince || now >= it->second.retryAt;
}

TKeySchedule::TKeyFailure TKeySchedule::KeyFailed(const std::string& key, TMonoTime now, TDateTime wallNow,
                                                  bool othersTaken, int retryAfter, TDateTime stored) {
  TKey& k = keys_[key];
  // A row that was failing before this run continues its 24 hours; a stored
  // time ahead of the clock (set back meanwhile) counts as now.
  if (!k.refusedSince && stored != 0)
    k.refusedSince = AddSeconds(now, -std::max(0.0, (wallNow - stored) * 86400));
  // The clock towards 24 hours starts only while the cloud takes other rows.
  othersTaken = othersTaken || (k.failures > 0 && lastAccept_ > k.lastFailure);
  if (!k.refusedSince && othersTaken) k.refusedSince = now;
  TKeyFailure result;
  if (k.refusedSince && othersTaken && MsBetween(*k.refusedSince, now) >= kGiveUpMs) {
    keys_.erase(key);
    result.giveUp = true;
    return result;
  }
  ++k.failures;
  k.lastFailure = now;
  k.delaySeconds = k.failures == 1 ? kFirstDelaySeconds : std::min(kMaxDelaySeconds, k.delaySeconds * 2);
  k.retryAt = AddSeconds(now, Wait(k.delaySeconds, retryAfter));
  // Turns the monotonic span back into wall time. A key refused for 3 hours gives wallNow minus
  // 0.125 days, truncated to the second.
  if (k.refusedSince) result.failingSince = TruncToSecond(wallNow - MsBetween(*k.refusedSince, now) / kMsPerDay);
  return result;
}

void TKeySchedule::KeepOnly(const std::set<std::string>& pending) {
  // erase returns the next iterator, so removing entries does not skip any.
  for (auto it = keys_.begin(); it != keys_.end();) it = pending.count(it->first) ? std::next(it) : keys_.erase(it);
}

}  // namespace courio
