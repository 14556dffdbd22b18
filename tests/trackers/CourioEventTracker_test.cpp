/*
 * Tests the tracker base class through a subclass whose Detect can be scripted and counts its
 * calls. The fixture swaps the wall and monotonic clocks for atomics that the test moves by hand.
 * It registers a factory for fake database managers and a data store on a temporary file in a
 * fresh DI container. It also sends the log to a temporary folder so tests can assert on exact
 * messages. Most tests drive passes by calling ThreadTask directly; the last one starts the worker
 * thread. TearDown clears the container and clock hooks so later tests run on the real ones.
 */
#include "trackers/CourioEventTracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "common/di/clsDIFactory.hpp"
#include "common/di/implDI.hpp"
#include "store/clsCourioData.hpp"
#include "support/FakeDBManager.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

class TTestTracker final : public TCourioEventTracker {
 public:
  explicit TTestTracker(TTrackerTraits traits) : TCourioEventTracker(std::move(traits)) {}
  // The worker calls Detect, so it is stopped here, before detect and passes are destroyed.
  ~TTestTracker() override { thread_.StopAndWait(); }
  std::function<bool()> detect = [] { return true; };
  std::atomic<int> passes{0};

 protected:
  TJson NewRowValue(TDateTime now) override {
    // TDateTime counts days, so now - 1 is one day earlier: with now at 2024-03-05 14:00 this
    // gives LastCheck 2024-03-04T14:00:00 and LastTimestamp 2024-03-05T00:00:00.
    return {{"LastCheck", DateTimeToIso(now - 1)}, {"LastTimestamp", DateTimeToIso(DateOf(now))}};
  }
  bool Detect() override {
    ++passes;
    return detect();
  }
};

TTrackerTraits Traits(int gap = 10, bool lastCheckAfterFailure = true) {
  // Defaults to a 10 second gap with LastCheck written after failed passes; the second value is
  // the tag seen in log lines such as "[TTestTracker.ThreadTask]".
  return {"DriverAssigned", "TTestTracker", "NAME='DriverAssigned'", gap, lastCheckAfterFailure};
}

class TrackerFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clocks read atomics because a worker thread may read them while the test thread moves
    // them.
    SetClockForTesting([this] { return now_.load(); });
    SetMonotonicClockForTesting([this] { return TMonoTime(std::chrono::milliseconds(monoMs_.load())); });
    di_ = std::make_shared<TPlinthDI>();
    // Each manager the factory makes is kept in lastDb_ so a test can check that Initialise
    // connected it.
    di_->AddNamedFactory(IDBManager::IID, "plinth", std::make_shared<TPlinthFnFactory>([this] {
      auto db = std::make_shared<test::TFakeDBManager>();
      lastDb_ = db;
      return std::static_pointer_cast<IInterface>(db);
    }));
    store_ = std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"));
    di_->AddInstance<ICourioDataStore>(store_);
    SetPlinthDI(di_);
  }
  void TearDown() override {
    SetPlinthDI(nullptr);
    SetClockForTesting(nullptr);
    SetMonotonicClockForTesting(nullptr);
  }
  void Advance(double seconds) {
    // Seconds are divided by 86400 for the day-based wall clock, and the monotonic clock moves by
    // the same span in milliseconds: Advance(10.5) adds 10500 ms.
    now_ = now_ + seconds / 86400;
    monoMs_ += std::llround(seconds * 1000);
  }
  // The wall clock set back or forward; time does not pass.
  void SetWallClock(double seconds) { now_ = now_ + seconds / 86400; }
  std::string LastCheck(const TCourioEventTracker& t) { return JsonAsText(JsonGet(t.Settings().Value, "LastCheck")); }
  void SetLastCheck(TCourioEventTracker& t, TDateTime when) {
    TSQLSettings row = t.Settings();
    row.Value["LastCheck"] = DateTimeToIso(when);
    // Writes straight to the store, past the tracker's in-memory row, so only a tracker that reads
    // the row later sees the change.
    store_->GetORM().Update(row);
  }

  test::TempDir dir_;
  test::LogCapture log_;
  std::atomic<TDateTime> now_{EncodeDateTime(2024, 3, 5, 14, 0, 0)};
  std::atomic<long long> monoMs_{1000000};
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<TCourioDataStore> store_;
  std::shared_ptr<test::TFakeDBManager> lastDb_;
};

