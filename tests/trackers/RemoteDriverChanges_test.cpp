// The remote driver-changes tracker: driver statuses from a local HTTP cloud
// written into the attendance of the embedded POS.
#include "trackers/implCourioEventTrackerRemoteDriverChanges.hpp"

#include <functional>

#include "common/util/StrUtils.hpp"
#include "trackers/RemoteChangesTestCloud.hpp"
#include "trackers/TrackerOnPosSupport.hpp"

namespace courio {
namespace {

// The password holds a colon and a space, so the Basic header check in the first-run test covers
// both in the encoded "user:password".
const char* const kUser = "store7@courio.test";
const char* const kPassword = "pa:ss word";
// Prefix of every line the tracker's pass logs; the tests match on it and strip it to compare the
// rest of each line.
const char* const kTask = "[TCourioEventTrackerRemoteDriverChanges.ThreadTask] ";

// Builds one entry of the cloud's "changes" array. The id and status are TJson so cases can pass a
// number, null or text where a string or integer is usual. The default time is the one the
// clock-in cases expect to find as the new row's InDateTime.
TJson Change(TJson externalId, TJson status, TJson time = "2024-05-02T13:50:00") {
  return {{"id", 3}, {"external_id", externalId}, {"current_status", status}, {"timestamp_status", time}};
}

// A null since leaves the key out, which the "no since" cases rely on. The default since is the
// mark every case expects in LastSince afterwards.
std::string Answer(TJson changes, TJson since = "2024-05-02T13:59:30") {
  TJson a = {{"changes", std::move(changes)}};
  if (!since.is_null()) a["since"] = std::move(since);
  return JsonDump(a);
}

// Each test gets a local cloud whose base URL goes into the shared WebService row, and the Account
// row that the request's Basic header is built from.
class RemoteDriverChangesTest : public test::TrackerOnPosTest {
 protected:
  void SetUp() override {
    TrackerOnPosTest::SetUp();
    SharedRow("WebService", {{"Url", cloud_.BaseURL()}});
    SharedRow("Account", {{"email_address", kUser}, {"password", kPassword}});
    Sql("DELETE FROM ATTEND");  // the shop's rows of yesterday
  }
  // Initialise runs before any pass; the first-run test shows that LastSince already holds today's
  // midnight at that point.
  std::unique_ptr<TCourioEventTrackerRemoteDriverChanges> MakeTracker() {
    auto t = std::make_unique<TCourioEventTrackerRemoteDriverChanges>();
    t->Initialise();
    return t;
  }
  // std::to_string of a bool gives "1" or "0", which the INSERT takes as the flag. The values go
  // into the statement unquoted by any helper, so callers pass plain numbers.
  void AttendRow(const std::string& emp, const char* in, bool clockedOut, bool onDelivery) {
    Sql("INSERT INTO ATTEND (EmpNum, InDateTime, ClockedOut, OnDelivery) VALUES ('" + emp + "', '" + in + "', " +
        std::to_string(clockedOut) + ", " + std::to_string(onDelivery) + ")");
  }
  // The employee's attendance rows as "InDateTime clockedOut onDelivery".
  std::vector<std::string> Rows(const std::string& emp) {
    // Rows come back in InvoiceLink order, so a clock-in added by the tracker follows the ones
    // made in setup. A time written as "2024-05-02 09:00:00" reads back as "2024-05-02T09:00:00",
    // and the flags read back as true or false.
    std::vector<std::string> out;
    for (const auto& r : PosRows("SELECT InDateTime, ClockedOut, OnDelivery FROM ATTEND WHERE EmpNum = " +
                                 QuotedStr(emp) + " ORDER BY InvoiceLink"))
      out.push_back(JsonAsText(r["InDateTime"]) + " " + JsonAsText(r["ClockedOut"]) + " " +
                    JsonAsText(r["OnDelivery"]));
    return out;
  }
  // Reads one key of the tracker's settings row, the one named RemoteDriverChanges.
  std::string Stored(const char* key) { return StoredSetting("RemoteDriverChanges", key); }

