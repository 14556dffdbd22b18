// The driver-events tracker: changes between two attendance lists become
// DriverEvents (1 clocked in, 2 left the store, 3 back at the store). The
// lists come from a scripted attendance component here, and from the
// embedded POS in the last tests.
#include "trackers/implCourioEventTrackerDriverEvents.hpp"

#include "support/FakeDBManager.hpp"
#include "support/StoreSupport.hpp"
#include "trackers/TrackerOnPosSupport.hpp"

namespace courio {
namespace {

// The prefix of every log line that a pass writes.
const char* const kTask = "[TCourioEventTrackerDriverEvents.ThreadTask] ";

// Hands out the list a test sets; can refuse to initialise.
struct TAttendScript {
  // The list each fetch returns; tests replace it between passes.
  TJson current = TJson::array();
  // When non-empty, Initialise throws it as std::invalid_argument on every call.
  std::string initialiseError;
  bool unreadable = false;  // the list cannot be read (the POS query fails)
};

class TScriptedAttend final : public IPlinthAttend {
 public:
  explicit TScriptedAttend(std::shared_ptr<TAttendScript> script) : script_(std::move(script)) {}
  void Initialise(IDBManagerPtr) override {
    if (!script_->initialiseError.empty()) throw std::invalid_argument(script_->initialiseError);
  }
  bool FetchCurretAttendJSON(TJson& attend) override {
    // An unreadable list is reported as failure together with an empty array.
    attend = script_->unreadable ? TJson::array() : script_->current;
    return !script_->unreadable;
  }
  // Calls the tracker is not expected to make throw, so they would show up as errors.
  void FetchEmployeeAttendJSON(const std::string&, TJson&) override { throw std::logic_error("not used"); }
  bool FetchEmployeeJSON(const std::string&, TJson&) override { throw std::logic_error("not used"); }
  void ClockInEmployee(const std::string&, TDateTime, double, double) override { throw std::logic_error("not used"); }
  bool IsClockedOut(const TJson&) override { throw std::logic_error("not used"); }

 private:
  std::shared_ptr<TAttendScript> script_;
};

// A null `in` means not clocked in, with ClockedOut null as well; otherwise ClockedOut is false.
// onDelivery is stored as given, null included.
TJson Driver(const std::string& emp, TJson in, TJson onDelivery) {
  return {{"EmpNum", emp}, {"InDateTime", in}, {"OutDateTime", nullptr},
          {"ClockedOut", in.is_null() ? TJson() : TJson(false)}, {"OnDelivery", onDelivery}};
}

class DriverEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting([this] { return now_.load(); });
    di_ = std::make_shared<TPlinthDI>();
    // Each request gets a new fake database manager.
    di_->AddNamedFactory(IDBManager::IID, "plinth", std::make_shared<TPlinthFnFactory>([] {
                           return std::static_pointer_cast<IInterface>(std::make_shared<test::TFakeDBManager>());
                         }));
    // Every attendance object shares script_, so a change the test makes to the script reaches one
    // the tracker already holds.
    di_->AddFactory(IPlinthAttend::IID, std::make_shared<TPlinthFnFactory>([this] {
                      return std::static_pointer_cast<IInterface>(std::make_shared<TScriptedAttend>(script_));
                    }));
    store_ = std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"));
    di_->AddInstance<ICourioDataStore>(store_);
    SetPlinthDI(di_);
  }
  void TearDown() override {
    SetPlinthDI(nullptr);
    SetClockForTesting(nullptr);
  }
  // Only the wall clock is hooked here, and moving it is all a gap check sees.
  void Advance(double seconds) { now_ = now_ + seconds / 86400; }
  std::unique_ptr<TCourioEventTrackerDriverEvents> MakeTracker(TJson first) {
    // The list is set before Initialise so the first snapshot is taken from `first`.
    script_->current = std::move(first);
    auto t = std::make_unique<TCourioEventTrackerDriverEvents>();
    t->Initialise();
    return t;
  }
  // One pass after the gap over `list`.
  void Pass(TCourioEventTrackerDriverEvents& t, TJson list) {
    script_->current = std::move(list);
    Advance(11);
    t.ThreadTask();
  }
  std::vector<TSQLDriverEvent> Events() {
    std::vector<TSQLDriverEvent> out;
    // Fetches events one by one in ID order, stopping when none is left above the last ID, so they
    // come back in the order they were added.
    for (long long last = 0;;) {
      TSQLDriverEvent e;
      if (!store_->GetORM().Retrieve("ID > ? ORDER BY ID", {last}, e)) return out;
      last = e.ID;
      out.push_back(e);
    }
  }
  std::vector<std::string> Summary() {  // "<emp>:<type>" per event
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.EmpNum + ":" + std::to_string(e.EventType));
    return out;
  }
  std::string LastTimestamp() {
    TSQLSettings row;
    // Reads the stored row rather than the tracker's copy.
    store_->GetORM().Retrieve("Name = 'DriverEvents'", {}, row);
    return JsonAsText(JsonGet(row.Value, "LastTimestamp"));
  }

  test::TempDir dir_;
  test::LogCapture log_;
  // Atomic because the worker thread in RunsOnItsWorkerThreadUntilStopped reads it.
  std::atomic<TDateTime> now_{EncodeDateTime(2024, 5, 2, 14, 0, 0)};
  // Made before SetUp; the factory lambda reads script_ through `this` only when it is called.
  std::shared_ptr<TAttendScript> script_ = std::make_shared<TAttendScript>();
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<TCourioDataStore> store_;
};

