/*
 * Runs a worker body on its own std::thread. Execute calls OnThreadStart, then DoWork and Pause in
 * turn until terminated_ is set, then OnThreadTerminate. One mutex guards the flags, and the
 * condition variable wake_ cuts a pause short on Stop or Wake. The stop source is requested
 * together with terminated_ and installed as the thread's stop token for its whole run.
 */
#include "common/thread/PlinthThread.hpp"

#include <exception>

#include "common/log/LogFacility.hpp"
#include "common/util/StopToken.hpp"

namespace courio {

TPlinthThread::~TPlinthThread() { Finish(); }

void TPlinthThread::Finish() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
    // A thread that was never started still runs its body once, with the
    // terminated flag set, so its start and end events are delivered.
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { Execute(); });
    }
  }
  stopSource_.request_stop();
  wake_.notify_all();
  // A call from the worker thread itself skips the join, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TPlinthThread::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Execute(); });
}

void TPlinthThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  // Outside the lock: the callbacks it runs (waking a transfer) may take locks
  // of their own.
  stopSource_.request_stop();
  wake_.notify_all();
}

void TPlinthThread::StopAndWait() {
  Stop();
  std::thread::id self = std::this_thread::get_id();
  bool joinable;
  {
    std::lock_guard lock(mutex_);
    // thread_ is read under the mutex because Start and Finish assign it under the mutex.
    joinable = started_ && thread_.joinable() && thread_.get_id() != self;
  }
  if (joinable) thread_.join();
}

bool TPlinthThread::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool TPlinthThread::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool TPlinthThread::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting, so an already stopped thread returns false
  // without sleeping.
  return !wake_.wait_for(lock, timeout, [this] { return terminated_; });
}

void TPlinthThread::PauseUntil(std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(mutex_);
  pauseUntil_ = until;
}

void TPlinthThread::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void TPlinthThread::Pause() {
  std::unique_lock lock(mutex_);
  // A PauseUntil request holds for one pause only; without one, the pause lasts kPause.
  const auto until = pauseUntil_.value_or(std::chrono::steady_clock::now() + kPause);
  pauseUntil_.reset();
  // A Wake that came while DoWork ran has already set woken_, so this pause ends at once. Clearing
  // the flag afterwards keeps it from ending the next pause too.
  wake_.wait_until(lock, until, [this] { return terminated_ || woken_; });
  woken_ = false;
}

void TPlinthThread::Execute() {
  TStopTokenScope stopScope(stopSource_.get_token());
  if (OnThreadStart) {
    try {
      OnThreadStart(*this);
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TPlinthThread.DoThreadStart] Thread: % | Error : %", {ThreadName, e.what()});
    }
  }
  while (!Terminated()) {
    try {
      DoWork();
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TPlinthThread.Execute] Thread: % | Error : %", {ThreadName, e.what()});
    } catch (...) {
      Log(TLogLevel::Exception, "[TPlinthThread.Execute] Thread: % | Error : %", {ThreadName, "unknown error"});
    }
    // The pause also follows a DoWork that threw, so a handler that keeps failing is retried once
    // per pause rather than in a tight loop.
    Pause();
  }
  if (OnThreadTerminate) {
    try {
      OnThreadTerminate(*this);
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TPlinthThread.DoThreadTerminate] Thread: % | Error : %", {ThreadName, e.what()});
    }
  }
}

void TPlinthTaskThread::DoWork() {
  if (!OnWork) return;
  try {
    OnWork(Param, *this);
  } catch (const std::exception& e) {
    Log(TLogLevel::Exception, "[TPlinthTaskThread.DoWork] Thread : % | Error : %", {ThreadName, e.what()});
  }
}

}  // namespace courio
