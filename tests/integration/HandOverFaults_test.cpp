// Hand-overs stamped behind the last one the service reported, on the
// running service: each still reaches the cloud, once. Such stamps come from
// a till whose clock lags, from the hour repeated when summer time ends, and
// from the cloud's own assignments, which the service writes into the POS
// with the cloud's (earlier) time.
#include <gtest/gtest.h>

#include <functional>

#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// The hand-overs of one order the cloud received from the POS.
size_t HandOversOf(test::TServiceOnStandIns& env, const std::string& order) {
  size_t n = 0;
  for (const auto& r : env.Received("POST", "/api/delivery/assignexternal/7"))
    n += JsonAsText(ParseJson(JsonAsText(r["body"]))["external_id"]) == order;
  return n;
}

struct THandOverCase {
  const char* name;
  // Hands invoice `late` over with a stamp behind `lastStamp`, the stamp of
  // the hand-over the service reported last.
  std::function<void(test::TServiceOnStandIns& env, int late, TDateTime lastStamp)> handOverBehind;
};
void PrintTo(const THandOverCase& c, std::ostream* os) { *os << c.name; }

void StampedBehind(test::TServiceOnStandIns& env, int invoice, TDateTime stamp) {
  possim::ExecSql(env.PosPath(), "UPDATE INVOICES SET Driver = '0044', TimeToDrvr = '" +
                                     FormatDateTime("yyyy-mm-dd hh:nn:ss", stamp) +
                                     "' WHERE InvoiceNum = " + std::to_string(invoice));
}

const THandOverCase kCases[] = {
    {"StampedFiveMinutesBehind",
     [](test::TServiceOnStandIns& env, int late, TDateTime last) { StampedBehind(env, late, last - 5.0 / 1440); }},
    {"StampedInTheRepeatedHour",
     [](test::TServiceOnStandIns& env, int late, TDateTime last) { StampedBehind(env, late, last - 60.0 / 1440); }},
    {"AssignedInTheCloudAtAnEarlierTime",
     [](test::TServiceOnStandIns& env, int late, TDateTime last) {
       env.Cloud().Post("/_sim/orders/plinth-" + std::to_string(late) + "/assign",
                        {{"driver_external_id", "PLINTH_0044"}, {"timestamp", DateTimeToIso(IncSecond(last, -1))}});
     }},
};

class HandOverFaultsTest : public ::testing::TestWithParam<THandOverCase> {};

TEST_P(HandOverFaultsTest, AHandOverStampedBehindTheLastOneReachesTheCloudOnce) {
  test::TServiceOnStandIns env;
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last Invoice : ") != std::string::npos; }, 20s));
  const int late = possim::RingInvoice(env.PosPath());
  const int first = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return env.Cloud().Get("/_sim/orders").size() == 2; }, 40s)) << env.Log();
  std::this_thread::sleep_for(2s);  // the hand-over comes after the orders' last change in the cloud

  possim::AssignDriver(env.PosPath(), first, "0042");
  const TDateTime lastStamp =
      IsoToDateTime(JsonAsText(ParseJson(possim::ShowInvoice(env.PosPath(), first))["TimeToDrvr"]));
  ASSERT_TRUE(test::WaitUntil([&] { return HandOversOf(env, "plinth-" + std::to_string(first)) == 1; }, 40s))
      << env.Log();

  GetParam().handOverBehind(env, late, lastStamp);
  const std::string lateOrder = "plinth-" + std::to_string(late);
  ASSERT_TRUE(test::WaitUntil([&] { return HandOversOf(env, lateOrder) == 1; }, 45s))
      << "the hand-over behind the last one is reported\n" << env.Log();
  std::this_thread::sleep_for(12s);  // another pass of the tracker
  EXPECT_EQ(HandOversOf(env, lateOrder), 1u);
  EXPECT_EQ(HandOversOf(env, "plinth-" + std::to_string(first)), 1u);
  EXPECT_EQ(env.StoreRows("SELECT ID FROM InvoiceEvent WHERE EventType = 2").size(), 2u);
  EXPECT_EQ(env.StopService(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stamps, HandOverFaultsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace courio
