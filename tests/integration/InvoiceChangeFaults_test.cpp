// Invoice changes under rare faults, on the running service: a collection
// turned delivery that cannot be built holds up no later one, an invoice that
// goes back to being a delivery ends as a delivery in the cloud, and a first
// look at the activity log that failed reports no old overring.
#include <gtest/gtest.h>

#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

std::string Order(int invoice) { return "plinth-" + std::to_string(invoice); }

TJson OrderInCloud(test::TServiceOnStandIns& env, int invoice) {
  for (const auto& o : env.Cloud().Get("/_sim/orders"))
    if (JsonAsText(o["external_id"]) == Order(invoice)) return o;
  return nullptr;
}

bool InCloud(test::TServiceOnStandIns& env, int invoice) { return !OrderInCloud(env, invoice).is_null(); }

void WaitForTheTrackers(test::TServiceOnStandIns& env) {
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last ActivityID : ") != std::string::npos; }, 20s))
      << env.Log();
  ASSERT_TRUE(test::WaitUntilTransitionsWatch(env)) << env.Log();
}

// A collection turned into a delivery before its line items were written
// waits for them; a collection turned into a delivery after it is reported
// meanwhile, and the first one once its items are there.
TEST(InvoiceChangeFaultsTest, ACollectionTurnedDeliveryThatCannotBeBuiltHoldsUpNoLaterOne) {
  test::TServiceOnStandIns env;
  env.StartService();
  WaitForTheTrackers(env);
  // The collections come before deliveries the new-invoice tracker reports:
  // only the collect-to-delivery tracker can report them.
  const int unbuildable = possim::RingInvoice(env.PosPath(), {.collection = true, .noItems = true});
  const int later = possim::RingInvoice(env.PosPath(), {.collection = true});
  const int delivery = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return InCloud(env, delivery); }, 40s)) << env.Log();

  possim::ChangeTransType(env.PosPath(), unbuildable, 3);
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.LogCount("[TCourioEventTrackerCollectToDelivery.ThreadTask] Invoice : " + std::to_string(unbuildable)) >=
           1;
  }, 40s)) << "the collect-to-delivery tracker has read it\n" << env.Log();
  possim::ChangeTransType(env.PosPath(), later, 3);
  EXPECT_TRUE(test::WaitUntil([&] { return InCloud(env, later); }, 45s)) << "not held up\n" << env.Log();
  EXPECT_FALSE(InCloud(env, unbuildable));

  possim::AddLineItems(env.PosPath(), unbuildable);
  EXPECT_TRUE(test::WaitUntil([&] { return InCloud(env, unbuildable); }, 45s)) << env.Log();
  EXPECT_EQ(env.StopService(), 0);
}

// A delivery that cannot be built yet is turned into a collection (recorded
// as status 93 for its order) and back into a delivery, with its items: its
// order is recorded after the status change. The cloud ends with the POS's
// state, a delivery: the order goes, the superseded 93 does not.
TEST(InvoiceChangeFaultsTest, AnInvoiceTurnedBackIntoADeliveryEndsAsADeliveryInTheCloud) {
  test::TServiceOnStandIns env;
  env.StartService();
  WaitForTheTrackers(env);
  const int invoice = possim::RingInvoice(env.PosPath(), {.noItems = true});
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.Log().find("Invoice " + std::to_string(invoice) + " cannot be built yet") != std::string::npos;
  }, 40s)) << env.Log();
  possim::ChangeTransType(env.PosPath(), invoice, 2);
  ASSERT_TRUE(test::WaitUntil([&] {
    return !env.StoreRows("SELECT ID FROM InvoiceEvent WHERE EventType = 3 AND InvoiceNum = " +
                          std::to_string(invoice)).empty();
  }, 40s)) << env.Log();

  possim::AddLineItems(env.PosPath(), invoice);
  possim::ChangeTransType(env.PosPath(), invoice, 3);
  ASSERT_TRUE(test::WaitUntil([&] { return InCloud(env, invoice); }, 45s)) << env.Log();
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 0").empty();
  }, 30s)) << env.Log();
  TJson order = OrderInCloud(env, invoice);
  EXPECT_EQ(JsonAsInt(order["status"]), 0) << "a delivery, as in the POS: " << order.dump();
  EXPECT_TRUE(order["status_updates"].empty()) << order.dump();
  EXPECT_EQ(env.StopService(), 0);
}

// The activity log cannot be read when the service starts; the overring
// tracker looks at it again until it can, and only overrings made after that
// are reported, not the shop's old ones.
TEST(InvoiceChangeFaultsTest, AFailedFirstLookAtTheActivityLogReportsNoOldOverring) {
  test::TServiceOnStandIns env;
  const int old = possim::RingInvoice(env.PosPath());
  possim::OverringInvoice(env.PosPath(), old);
  possim::ExecSql(env.PosPath(), "ALTER TABLE ACTIVITY RENAME TO ACTIVITY_AWAY");
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.LogCount("[TCourioEventTrackerInvoiceOverring.LoadSettings] Error : ") >= 1;
  }, 20s)) << env.Log();
  auto lastCheck = [&] {
    TJson rows = env.StoreRows("SELECT Value FROM Settings WHERE Name = 'InvoiceOverring'");
    return rows.empty() ? std::string() : JsonAsText(ParseJson(JsonAsText(rows[0]["Value"]))["LastCheck"]);
  };
  const std::string failing = lastCheck();
  possim::ExecSql(env.PosPath(), "ALTER TABLE ACTIVITY_AWAY RENAME TO ACTIVITY");
  ASSERT_TRUE(test::WaitUntil([&] { return lastCheck() != failing; }, 30s)) << "a pass succeeded\n" << env.Log();

  const int fresh = possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return InCloud(env, fresh); }, 40s)) << env.Log();
  possim::OverringInvoice(env.PosPath(), fresh);
  ASSERT_TRUE(test::WaitUntil([&] {
    return !env.StoreRows("SELECT ID FROM InvoiceEvent WHERE EventType = 4 AND InvoiceNum = " +
                          std::to_string(fresh)).empty();
  }, 40s)) << env.Log();
  EXPECT_TRUE(env.StoreRows("SELECT ID FROM InvoiceEvent WHERE EventType = 4 AND InvoiceNum = " +
                            std::to_string(old)).empty())
      << "the overring made before the service first looked is not reported\n" << env.Log();
  EXPECT_EQ(env.StopService(), 0);
}

}  // namespace
}  // namespace courio