TEST_F(DriverEventsTest, StateTable) {
  const TJson nine = "2024-05-02T09:00:00", ten = "2024-05-02T10:00:00";
  struct Case {
    const char* name;
    TJson previous, current;  // the driver before and now
    std::vector<int> types;   // events of the driver, in order
  };
  // Examples: "clocked in and already out" gives a clock-in then a departure; a new InDateTime
  // while in gives nothing; a driver missing from the previous list gives nothing; "ab42" and
  // "AB42" count as one driver.
  const Case cases[] = {
      {"no attendance now", Driver("0042", nine, true), Driver("0042", nullptr, nullptr), {}},
      {"clocked in", Driver("0042", nullptr, nullptr), Driver("0042", ten, false), {1}},
      {"clocked in and already out", Driver("0042", nullptr, nullptr), Driver("0042", ten, true), {1, 2}},
      {"left the store", Driver("0042", nine, false), Driver("0042", nine, true), {2}},
      {"back at the store", Driver("0042", nine, true), Driver("0042", nine, false), {3}},
      {"still out", Driver("0042", nine, true), Driver("0042", nine, true), {}},
      {"still in", Driver("0042", nine, false), Driver("0042", nine, false), {}},
      {"clocked in again the same day", Driver("0042", nine, false), Driver("0042", ten, false), {}},
      {"OnDelivery never set reads as in", Driver("0042", nullptr, nullptr), Driver("0042", ten, nullptr), {1}},
      {"OnDelivery cleared to null", Driver("0042", nine, true), Driver("0042", nine, nullptr), {3}},
      {"numbers differing in case are one driver", Driver("ab42", nine, false), Driver("AB42", nine, true), {2}},
      {"a driver new to the list", Driver("0043", nine, false), Driver("0042", ten, true), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared so each case starts with a new settings row and no events.
    store_->GetDatabase().Execute("DELETE FROM DriverEvent; DELETE FROM Settings");
    auto t = MakeTracker(TJson::array({c.previous}));
    Pass(*t, TJson::array({c.current}));
    auto events = Events();
    std::vector<int> types;
    for (const auto& e : events) {
      types.push_back(e.EventType);
      EXPECT_EQ(e.EmpNum, JsonAsText(c.current["EmpNum"]));
      EXPECT_EQ(e.EventData, JsonDump(c.current)) << "the driver as listed now";
      EXPECT_EQ(e.UploadStatus, 0);
      // A clock-in carries the attendance row's time, the others the pass's.
      EXPECT_EQ(DateTimeToIso(e.Timestamp),
                e.EventType == 1 ? JsonAsText(c.current["InDateTime"]) : DateTimeToIso(now_.load()));
    }
    EXPECT_EQ(types, c.types);
    if (!events.empty()) {
      // LastTimestamp follows the timestamp of the last event written.
      EXPECT_EQ(LastTimestamp(), DateTimeToIso(events.back().Timestamp));
    }
    ASSERT_TRUE(t->Snapshot().has_value());
    EXPECT_EQ(*t->Snapshot(), TJson::array({c.current})) << "the current list is the next pass's snapshot";
  }
  EXPECT_FALSE(log_.Contains("Error"));
}

TEST_F(DriverEventsTest, OutInOutAcrossPassesAndSeveralDriversInListOrder) {
  const TJson nine = "2024-05-02T09:00:00";
  auto t = MakeTracker(TJson::array({Driver("0042", nine, false), Driver("0043", nullptr, nullptr)}));
  Pass(*t, TJson::array({Driver("0042", nine, true), Driver("0043", "2024-05-02T14:00:05", true)}));
  Pass(*t, TJson::array({Driver("0042", nine, false), Driver("0043", "2024-05-02T14:00:05", true)}));
  Pass(*t, TJson::array({Driver("0042", nine, true), Driver("0043", "2024-05-02T14:00:05", false)}));
  // Drivers are handled in list order within a pass; 0043's clock-in and departure in the first
  // pass come after 0042's departure.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:2", "0043:1", "0043:2", "0042:3", "0042:2", "0043:3"}));
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Driver 0043 : Clocked In at 2024-05-02T14:00:05"));
}

// The POS lists a driver twice when two of his attendance rows share the
// latest InDateTime. He is one driver, in the state of the later row (by
// InvoiceLink), whatever order the rows come in: one change, not one per pass.
TEST_F(DriverEventsTest, ADriverListedTwiceIsOneDriverInTheStateOfTheLaterRow) {
  const TJson nine = "2024-05-02T09:00:00";
  // Two rows of one driver with the same InDateTime, told apart by InvoiceLink; the higher link
  // decides his state.
  auto row = [&](TJson onDelivery, int link) {
    TJson d = Driver("0042", nine, std::move(onDelivery));
    d["InvoiceLink"] = link;
    return d;
  };
  auto t = MakeTracker(TJson::array({row(false, 7)}));
  Pass(*t, TJson::array({row(false, 7), row(true, 9)}));
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:2"}));
  for (int pass = 0; pass < 3; ++pass) {
    // The order of the rows alternates between passes, yet no event follows because the link 9 row
    // stays on delivery.
    Pass(*t, pass % 2 ? TJson::array({row(false, 7), row(true, 9)}) : TJson::array({row(true, 9), row(false, 7)}));
  }
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:2"})) << "no change while both rows stay as they are";
  // The snapshot keeps only the deciding row, not both.
  EXPECT_EQ(*t->Snapshot(), TJson::array({row(true, 9)}));
  // The later row says he is back: one return.
  Pass(*t, TJson::array({row(true, 7), row(false, 9)}));
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:2", "0042:3"}));
}

TEST_F(DriverEventsTest, APassFailingHalfWayNeverRecordsAChangeTwice) {
  auto t = MakeTracker(TJson::array({Driver("0042", nullptr, nullptr), Driver("0043", nullptr, nullptr)}));
  // 0042 clocks in; 0043's attendance time cannot be read, which ends the pass.
  Pass(*t, TJson::array({Driver("0042", "2024-05-02T14:00:03", true), Driver("0043", "half past two", false)}));
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:1", "0042:2"}));
  EXPECT_EQ(log_.Count(std::string(kTask) + "Error : "), 1u);
  EXPECT_TRUE(log_.Contains("half past two"));

  Pass(*t, TJson::array({Driver("0042", "2024-05-02T14:00:03", true), Driver("0043", "2024-05-02T14:00:04", false)}));
  // The second pass does not repeat 0042's events, so its new state was kept even though the
  // earlier pass failed.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:1", "0042:2", "0043:1"})) << "0042 is not recorded again";
}

TEST_F(DriverEventsTest, WithoutAFirstSnapshotTheFirstPassTakesItAndRecordsNothing) {
  // Initialise fails, so no snapshot is taken.
  script_->initialiseError = "The business-day start 'soon' (SYSDATA CLASS 'GLOBAL', ITEM 'DAY START') is not a time of day";
  auto t = MakeTracker(TJson::array({Driver("0042", nullptr, nullptr)}));
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerDriverEvents.Initialise] Error : The business-day start 'soon'"));
  EXPECT_FALSE(t->Snapshot().has_value());

  Pass(*t, TJson::array({Driver("0042", nullptr, nullptr)}));
  // While the error is set each pass fails and no snapshot is taken.
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : The business-day start 'soon'")) << "each pass fails too";
  EXPECT_FALSE(t->Snapshot().has_value());

  script_->initialiseError.clear();
  // The first pass that succeeds only takes the snapshot; the driver already out produces no
  // departure.
  Pass(*t, TJson::array({Driver("0042", "2024-05-02T09:00:00", true)}));
  EXPECT_TRUE(Events().empty()) << "a driver already out when the snapshot was taken";
  Pass(*t, TJson::array({Driver("0042", "2024-05-02T09:00:00", false)}));
  // Compared with that snapshot, his return is the only change.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:3"}));
}

