// The status board: what the page and the watchdog read from it.
#include <gtest/gtest.h>

#include <thread>

#include "common/di/implDI.hpp"
#include "common/status/StatusBoard.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

TEST(StatusBoardTest, RepeatedErrorsAreCountedAndASuccessKeepsTheLastErrorVisible) {
  TStatusBoard board;
  const char* lines[] = {"timeout", "timeout", "timeout", "refused", "refused"};
  for (const char* line : lines) {
    board.PassStarted("Uploader");
    board.PassEnded("Uploader", line, {{"LastUpload", "x"}});
  }
  board.PassStarted("Uploader");
  board.PassEnded("Uploader", "", TJson(nullptr));  // no progress given: the last one stays
  auto snap = board.Snapshot();
  ASSERT_EQ(snap.components.size(), 1u);
  const auto& c = snap.components[0];
  EXPECT_EQ(c.lastError, "refused");
  EXPECT_EQ(c.errorRepeats, 1);
  EXPECT_EQ(c.passes, 6);
  EXPECT_EQ(c.failures, 5);
  EXPECT_GT(c.lastSuccess, 0);
  EXPECT_GE(c.lastSuccess, c.lastErrorAt);
  EXPECT_EQ(c.progress, TJson({{"LastUpload", "x"}}));
}

TEST(StatusBoardTest, APeerKeepsItsSinceUntilItsStateFlips) {
  TStatusBoard board;
  auto peer = [&](const std::string& name) {
    for (const auto& p : board.Snapshot().peers)
      if (p.name == name) return p;
    return TPeerStatus{};
  };
  EXPECT_EQ(peer("POS").reachable, -1);
  EXPECT_EQ(peer("cloud").reachable, -1);
  SetClockForTesting([] { return EncodeDateTime(2026, 3, 1, 10, 0, 0); });
  board.PeerAnswered("cloud", false, "no route");
  SetClockForTesting([] { return EncodeDateTime(2026, 3, 1, 10, 5, 0); });
  board.PeerAnswered("cloud", false, "timeout");
  EXPECT_EQ(peer("cloud").since, EncodeDateTime(2026, 3, 1, 10, 0, 0)) << "down since the first failure";
  EXPECT_EQ(peer("cloud").lastError, "timeout");
  SetClockForTesting([] { return EncodeDateTime(2026, 3, 1, 10, 7, 0); });
  board.PeerAnswered("cloud", true, "");
  SetClockForTesting(nullptr);
  EXPECT_EQ(peer("cloud").reachable, 1);
  EXPECT_EQ(peer("cloud").since, EncodeDateTime(2026, 3, 1, 10, 7, 0));
  EXPECT_EQ(peer("cloud").lastError, "timeout") << "the last error stays for the technician";
}

TEST(StatusBoardTest, AWorkerThatStopsTurningIsStuckUntilItTurnsAgainOrRetires) {
  TStatusBoard board;
  board.Alive("NewInvoice");
  board.PassStarted("Uploader");
  EXPECT_TRUE(board.StuckWorkers(200ms).empty());
  std::this_thread::sleep_for(300ms);
  board.Alive("NewInvoice");
  EXPECT_EQ(board.StuckWorkers(200ms), std::vector<std::string>{"Uploader"});
  EXPECT_GE(board.Snapshot().components[1].busySeconds, 0.29);
  board.PassEnded("Uploader", "", TJson::object());
  EXPECT_TRUE(board.StuckWorkers(200ms).empty());
  board.PassStarted("Uploader");
  board.Retired("Uploader");  // stopped for good: no longer watched
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(board.StuckWorkers(200ms), std::vector<std::string>{"NewInvoice"});
}

TEST(StatusBoardTest, ComponentsFindTheBoardOfTheProcessContainerOrNone) {
  SetPlinthDI(nullptr);
  EXPECT_EQ(FindStatusBoard(), nullptr);
  auto di = std::make_shared<TPlinthDI>();
  SetPlinthDI(di);
  EXPECT_EQ(FindStatusBoard(), nullptr);
  RegisterStatusBoard(*di);
  IStatusBoardPtr board = FindStatusBoard();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(FindStatusBoard(), board) << "one board per process";
  UnregisterStatusBoard(*di);
  EXPECT_EQ(FindStatusBoard(), nullptr);
  SetPlinthDI(nullptr);
}

}  // namespace
}  // namespace courio