  // The route takes a possibly negative integer after the path, the store id; the first-run test
  // expects 7 there.
  test::TRemoteChangesTestCloud cloud_{R"(/api/driver/changes/(-?\d+))"};
};

TEST_F(RemoteDriverChangesTest, StatusesWriteTheAttendance) {
  using V = std::vector<std::string>;
  // Rows at nine count as today's. The second case shows that a 05:00 row of the same date counts
  // as the day before.
  const char* nine = "2024-05-02 09:00:00";
  struct Case {
    const char* name;
    std::function<void()> setup;
    TJson change;
    const char* emp;
    V rows;          // the employee's attendance rows afterwards
    const char* log; // a line the pass writes, or nullptr for none
  };
  // Status 0 clocks in at the change's time unless the employee is clocked in today, in which case
  // it only clears OnDelivery. Status 2 sets OnDelivery on today's row even when clocked out, and
  // never clocks in. The statuses -1, 1, null and "2" as text change nothing. Only ids starting
  // with PLINTH_ in any case reach an employee, and the rest of the id is the employee number.
  const Case cases[] = {
      {"0, not clocked in today: clocked in at the cloud's time", [] {}, Change("PLINTH_0042", 0), "0042",
       V{"2024-05-02T13:50:00 false false"}, nullptr},
      {"0, only yesterday's row: clocked in", [&] { AttendRow("0042", "2024-05-02 05:00:00", false, true); },
       Change("PLINTH_0042", 0), "0042", V{"2024-05-02T05:00:00 false true", "2024-05-02T13:50:00 false false"},
       nullptr},
      {"0, clocked in and on the road", [&] { AttendRow("0042", nine, false, true); }, Change("PLINTH_0042", 0),
       "0042", V{"2024-05-02T09:00:00 false false"}, "Setting Driver : 0042 to not OnDelivery"},
      {"0, clocked out", [&] { AttendRow("0042", nine, true, false); }, Change("PLINTH_0042", 0), "0042",
       V{"2024-05-02T09:00:00 true false", "2024-05-02T13:50:00 false false"}, nullptr},
      {"2, in the store", [&] { AttendRow("0042", nine, false, false); }, Change("PLINTH_0042", 2), "0042",
       V{"2024-05-02T09:00:00 false true"}, "Setting Driver : 0042 to OnDelivery"},
      {"2, already on the road", [&] { AttendRow("0042", nine, false, true); }, Change("PLINTH_0042", 2), "0042",
       V{"2024-05-02T09:00:00 false true"}, nullptr},
      {"2, not clocked in: not clocked in by it", [] {}, Change("PLINTH_0042", 2), "0042", V{}, nullptr},
      {"2, clocked out", [&] { AttendRow("0042", nine, true, false); }, Change("PLINTH_0042", 2), "0042",
       V{"2024-05-02T09:00:00 true true"}, "Setting Driver : 0042 to OnDelivery"},
      {"-1", [&] { AttendRow("0042", nine, false, true); }, Change("PLINTH_0042", -1), "0042",
       V{"2024-05-02T09:00:00 false true"}, nullptr},
      {"1", [] {}, Change("PLINTH_0042", 1), "0042", V{}, nullptr},
      {"null", [] {}, Change("PLINTH_0042", nullptr), "0042", V{}, nullptr},
      {"2 as text", [&] { AttendRow("0042", nine, false, false); }, Change("PLINTH_0042", "2"), "0042",
       V{"2024-05-02T09:00:00 false false"}, nullptr},
      {"lower-case prefix", [] {}, Change("plinth_0043", 0), "0043", V{"2024-05-02T13:50:00 false false"}, nullptr},
      {"prefix later in the text", [] {}, Change("X_PLINTH_0043", 0), "0043", V{}, nullptr},
      {"a driver of another system", [] {}, Change(77, 0), "77", V{}, nullptr},
      {"unknown employee", [] {}, Change("PLINTH_9999", 0), "9999", V{}, nullptr},
      {"a quote in the number", [&] { possim::AddEmployee(posPath_, {"O'Hara", "Kim", "O'Hara"}); },
       Change("PLINTH_O'Hara", 0), "O'Hara", V{"2024-05-02T13:50:00 false false"}, nullptr},
  };
  // Each case starts with no attendance and no settings row, so MakeTracker makes a fresh row and
  // the case's pass is compared alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM ATTEND");
    store_->GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'RemoteDriverChanges'");
    c.setup();
    cloud_.Answer(Answer(TJson::array({c.change})));
    // Taken before the pass so only the lines this case writes are compared.
    const size_t before = log_.Messages().size();
    auto t = MakeTracker();
    t->ThreadTask();
    EXPECT_EQ(Rows(c.emp), c.rows);
    std::vector<std::string> settings;
    for (size_t i = before; i < log_.Messages().size(); ++i)
      if (log_.Messages()[i].find("Setting Driver") != std::string::npos) settings.push_back(log_.Messages()[i]);
    EXPECT_EQ(settings, c.log ? V{std::string(kTask) + c.log} : V{});
    // The mark moves even when every change of the answer was ignored or named an unknown
    // employee.
    EXPECT_EQ(Stored("LastSince"), "2024-05-02T13:59:30");
  }
  EXPECT_FALSE(log_.Contains(std::string(kTask) + "Error"));
  // A clock-in takes the employee's rates and starts at zero.
  Sql("DELETE FROM ATTEND");
  store_->GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'RemoteDriverChanges'");
  cloud_.Answer(Answer(TJson::array({Change("PLINTH_0042", 0)})));
  MakeTracker()->ThreadTask();
  // JsonDump compares the exact form, so the rates must come back as these numbers and the starts
  // as integer zeros.
  EXPECT_EQ(JsonDump(PosRows("SELECT HourlyRate, KmRate, OdoStart, Float FROM ATTEND")),
            R"([{"HourlyRate":25.5,"KmRate":0.85,"OdoStart":0,"Float":0}])");
}

TEST_F(RemoteDriverChangesTest, FirstRunAsksSinceMidnightAndChangesApplyInOrder) {
  // Local time equals UTC here, so the answer's "13:59:30.500+00:00" is stored as 13:59:30.
  test::TFixedZone utc("UTC0");  // the answer's "since" is in UTC
  AttendRow("0042", "2024-05-02 09:00:00", false, false);
  // 0042 gets 2 and then 0 in one answer; the expected rows show the pass applies them in the
  // order listed, leaving him off the road.
  cloud_.Answer(Answer(TJson::array({Change("PLINTH_0042", 2), Change("PLINTH_0042", 0), Change("PLINTH_0044", 0)}),
                       "2024-05-02T13:59:30.500+00:00"));
  auto t = MakeTracker();
  EXPECT_EQ(t->Url(), cloud_.BaseURL());
  EXPECT_EQ(t->Email(), kUser);
  EXPECT_EQ(t->StoreId(), 7);
  EXPECT_EQ(Stored("LastSince"), "2024-05-02T00:00:00");
  t->ThreadTask();

  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/driver/changes/7");
  // The request's since uses a space between date and time, while the stored LastSince uses a T.
  EXPECT_EQ(requests[0].since, "2024-05-02 00:00:00");
  EXPECT_EQ(requests[0].authorization, "Basic " + Base64Encode(std::string(kUser) + ":" + kPassword));
  EXPECT_EQ(Rows("0042"), (std::vector<std::string>{"2024-05-02T09:00:00 false false"})) << "on the road, then back";
  EXPECT_EQ(Rows("0044"), (std::vector<std::string>{"2024-05-02T13:50:00 false false"}));
  std::vector<std::string> task;
  for (const auto& m : log_.Messages())
    if (m.rfind(kTask, 0) == 0) task.push_back(m.substr(std::string(kTask).size()));
  EXPECT_EQ(task, (std::vector<std::string>{"Checking for remote changes since : 2024-05-02T00:00:00",
                                            "Found 3 changes", "Setting Driver : 0042 to OnDelivery",
                                            "Setting Driver : 0042 to not OnDelivery"}));
  EXPECT_TRUE(log_.Contains("[TPlinthAttend.ClockInEmployee] Fetch Employee : True"));
  EXPECT_EQ(Stored("LastSince"), "2024-05-02T13:59:30") << "the cloud's mark, local, fraction dropped";
  EXPECT_EQ(Stored("LastCheck"), "2024-05-02T14:00:00");

  // The next pass waits for the gap and asks from the new mark.
  Advance(10.5);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 1u);
  Advance(0.6);
  t->ThreadTask();
  ASSERT_EQ(cloud_.Requests().size(), 2u);
  // The second request asks from the mark stored by the first pass, reformatted to the request's
  // form.
  EXPECT_EQ(cloud_.Requests()[1].since, FormatDateTime("yyyy-mm-dd hh:nn:ss", IsoToDateTime(Stored("LastSince"))));
}