TEST_F(DriverEventsTest, AListThatCannotBeReadFailsThePassAndKeepsTheSnapshot) {
  const TJson nine = "2024-05-02T09:00:00";
  auto t = MakeTracker(TJson::array({Driver("0042", nine, false)}));
  script_->unreadable = true;
  // An unreadable list logs an error and leaves the previous snapshot in place.
  Pass(*t, TJson::array());
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : The drivers' attendance could not be read"));
  EXPECT_EQ(*t->Snapshot(), TJson::array({Driver("0042", nine, false)}));

  script_->unreadable = false;
  Pass(*t, TJson::array({Driver("0042", nine, true)}));
  // The departure is found against the kept snapshot.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:2"})) << "the departure made while the POS was away";
}

// A new run starts each driver from the store's last event of that attendance
// row, or as not clocked in when they clocked in after the previous run last
// looked; the first pass records what changed while the service was away.
TEST_F(DriverEventsTest, AFirstSnapshotStartsFromWhatTheStoreLastRecorded) {
  // nine lies before the previous run's LastCheck at 13:50, meanwhile (13:55) after it, and
  // yesterday belongs to an earlier attendance row.
  const TJson nine = "2024-05-02T09:00:00", yesterday = "2024-05-01T18:00:00", meanwhile = "2024-05-02T13:55:00";
  struct Case {
    const char* name;
    bool rowExisted;  // the previous run's row, last checked at 13:50
    TJson recorded;   // the driver of the last recorded event, or null
    TJson now;        // the driver listed at this start
    std::vector<int> types;
  };
  // A clock-in before 13:50 with no recorded event gives nothing, while one at 13:55 gives a
  // clock-in; with no earlier settings row, nothing is recorded.
  const Case cases[] = {
      {"came back while away", true, Driver("0042", nine, true), Driver("0042", nine, false), {3}},
      {"left while away", true, Driver("0042", nine, false), Driver("0042", nine, true), {2}},
      {"unchanged since the last event", true, Driver("0042", nine, true), Driver("0042", nine, true), {}},
      {"number in another case", true, Driver("ab42", nine, false), Driver("AB42", nine, true), {2}},
      {"last event of an earlier row", true, Driver("0042", yesterday, false), Driver("0042", nine, true), {}},
      {"clocked in while away", true, nullptr, Driver("0042", meanwhile, true), {1, 2}},
      {"clocked in again while away", true, Driver("0042", nine, false), Driver("0042", meanwhile, false), {1}},
      {"clocked in before the last look", true, nullptr, Driver("0042", nine, true), {}},
      {"first start on this store", false, nullptr, Driver("0042", meanwhile, true), {}},
      {"not clocked in", true, Driver("0042", nine, true), Driver("0042", nullptr, nullptr), {}},
  };
  // Each case runs twice: once with the snapshot taken at Initialise, and once with Initialise
  // failing so that the first pass takes it.
  for (bool atFirstPass : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (atFirstPass ? ", taken at the first pass" : ", taken at Initialise"));
      store_->GetDatabase().Execute("DELETE FROM DriverEvent; DELETE FROM Settings");
      if (c.rowExisted)
        test::AddSettingsRow(*store_, "DriverEvents",
                             {{"LastCheck", "2024-05-02T13:50:00"}, {"LastTimestamp", "2024-05-02T09:00:00"}});
      // The seeded event's ID; only events above it count as new.
      long long seen = 0;
      if (!c.recorded.is_null()) {
        TSQLDriverEvent e;
        e.EmpNum = JsonAsText(c.recorded["EmpNum"]);
        e.Timestamp = EncodeDateTime(2024, 5, 2, 9, 0, 0);
        e.EventType = 1;
        e.EventData = JsonDump(c.recorded);
        e.UploadStatus = 1;
        seen = store_->GetORM().Add(e);
      }
      script_->initialiseError = atFirstPass ? "the POS is away" : "";
      auto t = MakeTracker(TJson::array({c.now}));
      // Cleared after Initialise so the pass itself can run.
      script_->initialiseError.clear();
      Pass(*t, TJson::array({c.now}));
      std::vector<int> types;
      for (const auto& e : Events())
        if (e.ID > seen) types.push_back(e.EventType);
      EXPECT_EQ(types, c.types);
      EXPECT_EQ(*t->Snapshot(), TJson::array({c.now}));
    }
}

