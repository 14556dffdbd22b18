// The driver road under rare faults, on the running service: whatever the
// cloud lists and however the POS lists its drivers, an attendance row is
// written once, a driver's change is heard once, and one change the service
// cannot read does not stop the others.
#include <gtest/gtest.h>

#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

const char* const kDriverTask = "[TCourioEventTrackerRemoteDriverChanges.ThreadTask] ";

// A time as the POS stores it.
std::string PosTime(TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

TJson PosRows(test::TServiceOnStandIns& env, const std::string& sql) {
  return ParseJson(possim::QueryRows(env.PosPath(), sql));
}

// The remote driver-changes tracker starts from a mark a day old, so the
// cloud lists everything it has.
void StartDriverChangesADayBack(test::TServiceOnStandIns& env) {
  TCourioDataStore store(env.StorePath());
  const TDateTime now = Now();
  test::AddSettingsRow(store, "RemoteDriverChanges",
                       {{"LastCheck", DateTimeToIso(now - 1)}, {"LastSince", DateTimeToIso(now - 1)}});
}

// The cloud had the driver at the store (status 0) ten minutes ago, before the
// POS's business day began five minutes ago: the clock-in row is written
// outside the day, where the next look at the day's attendance never sees it.
// The cloud lists the change again at every pass (it sends no "since"); the
// row is still written once.
TEST(DriverFaultsTest, AnEarlyCloudClockInIsWrittenOnceHoweverOftenTheCloudListsIt) {
  test::TServiceOnStandIns env;
  const TDateTime now = Now();
  possim::SetDayStart(env.PosPath(), FormatDateTime("hh:nn", now - 5.0 / 1440));
  const TDateTime early = TruncToSecond(now - 10.0 / 1440);
  StartDriverChangesADayBack(env);
  env.Cloud().Post("/_sim/drivers/PLINTH_0043/status", {{"status", 0}, {"timestamp", DateTimeToIso(early)}});
  env.Cloud().SetFailure({{"mode", "nosince"}});
  env.StartService();

  ASSERT_TRUE(test::WaitUntil([&] { return env.LogCount(std::string(kDriverTask) + "Found 1 changes") >= 4; }, 60s))
      << env.Log();
  TJson rows = PosRows(env, "SELECT InvoiceLink FROM ATTEND WHERE EmpNum = '0043' AND InDateTime = '" +
                                PosTime(early) + "'");
  EXPECT_EQ(rows.size(), 1u) << "the clock-in is written once, not at every pass: " << rows.dump();
  EXPECT_EQ(env.StopService(), 0);
}

// One change whose time cannot be read is skipped with its reason; the driver
// beside it is clocked in, and the mark moves on past both.
TEST(DriverFaultsTest, OneUnreadableDriverChangeIsSkippedAndTheOthersApply) {
  test::TServiceOnStandIns env;
  const size_t rows0042 = PosRows(env, "SELECT InvoiceLink FROM ATTEND WHERE EmpNum = '0042'").size();
  env.Cloud().Post("/_sim/drivers/PLINTH_0042/status", {{"status", 0}, {"timestamp_text", "soon"}});
  TJson atStore = env.Cloud().Post("/_sim/drivers/PLINTH_0043/status", {{"status", 0}});
  env.StartService();

  ASSERT_TRUE(test::WaitUntil([&] {
    return !PosRows(env, "SELECT InvoiceLink FROM ATTEND WHERE EmpNum = '0043'").empty();
  }, 40s)) << "the good change is applied\n" << env.Log();
  TJson row = ParseJson(possim::ShowAttendance(env.PosPath(), "0043"));
  EXPECT_EQ(DateTimeToIso(IsoToDateTime(JsonAsText(row["InDateTime"]))), JsonAsText(atStore["timestamp_status"]));
  EXPECT_EQ(PosRows(env, "SELECT InvoiceLink FROM ATTEND WHERE EmpNum = '0042'").size(), rows0042);
  EXPECT_GE(env.LogCount(std::string(kDriverTask) +
                         "Skipped : Change 0 of the answer: \"timestamp_status\" is not a date-time : \"soon\""),
            1u)
      << env.Log();
  ASSERT_TRUE(test::WaitUntil([&] {
    TJson settings = env.StoreRows("SELECT Value FROM Settings WHERE Name = 'RemoteDriverChanges'");
    return !settings.empty() &&
           JsonAsText(ParseJson(JsonAsText(settings[0]["Value"]))["LastSince"]) ==
               JsonAsText(atStore["timestamp_status"]);
  }, 10s)) << "the mark moves on";
  EXPECT_EQ(env.StopService(), 0);
}

// The POS lists driver 0044 twice: a second attendance row with the same
// clock-in time says he is on the road. The later row is the driver's state:
// one departure reaches the cloud, not one at every pass.
TEST(DriverFaultsTest, ADriverListedTwiceIsOneDriverAndOneChange) {
  test::TServiceOnStandIns env;
  possim::ClockIn(env.PosPath(), "0044");
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.Log().find("[TCourioEventTrackerDriverEvents.Initialise] Drivers : 3") != std::string::npos;
  }, 20s)) << env.Log();

  possim::ExecSql(env.PosPath(),
                  "INSERT INTO ATTEND (EmpNum, InDateTime, ClockedOut, OnDelivery, HourlyRate, KmRate, OdoStart, Float) "
                  "SELECT EmpNum, InDateTime, 0, 1, HourlyRate, KmRate, OdoStart, Float FROM ATTEND WHERE EmpNum = "
                  "'0044'");
  ASSERT_TRUE(test::WaitUntil([&] { return !env.Received("POST", "/api/driver/leavestore").empty(); }, 40s))
      << env.Log();
  // Three more passes of the driver-events tracker.
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(env.Received("POST", "/api/driver/leavestore").size(), 1u);
  EXPECT_TRUE(env.Received("POST", "/api/driver/atstore").empty());
  EXPECT_EQ(env.StoreRows("SELECT ID FROM DriverEvent").size(), 1u);
  EXPECT_EQ(env.StopService(), 0);
}

}  // namespace
}  // namespace courio
