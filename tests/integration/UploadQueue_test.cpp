// The upload queue on the running service: a backlog drains as soon as the
// cloud takes it again, and an order the cloud keeps refusing holds back only
// its own invoice while the other orders go.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

std::string ExternalIdOf(const TJson& request) {
  return JsonAsText(ParseJson(JsonAsText(JsonGet(request, "body")))["external_id"]);
}

size_t PendingRows(test::TServiceOnStandIns& env) {
  return env.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 0").size();
}

TEST(UploadQueueTest, AHundredPendingOrdersReachTheCloudWithinTenSecondsOfItComingBack) {
  test::TServiceOnStandIns env;
  // Down for maintenance, and saying when to come back.
  env.Cloud().SetFailure({{"mode", "status"}, {"status", 503}, {"retry_after", 2}});
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last Invoice : ") != std::string::npos; }, 20s));
  std::vector<int> rung;
  for (int i = 0; i < 100; ++i) rung.push_back(possim::RingInvoice(env.PosPath()));
  ASSERT_TRUE(test::WaitUntil([&] { return PendingRows(env) == 100; }, 60s)) << env.Log();
  ASSERT_TRUE(test::WaitUntil([&] { return !env.Received("POST", "/api/delivery/json").empty(); }, 20s))
      << "the uploader has tried";

  env.Cloud().SetFailure({{"mode", "none"}});
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::WaitUntil([&] { return PendingRows(env) == 0; }, 10s)) << env.Log();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("100 pending orders delivered %.2f s after the cloud came back\n", seconds);

  std::set<std::string> arrived;
  for (const auto& r : env.Cloud().Get("/_sim/orders")) arrived.insert(JsonAsText(JsonGet(r, "external_id")));
  for (int invoice : rung) EXPECT_TRUE(arrived.count("plinth-" + std::to_string(invoice))) << invoice;
  EXPECT_EQ(env.StopService(), 0);
}

TEST(UploadQueueTest, AnOrderTheCloudKeepsRefusingHoldsBackOnlyItsOwnInvoice) {
  test::TServiceOnStandIns env;
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last Invoice : ") != std::string::npos; }, 20s));
  int poison = possim::RingInvoice(env.PosPath());
  const std::string poisonId = "plinth-" + std::to_string(poison);
  env.Cloud().SetFailure({{"mode", "5xx"}, {"match", poisonId}});
  ASSERT_TRUE(test::WaitUntil([&] { return !env.Received("POST", "/api/delivery/json").empty(); }, 30s))
      << env.Log();
  possim::AssignDriver(env.PosPath(), poison, "0044");  // its hand-over waits behind it

  // Other orders keep arriving and go through meanwhile.
  std::vector<int> others;
  for (int round = 0; round < 3; ++round) {
    others.push_back(possim::RingInvoice(env.PosPath()));
    ASSERT_TRUE(test::WaitUntil([&] {
      return env.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 1 AND InvoiceNum = " +
                           std::to_string(others.back())).size() == 1;
    }, 30s)) << env.Log();
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.StoreRows("SELECT ID FROM InvoiceEvent WHERE EventType = 2").size() == 1;
  }, 30s)) << "the hand-over is recorded\n" << env.Log();
  EXPECT_TRUE(env.Received("POST", "/api/delivery/assignexternal/7").empty()) << "and waits behind its order";
  EXPECT_EQ(env.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 0 AND InvoiceNum = " +
                          std::to_string(poison)).size(), 2u);
  EXPECT_NE(env.Log().find("Held : invoice event"), std::string::npos);

  // The cloud takes it at last: the order, then its hand-over.
  env.Cloud().ClearRequests();
  env.Cloud().SetFailure({{"mode", "none"}});
  ASSERT_TRUE(test::WaitUntil([&] { return PendingRows(env) == 0; }, 60s)) << env.Log();
  TJson requests = TJson::array();  // the remote trackers poll the cloud meanwhile
  for (const auto& r : env.Cloud().Requests())
    if (JsonAsText(JsonGet(r, "body")).find(poisonId) != std::string::npos) requests.push_back(r);
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(JsonAsText(requests[0]["path"]), "/api/delivery/json");
  EXPECT_EQ(ExternalIdOf(requests[0]), poisonId);
  EXPECT_EQ(JsonAsText(requests[1]["path"]), "/api/delivery/assignexternal/7");
  EXPECT_EQ(ExternalIdOf(requests[1]), poisonId);
  EXPECT_EQ(env.StopService(), 0);
}

}  // namespace
}  // namespace courio