TEST_F(DriverEventsTest, RunsOnItsWorkerThreadUntilStopped) {
  auto t = MakeTracker(TJson::array({Driver("0042", nullptr, nullptr)}));
  // Changed after Initialise but before Start, so the worker's first pass sees the clock-in.
  script_->current = TJson::array({Driver("0042", "2024-05-02T13:59:00", false)});  // before the worker starts
  t->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Events().size() == 1; }, std::chrono::seconds(5)));
  t->Stop();
  t->Finalise();
  // Only one event: the clock is never moved, so the gap keeps the worker from another pass.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"0042:1"})) << "one pass: the gap holds the worker back";
}

TEST_F(DriverEventsTest, RegistersItsNamedFactory) {
  RegisterDriverEventsTracker(*di_);
  ICourioEventTrackerPtr a;
  ASSERT_TRUE(di_->CreateNamedInstance("DriverEvents", a));
  EXPECT_TRUE(std::dynamic_pointer_cast<TCourioEventTrackerDriverEvents>(a));
  UnregisterDriverEventsTracker(*di_);
  EXPECT_FALSE(di_->HasNamedFactory(ICourioEventTracker::IID, "DriverEvents"));
}

// The real attendance component over ODBC; pos-sim stamps with the test clock.
class DriverEventsOnPosTest : public test::TrackerOnPosTest {};

