// The upload road under rare faults, on the running service: a refused order
// delays no other, the clock can be set back or forward without stalling or
// rejecting anything, the 24 hours given to a refused order survive a
// restart, and no answer short of a refusal ever makes a second order.
#include <gtest/gtest.h>

#include <functional>

#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Order(int invoice) { return "plinth-" + std::to_string(invoice); }

// The order POSTs the cloud received for one invoice.
size_t OrderPosts(test::TServiceOnStandIns& env, int invoice) {
  size_t n = 0;
  for (const auto& r : env.Received("POST", "/api/delivery/json"))
    n += JsonAsText(ParseJson(JsonAsText(r["body"]))["external_id"]) == Order(invoice);
  return n;
}

TJson OrderInCloud(test::TServiceOnStandIns& env, int invoice) {
  for (const auto& o : env.Cloud().Get("/_sim/orders"))
    if (JsonAsText(o["external_id"]) == Order(invoice)) return o;
  return nullptr;
}

// The UploadStatus of the invoice's order row; -1 before it is recorded.
int OrderStatus(test::TServiceOnStandIns& env, int invoice) {
  TJson rows = env.StoreRows("SELECT UploadStatus FROM InvoiceEvent WHERE EventType = 1 AND InvoiceNum = " +
                             std::to_string(invoice));
  return rows.empty() ? -1 : static_cast<int>(JsonAsInt(rows[0]["UploadStatus"]));
}

void WaitForTheTrackers(test::TServiceOnStandIns& env) {
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last Invoice : ") != std::string::npos; }, 20s));
}

// The cloud refuses one order (500) for 25 s; an order rung up then is sent
// as soon as it is recorded, not after the refused one's back-off.
TEST(UploadFaultsTest, AnOrderTheCloudRefusesDelaysNoNewOrder) {
  test::TServiceOnStandIns env;
  env.StartService();
  WaitForTheTrackers(env);
  const int refused = possim::RingInvoice(env.PosPath());
  env.Cloud().SetFailure({{"mode", "5xx"}, {"status", 500}, {"match", Order(refused)}});
  ASSERT_TRUE(test::WaitUntil([&] { return OrderPosts(env, refused) >= 1; }, 30s)) << env.Log();
  std::this_thread::sleep_for(25s);

  const int fresh = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return OrderStatus(env, fresh) >= 0; }, 30s)) << env.Log();
  const auto recorded = Clock::now();
  ASSERT_TRUE(test::WaitUntil([&] { return OrderStatus(env, fresh) == 1; }, 60s)) << env.Log();
  EXPECT_LT(Clock::now() - recorded, 5s) << "sent at once, whatever the refused order's back-off";
  EXPECT_EQ(OrderStatus(env, refused), 0);
  EXPECT_EQ(env.StopService(), 0);
}

// ---- the clock set back: nothing waits for it to catch up

struct TStallCase {
  const char* name;
  // Makes a road wait for something; `release` ends that.
  std::function<void(test::TServiceOnStandIns& env)> wait;
  std::function<void(test::TServiceOnStandIns& env)> release;
};
void PrintTo(const TStallCase& c, std::ostream* os) { *os << c.name; }

const TStallCase kStallCases[] = {
    {"TheUploaderWaitingForTheCloud",
     [](test::TServiceOnStandIns& env) {
       env.Cloud().SetFailure({{"mode", "status"}, {"status", 503}, {"retry_after", 3}});
       const int invoice = possim::RingInvoice(env.PosPath());
       ASSERT_TRUE(test::WaitUntil([&] { return OrderPosts(env, invoice) >= 1; }, 30s)) << env.Log();
     },
     [](test::TServiceOnStandIns& env) { env.Cloud().SetFailure({{"mode", "none"}}); }},
    {"ATrackerRetryingAFailedPass",
     [](test::TServiceOnStandIns& env) {
       possim::ExecSql(env.PosPath(), "ALTER TABLE INVOICES RENAME TO INVOICES_AWAY");
       ASSERT_TRUE(test::WaitUntil([&] {
         return env.LogCount("[TCourioEventTrackerNewInvoice.ThreadTask] Error : ") >= 1;
       }, 30s)) << env.Log();
     },
     [](test::TServiceOnStandIns& env) {
       possim::ExecSql(env.PosPath(), "ALTER TABLE INVOICES_AWAY RENAME TO INVOICES");
     }},
};

class ClockSetBackTest : public ::testing::TestWithParam<TStallCase> {};