TEST_F(TrackerFrameworkTest, FirstRunCreatesTheRowWithFirstRunValuesAndPassesAtOnce) {
  TTestTracker t(Traits());
  t.Initialise();
  TSQLSettings row;
  ASSERT_TRUE(store_->GetORM().Retrieve("Name = 'DriverAssigned'", {}, row));
  EXPECT_EQ(JsonDump(row.Value), R"({"LastCheck":"2024-03-04T14:00:00","LastTimestamp":"2024-03-05T00:00:00"})");
  EXPECT_TRUE(lastDb_ && lastDb_->IsConnected());
  t.ThreadTask();
  EXPECT_EQ(t.passes, 1);
  ASSERT_TRUE(store_->GetORM().Retrieve("Name = 'DriverAssigned'", {}, row));
  // The successful pass writes now itself, not the first-run value of now minus a day.
  EXPECT_EQ(JsonAsText(JsonGet(row.Value, "LastCheck")), "2024-03-05T14:00:00") << "written back to the store";
  auto m = log_.Messages();
  EXPECT_EQ(m, (std::vector<std::string>{"[TTestTracker.Initialise] Connecting to DB",
                                         "[TTestTracker.Initialise] Getting instance of datastore"}));
}

TEST_F(TrackerFrameworkTest, AnExistingRowIsFoundByItsConditionInAnyLetterCase) {
  TSQLSettings row;
  row.Name = "driverassigned";
  row.Value = {{"LastCheck", "2024-03-05T13:59:00"}, {"LastTimestamp", "2024-03-05T12:00:00"}};
  // The stored name is lowercase while the condition names it in capitals, yet Initialise finds
  // this row instead of adding one.
  store_->GetORM().Add(row);
  TTestTracker t(Traits());
  t.Initialise();
  EXPECT_EQ(t.Settings().ID, row.ID);
  EXPECT_EQ(JsonAsText(JsonGet(t.Settings().Value, "LastTimestamp")), "2024-03-05T12:00:00");
}

TEST_F(TrackerFrameworkTest, GapRuleCountsWholeSecondsEitherWay) {
  struct Case {
    int gap;
    int lastCheckAgo;     // whole seconds before now; negative = in the future
    double clockAdvance;  // then the clock moves on by this much
    bool runs;
  };
  // Gap 10 with LastCheck 10 s ago does not run and 11 s does; 0.9 s of clock movement still
  // counts as 10 whole seconds. A LastCheck 10 s in the future blocks and 11 s runs, so the
  // distance counts in both directions.
  const Case cases[] = {{10, 10, 0, false}, {10, 10, 0.9, false}, {10, 11, 0, true}, {15, 15, 0, false},
                        {15, 16, 0, true},  {10, -10, 0, false},  {10, -11, 0, true}, {10, 0, 0, false}};
  const TDateTime start = now_.load();
  for (const auto& c : cases) {
    SCOPED_TRACE("gap " + std::to_string(c.gap) + ", LastCheck " + std::to_string(c.lastCheckAgo) + " s ago + " +
                 std::to_string(c.clockAdvance));
    now_ = start;
    // Resetting the clock and the table gives each case a fresh first-run row.
    store_->GetDatabase().Execute("DELETE FROM Settings");
    {
      TTestTracker first(Traits(c.gap));
      first.Initialise();
      // The first tracker is destroyed at the end of this block, so the second one loads the
      // edited row from the store.
      SetLastCheck(first, IncSecond(start, -c.lastCheckAgo));
    }
    // A restart reads the stored row (the in-memory row is authoritative afterwards).
    TTestTracker t(Traits(c.gap));
    t.Initialise();
    Advance(c.clockAdvance);
    t.ThreadTask();
    EXPECT_EQ(t.passes, c.runs ? 1 : 0);
    if (c.runs) {
      EXPECT_EQ(LastCheck(t), DateTimeToIso(now_.load())) << "the pass writes the current time";
    }
  }
}

// Once a run has passed, gaps and retries are time that passed: setting the
// wall clock back an hour stalls nothing, setting it forward hurries nothing.
TEST_F(TrackerFrameworkTest, AWallClockSetBackOrForwardNeitherStallsNorHurriesThePasses) {
  for (double jump : {-3600.0, 3600.0}) {
    SCOPED_TRACE("the wall clock set by " + std::to_string(jump) + " s");
    store_->GetDatabase().Execute("DELETE FROM Settings");
    TTestTracker t(Traits(10));
    t.Initialise();
    t.ThreadTask();
    ASSERT_EQ(t.passes, 1);
    SetWallClock(jump);
    // 10.5 s after the first pass is within the gap; 0.6 s more makes 11.1 s, which is past it,
    // although the wall clock also jumped by an hour.
    Advance(10.5);
    t.ThreadTask();
    EXPECT_EQ(t.passes, 1) << "not before the gap";
    Advance(0.6);
    t.ThreadTask();
    EXPECT_EQ(t.passes, 2) << "after the gap";
    EXPECT_EQ(LastCheck(t), DateTimeToIso(now_.load()));

    // A failed pass is tried again after the gap, whatever the clock did meanwhile.
    t.detect = [] () -> bool { throw std::runtime_error("POS away"); };
    // With lastCheckAfterFailure set, the failed third pass still resets the wait, and the next
    // one comes 11 s later despite the second jump.
    Advance(11);
    t.ThreadTask();
    ASSERT_EQ(t.passes, 3);
    SetWallClock(jump);
    t.detect = [] { return true; };
    Advance(11);
    t.ThreadTask();
    EXPECT_EQ(t.passes, 4);
  }
}