TEST_F(DriverEventsOnPosTest, ClockInDepartureAndReturnFromThePos) {
  TCourioEventTrackerDriverEvents t;
  t.Initialise();
  ASSERT_TRUE(t.Snapshot().has_value());
  EXPECT_EQ(t.Snapshot()->size(), 3u) << "the shop's three active drivers";
  // The first pass compares the snapshot with itself and records nothing.
  t.ThreadTask();  // the first pass compares the snapshot with itself

  possim::ClockIn(posPath_, "0043");
  // pos-sim stamps the clock-in with the test clock, so the event's timestamp equals this value.
  const TDateTime clockedIn = now_.load();
  Advance(11);
  t.ThreadTask();
  possim::SetOnDelivery(posPath_, "0043", true);
  Advance(11);
  t.ThreadTask();
  // The departure carries the time of the pass that saw OnDelivery set.
  const TDateTime left = now_.load();
  possim::SetOnDelivery(posPath_, "0043", false);
  Advance(11);
  t.ThreadTask();

  auto events = Events<TSQLDriverEvent>();
  ASSERT_EQ(events.size(), 3u);
  const int types[] = {1, 2, 3};
  const TDateTime times[] = {clockedIn, left, now_.load()};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].EmpNum, "0043");
    EXPECT_EQ(events[i].EventType, types[i]);
    EXPECT_EQ(DateTimeToIso(events[i].Timestamp), DateTimeToIso(times[i]));
    // OnDelivery is true only in the departure's data.
    EXPECT_EQ(JsonAsBool(ParseJson(events[i].EventData)["OnDelivery"]), i == 1);
  }
  EXPECT_EQ(StoredSetting("DriverEvents", "LastTimestamp"), DateTimeToIso(now_.load()));
  EXPECT_FALSE(log_.Contains("Error"));

  // Away for a while: the driver leaves again; the next run reports it.
  t.Finalise();
  possim::SetOnDelivery(posPath_, "0043", true);
  // The new tracker starts from the store's last event for 0043, so its first pass reports the
  // departure made in between.
  Advance(60);
  TCourioEventTrackerDriverEvents next;
  next.Initialise();
  next.ThreadTask();
  events = Events<TSQLDriverEvent>();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].EventType, 2);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerDriverEvents.Initialise] 1 driver(s) changed since the service last looked"));

  // An unreadable day start makes the pass fail, yet LastCheck is still written with the current
  // time.
  possim::SetDayStart(posPath_, "about six");
  Advance(11);
  next.ThreadTask();
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : The business-day start 'about six'"));
  EXPECT_EQ(StoredSetting("DriverEvents", "LastCheck"), DateTimeToIso(now_.load()));
}

}  // namespace
}  // namespace courio
