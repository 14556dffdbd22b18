#include "common/util/StopToken.hpp"

#include <utility>

namespace courio {
namespace {
thread_local std::stop_token currentToken;
}

std::stop_token CurrentStopToken() { return currentToken; }

void SetCurrentStopToken(std::stop_token token) { currentToken = std::move(token); }

TStopTokenScope::TStopTokenScope(std::stop_token token) : previous_(std::move(currentToken)) {
  currentToken = std::move(token);
}

TStopTokenScope::~TStopTokenScope() { currentToken = std::move(previous_); }

}  // namespace courio