// LastCheck moves whenever the cloud answered anything, even a 500 or a page that is not JSON, and
// stays when nothing came back. LastSince moves only when the changes were read and the answer had
// a readable since. A bad single change is skipped with a warning and does not stop the others.
TEST_F(RemoteDriverChangesTest, Bookkeeping) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool lastCheckMoves;
    bool lastSinceMoves;
    bool applied;       // the 0044 clock-in of the answer was made
    const char* error;  // the start of the logged error, or nullptr
    const char* warning;  // the start of a warning after the task's prefix, or nullptr
  };
  const std::string good = Answer(TJson::array({Change("PLINTH_0044", 0)}));
  const Case cases[] = {
      {"all handled", good, 200, true, true, true, nullptr, nullptr},
      {"no since", Answer(TJson::array({Change("PLINTH_0044", 0)}), nullptr), 200, true, false, true, nullptr,
       "The answer has no \"since\" : LastSince stays 2024-05-02T00:00:00"},
      {"not JSON", "<html>502 Bad Gateway</html>", 200, true, false, false, nullptr, nullptr},
      {"no changes array", R"({"error":"store unknown","since":"2024-05-02T13:00:00"})", 200, true, false, false,
       "The answer has no \"changes\" array", nullptr},
      // One change that cannot be read is skipped; the others apply and the mark moves on.
      {"a change not an object", Answer(TJson::array({Change("PLINTH_0044", 0), 5})), 200, true, true, true, nullptr,
       "Skipped : Change 1 of the answer is not an object : 5"},
      {"a clock-in time not a time", Answer(TJson::array({Change("PLINTH_0042", 0, "soon"), Change("PLINTH_0044", 0)})),
       200, true, true, true, nullptr, "Skipped : Change 0 of the answer: \"timestamp_status\" is not a date-time : \"soon\""},
      // A "since" that cannot be read is like none.
      {"since not a time", Answer(TJson::array({Change("PLINTH_0044", 0)}), "later"), 200, true, false, true, nullptr,
       "The answer: \"since\" is not a date-time : \"later\" : LastSince stays 2024-05-02T00:00:00"},
      {"an error status", good, 500, true, false, false, "The cloud answered with status 500", nullptr},
      {"no answer", "", 200, false, false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM ATTEND");
    store_->GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'RemoteDriverChanges'");
    cloud_.Answer(c.body, c.status);
    auto t = MakeTracker();
    // Counted before the pass because the log keeps the lines of earlier cases.
    const size_t errors = log_.Count(std::string(kTask) + "Error : ");
    const size_t warnings = c.warning ? log_.Count(std::string(kTask) + c.warning) : 0;
    t->ThreadTask();
    // A fresh settings row starts LastCheck a day before the test clock's 14:00.
    EXPECT_EQ(Stored("LastCheck"), c.lastCheckMoves ? "2024-05-02T14:00:00" : "2024-05-01T14:00:00");
    EXPECT_EQ(Stored("LastSince"), c.lastSinceMoves ? "2024-05-02T13:59:30" : "2024-05-02T00:00:00");
    // One 0044 row means the answer's clock-in was made; none means the pass applied nothing.
    EXPECT_EQ(Rows("0044").size(), c.applied ? 1u : 0u);
    // 0042 never gets a row: in the case with "soon" as its time, its change is the one skipped.
    EXPECT_TRUE(Rows("0042").empty());
    EXPECT_EQ(log_.Count(std::string(kTask) + "Error : "), errors + (c.error ? 1 : 0));
    if (c.error) {
      EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : " + c.error));
    }
    if (c.warning) {
      EXPECT_EQ(log_.Count(std::string(kTask) + c.warning), warnings + 1);
    }
  }
}

