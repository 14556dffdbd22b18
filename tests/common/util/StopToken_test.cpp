// The calling thread's stop token: scopes nest and restore, each thread sees
// only its own, and threads that end with scopes behind them leave nothing
// to run at their exit (the Windows build once hung or died there).
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/util/StopToken.hpp"

namespace courio {
namespace {

TEST(StopTokenTest, ScopesNestRestoreAndBelongToTheirThread) {
  EXPECT_FALSE(CurrentStopToken().stop_possible()) << "no scope: a token that never stops";
  EXPECT_THROW(SetCurrentStopToken(std::stop_source().get_token()), std::logic_error);

  std::stop_source outer, inner, replacement;
  {
    TStopTokenScope outerScope(outer.get_token());
    {
      TStopTokenScope innerScope(inner.get_token());
      inner.request_stop();
      EXPECT_TRUE(CurrentStopToken().stop_requested());
      std::thread other([] { EXPECT_FALSE(CurrentStopToken().stop_possible()); });
      other.join();
      SetCurrentStopToken(replacement.get_token());
      EXPECT_FALSE(CurrentStopToken().stop_requested()) << "the innermost scope's token was replaced";
    }
    EXPECT_FALSE(CurrentStopToken().stop_requested()) << "the outer scope's token is back";
    outer.request_stop();
    EXPECT_TRUE(CurrentStopToken().stop_requested());
  }
  EXPECT_FALSE(CurrentStopToken().stop_possible());
}

TEST(StopTokenTest, ManyThreadsEndWithTheirScopesAndTheProcessGoesOn) {
  std::stop_source stop;
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&stop] {
      TStopTokenScope scope(stop.get_token());
      std::stop_source own;
      SetCurrentStopToken(own.get_token());
      own.request_stop();
      EXPECT_TRUE(CurrentStopToken().stop_requested());
    });
  for (auto& t : threads) t.join();
  stop.request_stop();
  EXPECT_FALSE(CurrentStopToken().stop_possible());
}

}  // namespace
}  // namespace courio
