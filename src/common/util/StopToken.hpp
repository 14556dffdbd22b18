#pragma once
// The stop request of the thread the caller runs on. A worker thread (and the
// service thread) installs the token of its own stop request here, so a call
// that blocks deep inside a component (an HTTP transfer, a POS login) can end
// early when its thread is asked to stop, without every layer in between
// passing a token along.
//
// Thread-safety: the installed token is per thread; std::stop_token itself is
// safe to query from any thread.

#include <stop_token>

namespace courio {

// The calling thread's token; one that never stops when none is installed.
std::stop_token CurrentStopToken();
// Replaces the token of the calling thread's innermost TStopTokenScope;
// throws std::logic_error when the thread has none.
void SetCurrentStopToken(std::stop_token token);

// Installs a token for the lifetime of the scope, restoring the previous one.
// Scopes nest and must end in the reverse order, on the thread that made them.
class TStopTokenScope {
 public:
  explicit TStopTokenScope(std::stop_token token);
  ~TStopTokenScope();
  TStopTokenScope(const TStopTokenScope&) = delete;
  TStopTokenScope& operator=(const TStopTokenScope&) = delete;

 private:
  std::stop_token token_;
  std::stop_token* previous_;
};

}  // namespace courio