// A failure of the POS while changes are applied fails the pass and keeps
// the mark; the retry fetches the same changes and does not apply the ones
// handled before the failure again. The same clock-in listed again (a cloud
// without "since") never makes a second attendance row.
TEST_F(RemoteDriverChangesTest, AChangeIsAppliedOnceWhateverTheCloudListsAgain) {
  AttendRow("0042", "2024-05-02 09:00:00", false, false);
  // 0042 goes on the road (OnDelivery set), then the POS goes away before 0044's clock-in.
  const std::string answer = Answer(TJson::array({Change("PLINTH_0042", 2), Change("PLINTH_0044", 0)}), nullptr);
  cloud_.Answer(answer);
  auto t = MakeTracker();
  // The trigger aborts only inserts, so 0042's update goes through while 0044's clock-in, a new
  // row, fails the pass.
  Sql("CREATE TRIGGER away BEFORE INSERT ON ATTEND BEGIN SELECT RAISE(ABORT, 'the POS went away'); END");
  t->ThreadTask();
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : "));
  // The mark stays at midnight, so the next pass asks for the same changes again.
  EXPECT_EQ(Stored("LastSince"), "2024-05-02T00:00:00");
  EXPECT_EQ(Rows("0042"), (std::vector<std::string>{"2024-05-02T09:00:00 false true"}));
  // The driver comes back meanwhile; the retry must not send him on the road again.
  Sql("DROP TRIGGER away; UPDATE ATTEND SET OnDelivery = 0 WHERE EmpNum = '0042'");
  // Each pass is 11 s after the last, past the gap, and the cloud gives the same answer each time.
  for (int pass = 0; pass < 3; ++pass) {
    Advance(11);
    t->ThreadTask();
  }
  EXPECT_EQ(Rows("0042"), (std::vector<std::string>{"2024-05-02T09:00:00 false false"})) << "applied once";
  EXPECT_EQ(Rows("0044"), (std::vector<std::string>{"2024-05-02T13:50:00 false false"})) << "one clock-in row";
  // One line over all four passes shows the 2 for 0042 was not applied again after the failure.
  EXPECT_EQ(log_.Count(std::string(kTask) + "Setting Driver : 0042 to OnDelivery"), 1u);
}