TEST_P(ClockSetBackTest, AClockSetBackAnHourStallsNothing) {
  test::TServiceOnStandIns env;
  env.StartService();
  WaitForTheTrackers(env);
  GetParam().wait(env);
  env.ShiftServiceClock(-3600);
  std::this_thread::sleep_for(1s);
  GetParam().release(env);
  const int invoice = possim::RingInvoice(env.PosPath());
  EXPECT_TRUE(test::WaitUntil([&] { return OrderStatus(env, invoice) == 1; }, 40s))
      << "the order goes within seconds, not an hour later\n" << env.Log();
  EXPECT_EQ(env.StopService(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, ClockSetBackTest, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the 24 hours given to an order the cloud refuses while it takes others

struct TRefusedCase {
  const char* name;
  bool restart;        // the service is stopped and started again around the jump
  int expectedStatus;  // the refused order's UploadStatus at its next failure
};
void PrintTo(const TRefusedCase& c, std::ostream* os) { *os << c.name; }

const TRefusedCase kRefusedCases[] = {
    // The wall clock jumps a day while the service runs: the order has been
    // refused for a minute, not for a day.
    {"ClockSetForwardADay", false, 0},
    // A day passes while the service is stopped: the order started failing a
    // day ago, and is given up on.
    {"ServiceRestartedADayLater", true, 2},
};

class RefusedOrderTest : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(RefusedOrderTest, TheTwentyFourHoursCountTimeThatPassedAndSurviveARestart) {
  test::TServiceOnStandIns env;
  env.StartService();
  WaitForTheTrackers(env);
  const int refused = possim::RingInvoice(env.PosPath());
  env.Cloud().SetFailure({{"mode", "5xx"}, {"status", 500}, {"match", Order(refused)}});
  ASSERT_TRUE(test::WaitUntil([&] { return OrderPosts(env, refused) >= 1; }, 30s)) << env.Log();
  // Refused again while the cloud takes another order.
  const int other = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return OrderStatus(env, other) == 1; }, 30s)) << env.Log();
  size_t tries = OrderPosts(env, refused);
  ASSERT_TRUE(test::WaitUntil([&] { return OrderPosts(env, refused) > tries; }, 60s)) << env.Log();

  if (GetParam().restart) {
    ASSERT_EQ(env.StopService(), 0);
  }
  env.ShiftServiceClock(86400 + 600);
  if (GetParam().restart) env.StartService();
  const int next = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return OrderStatus(env, next) == 1; }, 40s)) << env.Log();
  // Its next failure after the cloud took another order decides (it may have
  // come in the same pass).
  tries = OrderPosts(env, refused);
  ASSERT_TRUE(test::WaitUntil([&] { return OrderPosts(env, refused) > tries || OrderStatus(env, refused) != 0; }, 240s))
      << env.Log();
  // The cloud has answered; the service marks the row a moment later, if at all.
  test::WaitUntil([&] { return OrderStatus(env, refused) != 0; }, 3s);
  EXPECT_EQ(OrderStatus(env, refused), GetParam().expectedStatus) << env.Log();
  EXPECT_EQ(env.StopService(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, RefusedOrderTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- no second order

struct TSecondOrderCase {
  const char* name;
  std::vector<std::string> cloudArgs;
  // Before the order is rung up.
  std::function<void(test::TServiceOnStandIns& env)> before;
  // Once the cloud has the order.
  std::function<void(test::TServiceOnStandIns& env)> after;
};
void PrintTo(const TSecondOrderCase& c, std::ostream* os) { *os << c.name; }

// The cloud stores the order and the answer is lost on the way back.
void AnswerLost(test::TServiceOnStandIns& env) {
  env.Cloud().SetFailure({{"mode", "down"}, {"after", true}, {"path", "/api/delivery/json"}, {"count", 1}});
}

const TSecondOrderCase kSecondOrderCases[] = {
    {"AGatewayTimeOutAfterTheCloudStoredIt", {},
     [](test::TServiceOnStandIns& env) {
       env.Cloud().SetFailure(
           {{"mode", "status"}, {"status", 504}, {"after", true}, {"path", "/api/delivery/json"}, {"count", 1}});
     },
     [](test::TServiceOnStandIns&) {}},
    {"ALookupAnsweredWithAnError", {}, AnswerLost,
     [](test::TServiceOnStandIns& env) {
       // The lookup, 30 s after the attempt, fails; and its next try too.
       env.Cloud().SetFailure({{"mode", "5xx"}, {"status", 500}, {"path", "/api/delivery/changes"}});
       ASSERT_TRUE(test::WaitUntil([&] {
         return env.LogCount("[TCourioEventUploader.ThreadTask] Cannot tell whether the cloud has invoice event") >= 1;
       }, 60s)) << env.Log();
       std::this_thread::sleep_for(5s);
       env.Cloud().SetFailure({{"mode", "none"}});
     }},
    {"AChangesListThatPages", {},
     [](test::TServiceOnStandIns& env) {
       // Three orders changed before it: the lookup's first page holds one.
       for (int i = 0; i < 3; ++i) possim::RingInvoice(env.PosPath());
       ASSERT_TRUE(test::WaitUntil([&] { return env.Cloud().Get("/_sim/orders").size() == 3; }, 40s)) << env.Log();
       env.Cloud().Post("/_sim/paging", {{"size", 1}});
       AnswerLost(env);
     },
     [](test::TServiceOnStandIns&) {}},
    {"ACloudClockTwoHoursBehind", {"--clock-offset", "-7200"}, AnswerLost, [](test::TServiceOnStandIns&) {}},
};

class SecondOrderTest : public ::testing::TestWithParam<TSecondOrderCase> {};

TEST_P(SecondOrderTest, AnOrderTheCloudMayHaveIsLookedUpNeverSentTwice) {
  test::TServiceOnStandIns env(7, GetParam().cloudArgs);
  env.StartService();
  WaitForTheTrackers(env);
  GetParam().before(env);
  const int invoice = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return !OrderInCloud(env, invoice).is_null(); }, 40s)) << env.Log();
  GetParam().after(env);

  ASSERT_TRUE(test::WaitUntil([&] { return OrderStatus(env, invoice) == 1; }, 90s)) << env.Log();
  EXPECT_EQ(JsonAsInt(OrderInCloud(env, invoice)["received"]), 1) << env.Log();
  EXPECT_EQ(env.LogCount("[TCourioEventUploader.ThreadTask] Already in the cloud : "), 1u) << env.Log();
  EXPECT_EQ(env.StopService(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, SecondOrderTest, ::testing::ValuesIn(kSecondOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace courio