TEST_F(TrackerFrameworkTest, FailedPassWithoutLastCheckIsRetriedWithAGrowingBackOffAndFoldedErrors) {
  TTestTracker t(Traits(10, /*lastCheckAfterFailure=*/false));
  // The explicit bool return type lets a lambda that only throws fit std::function<bool()>.
  t.detect = [] () -> bool { throw std::runtime_error("Invalid column name 'Bogus'"); };
  t.Initialise();
  std::string before = LastCheck(t);
  t.ThreadTask();
  EXPECT_EQ(t.passes, 1);
  EXPECT_EQ(LastCheck(t), before) << "no LastCheck after a failed pass";
  // Retries come after 0.1 s, then 0.2 s, 0.4 s ... not on every 100 ms turn.
  std::vector<double> waits = {0.1, 0.2, 0.4, 0.8};
  for (double w : waits) {
    // Each step stops 0.05 s short of the expected wait and expects no pass, then expects one pass
    // after the last 0.05 s; the waits add up to 1.5 s for five failures in all.
    Advance(w - 0.05);
    t.ThreadTask();
    int before = t.passes;
    Advance(0.05);
    t.ThreadTask();
    EXPECT_EQ(t.passes, before + 1) << "retry after " << w << " s";
  }
  // Five failures within a minute produce a single Error line.
  EXPECT_EQ(log_.Count("[TTestTracker.ThreadTask] Error : Invalid column name 'Bogus'"), 1u)
      << "identical errors within a minute are folded";
  Advance(61);
  t.ThreadTask();
  // After 61 s the sixth failure is logged together with the count of the four folded ones.
  EXPECT_TRUE(log_.Contains("[TTestTracker.ThreadTask] Error : Invalid column name 'Bogus' (repeated 4 times since the last report)"));
  // The back-off never exceeds the minimum gap.
  for (int i = 0; i < 10; ++i) {
    // 10.01 s is just past the 10 second gap, so one pass per step shows the doubling back-off
    // stops growing at the gap.
    Advance(10.01);
    int before = t.passes;
    t.ThreadTask();
    EXPECT_EQ(t.passes, before + 1);
  }
}

TEST_F(TrackerFrameworkTest, FailedPassWritesLastCheckWhenTheTrackerSaysSo) {
  TTestTracker t(Traits(10, /*lastCheckAfterFailure=*/true));
  t.detect = [] () -> bool { throw std::runtime_error("timeout"); };
  t.Initialise();
  t.ThreadTask();
  // The failed pass still writes the current time, 14:00:00, so the 5 s later call falls within
  // the gap.
  EXPECT_EQ(LastCheck(t), "2024-03-05T14:00:00");
  Advance(5);
  t.ThreadTask();
  EXPECT_EQ(t.passes, 1) << "the next attempt waits for the gap";
  EXPECT_EQ(log_.Count("[TTestTracker.ThreadTask] Error : timeout"), 1u);
}

TEST_F(TrackerFrameworkTest, APassThatFetchedNothingWritesNoLastCheckAndBacksOff) {
  TTestTracker t(Traits());
  t.detect = [] { return false; };
  t.Initialise();
  std::string before = LastCheck(t);
  t.ThreadTask();
  // Detect returning false writes no LastCheck and is not retried 0.05 s later, and it logs no
  // error.
  Advance(0.05);
  t.ThreadTask();
  EXPECT_EQ(t.passes, 1);
  EXPECT_EQ(LastCheck(t), before);
  EXPECT_FALSE(log_.Contains("Error"));
}

TEST_F(TrackerFrameworkTest, WithoutADatabaseManagerInitialiseLogsAndGoesOn) {
  // Without a manager factory, Initialise logs the failure, does not throw, and still loads or
  // makes the settings row.
  di_->RemoveNamedFactory(IDBManager::IID, "plinth");
  TTestTracker t(Traits());
  EXPECT_NO_THROW(t.Initialise());
  EXPECT_TRUE(log_.Contains("[TTestTracker.Initialise] Error : Could no make IDBManager"));
  EXPECT_GT(t.Settings().ID, 0) << "the settings row is still loaded";
}

TEST_F(TrackerFrameworkTest, StopReturnsAtOnceAndFinaliseWaitsForTheRunningPass) {
  TTestTracker t(Traits());
  std::atomic<bool> inPass{false}, passDone{false};
  t.detect = [&] {
    inPass = true;
    std::this_thread::sleep_for(300ms);
    passDone = true;
    return true;
  };
  t.Initialise();
  t.Start();
  // Waits until the worker is inside the 300 ms Detect; Stop must return within 50 ms, while
  // Finalise must block until the pass ends.
  ASSERT_TRUE(test::WaitUntil([&] { return inPass.load(); }, 2s));
  auto before = std::chrono::steady_clock::now();
  t.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  t.Finalise();
  EXPECT_TRUE(passDone) << "Finalise returns only after the pass";
}

}  // namespace
}  // namespace courio
