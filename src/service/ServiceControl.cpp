/*
 * Keeps one mutex-guarded queue of control requests, a stop flag and a stop source. Post appends a
 * request and, for Stop, also sets the flag and fires the token. Take and WaitForStop block on one
 * condition variable that every Post wakes. Reset empties the queue and replaces a stop source
 * that has fired, so tokens taken afterwards start unstopped.
 */
#include "service/ServiceControl.hpp"

namespace courio {

void TServiceControl::Post(TControlRequest request) {
  std::stop_source toStop;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(request);
    if (request == TControlRequest::Stop) {
      stopRequested_ = true;
      // Copied under the lock so a concurrent Reset cannot swap the source between here and
      // request_stop.
      toStop = stopSource_;
    }
  }
  changed_.notify_all();
  // Outside the lock: it runs the callbacks of whatever waits on the token.
  if (request == TControlRequest::Stop) toStop.request_stop();
}

std::stop_token TServiceControl::StopToken() const {
  std::lock_guard lock(mutex_);
  return stopSource_.get_token();
}

std::optional<TControlRequest> TServiceControl::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  TControlRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

bool TServiceControl::StopRequested() const {
  std::lock_guard lock(mutex_);
  return stopRequested_;
}

bool TServiceControl::WaitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stopRequested_; });
}

void TServiceControl::Reset() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  if (stopRequested_) stopSource_ = std::stop_source();
  stopRequested_ = false;
}

TServiceControl& ServiceControl() {
  static TServiceControl instance;
  return instance;
}

}  // namespace courio
