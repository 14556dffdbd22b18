#include "common/util/StopToken.hpp"

#include <stdexcept>
#include <utility>

namespace courio {
namespace {
// The innermost scope's token. A plain pointer on purpose: a thread_local
// with a destructor has it run at thread exit, which the Windows build's
// runtime (mingw-w64's emulated TLS) does not do safely; a thread that ended
// holding a token there could take the process down during a stop.
thread_local std::stop_token* currentToken = nullptr;
}  // namespace

std::stop_token CurrentStopToken() { return currentToken ? *currentToken : std::stop_token(); }

void SetCurrentStopToken(std::stop_token token) {
  if (!currentToken) throw std::logic_error("SetCurrentStopToken called outside a TStopTokenScope");
  *currentToken = std::move(token);
}

TStopTokenScope::TStopTokenScope(std::stop_token token) : token_(std::move(token)), previous_(currentToken) {
  currentToken = &token_;
}

TStopTokenScope::~TStopTokenScope() { currentToken = previous_; }

}  // namespace courio