TEST_F(RemoteDriverChangesTest, AnUnreadableDayStartEndsThePassBeforeTheCloudIsAsked) {
  // A business-day start that cannot be read ends the pass before any request, so LastCheck keeps
  // the fresh row's value.
  possim::SetDayStart(posPath_, "dawn");
  cloud_.Answer(Answer(TJson::array({Change("PLINTH_0044", 0)})));
  auto t = MakeTracker();
  t->ThreadTask();
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : The business-day start 'dawn'"));
  EXPECT_EQ(Stored("LastCheck"), "2024-05-01T14:00:00") << "nothing was fetched";

  // Retried with a growing back-off, not at every run of the task.
  possim::SetDayStart(posPath_, "06:00");
  // No request 0.05 s after the failure and one at 0.11 s: the first wait lies between the two.
  Advance(0.05);
  t->ThreadTask();
  EXPECT_TRUE(cloud_.Requests().empty());
  Advance(0.06);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 1u);
  EXPECT_EQ(Rows("0044").size(), 1u);
}

// Registering adds a named factory that builds this tracker type, and unregistering removes it
// again.
TEST_F(RemoteDriverChangesTest, RegistersItsNamedFactory) {
  RegisterRemoteDriverChangesTracker(*di_);
  ICourioEventTrackerPtr a;
  ASSERT_TRUE(di_->CreateNamedInstance("RemoteDriverChanges", a));
  EXPECT_TRUE(std::dynamic_pointer_cast<TCourioEventTrackerRemoteDriverChanges>(a));
  UnregisterRemoteDriverChangesTracker(*di_);
  EXPECT_FALSE(di_->HasNamedFactory(ICourioEventTracker::IID, "RemoteDriverChanges"));
}

}  // namespace
}  // namespace courio
