// The new-invoice tracker on the embedded POS and a temporary local store.
#include "trackers/implCourioEventTrackerNewInvoice.hpp"

#include <cmath>

#include "pos/PosTestSupport.hpp"
#include "pos/implPlinthInvoices.hpp"
#include "store/EventQueue.hpp"
#include "store/clsCourioData.hpp"
#include "support/StoreSupport.hpp"

namespace courio {
namespace {

class NewInvoiceTest : public test::PosFixture {
 protected:
  void SetUp() override {
    PosFixture::SetUp();
    SetClockForTesting([this] { return now_.load(); });
    RegisterPlinthInvoices(*container);
    store_ = std::make_shared<TCourioDataStore>(storeDir_.File("CourioSvc.db3"));
    container->AddInstance<ICourioDataStore>(store_);
    test::AddSettingsRow(*store_, "Store", {{"id", 17}});
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    SetMonotonicClockForTesting(nullptr);
    PosFixture::TearDown();
  }
  std::unique_ptr<TCourioEventTrackerNewInvoice> Make() {
    auto t = std::make_unique<TCourioEventTrackerNewInvoice>();
    t->Initialise();
    return t;
  }
  // Moves the clock past the gap and runs one pass.
  void Pass(TCourioEventTrackerNewInvoice& t) {
    now_ = now_.load() + 11 / 86400.0;
    t.ThreadTask();
  }
  std::string Events() {
    return store_->GetDatabase().ExecuteJSON("SELECT InvoiceNum, EventType, UploadStatus FROM InvoiceEvent ORDER BY ID");
  }
  std::string Skipped() {
    return store_->GetDatabase().ExecuteJSON("SELECT InvoiceNum, Status, Tries FROM SkippedInvoice ORDER BY ID");
  }
  void Sql(const std::string& sql) { possim::ExecSql(dbPath, sql); }
  long long LastInvoice(const TCourioEventTrackerNewInvoice& t) {
    return JsonAsInt(JsonGet(t.Settings().Value, "LastInvoice"));
  }

  test::TempDir storeDir_;
  test::LogCapture log_;
  std::atomic<TDateTime> now_{SystemNow()};
  std::shared_ptr<TCourioDataStore> store_;
};

TEST_F(NewInvoiceTest, FirstStartSeedsFromTheHighestInvoiceAndReportsOnlyNewDeliveries) {
  auto t = Make();
  long long seeded = LastInvoice(*t);
  EXPECT_GT(seeded, 0);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.Initialise] Last Invoice : " + std::to_string(seeded)));
  Pass(*t);
  EXPECT_EQ(Events(), "{}") << "invoices that existed at the first start are never reported";
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.ThreadTask] Invoice Count : 0"));

  int collection = possim::RingInvoice(dbPath, {.collection = true});
  int delivery = possim::RingInvoice(dbPath);
  Pass(*t);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.ThreadTask] Invoice Count : 1"));
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(delivery) + ",\"EventType\":1,\"UploadStatus\":0}]");
  EXPECT_EQ(LastInvoice(*t), delivery);
  EXPECT_LT(collection, delivery);

  TSQLInvoiceEvent e;
  ASSERT_TRUE(store_->GetORM().Retrieve("InvoiceNum = %", {delivery}, e));
  TJson doc = ParseJson(e.EventData);
  EXPECT_EQ(doc["external_id"], "plinth-" + std::to_string(delivery));
  EXPECT_EQ(doc["store_id"], "17");
  TJson row = ParseJson(possim::ShowInvoice(dbPath, delivery));
  EXPECT_EQ(DateTimeToIso(e.Timestamp), DateTimeToIso(IsoToDateTime(JsonAsText(JsonGet(row, "Date")))));
}

TEST_F(NewInvoiceTest, AnEmptyInvoiceTableLeavesTheSeedAtMinusOneAndTheFirstDeliveryIsReported) {
  possim::ExecSql(dbPath, "DELETE FROM LINEITEM; DELETE FROM INVOICES;");
  auto t = Make();
  EXPECT_EQ(LastInvoice(*t), -1);
  int first = possim::RingInvoice(dbPath);
  Pass(*t);
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(first) + ",\"EventType\":1,\"UploadStatus\":0}]");
}

TEST_F(NewInvoiceTest, AnInvoiceWhoseLineItemsComeLateIsReportedOnceTheyExistWithoutHoldingUpTheNext) {
  auto t = Make();
  int late = possim::RingInvoice(dbPath, {.noItems = true});
  int next = possim::RingInvoice(dbPath);
  Pass(*t);
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(next) + ",\"EventType\":1,\"UploadStatus\":0}]")
      << "the invoice after it goes on";
  EXPECT_EQ(LastInvoice(*t), next);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.ThreadTask] Invoice " + std::to_string(late) +
                            " cannot be built yet, the invoices after it go on : Invoice " + std::to_string(late) +
                            " has no line items"));
  // Retried soon (the back-off starts at 100 ms), not only after the gap.
  now_ = now_.load() + 0.2 / 86400;
  t->ThreadTask();
  EXPECT_EQ(Skipped(), "[{\"InvoiceNum\":" + std::to_string(late) + ",\"Status\":0,\"Tries\":2}]");
  possim::AddLineItems(dbPath, late);
  now_ = now_.load() + 0.5 / 86400;
  t->ThreadTask();
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(next) + ",\"EventType\":1,\"UploadStatus\":0}," +
                          "{\"InvoiceNum\":" + std::to_string(late) + ",\"EventType\":1,\"UploadStatus\":0}]");
  EXPECT_EQ(Skipped(), "[{\"InvoiceNum\":" + std::to_string(late) + ",\"Status\":2,\"Tries\":3}]");
  TSQLInvoiceEvent e;
  ASSERT_TRUE(store_->GetORM().Retrieve("InvoiceNum = %", {late}, e));
  std::string details = JsonAsText(ParseJson(e.EventData)["delivery_details"]);
  EXPECT_FALSE(details.empty());
  EXPECT_EQ(details.substr(details.size() - 2), "\r\n");
}

// Still unbuildable after 10 minutes: an error line names the invoice and the
// reason; it stays in SkippedInvoice, is tried on a growing back-off (or at
// once when asked) and its order is recorded once it can be built.
TEST_F(NewInvoiceTest, AnInvoiceStillUnbuildableAfterTenMinutesIsSkippedRetriedAndSentOnceItCanBe) {
  auto t = Make();
  int broken = possim::RingInvoice(dbPath, {.noItems = true});
  int turned = possim::RingInvoice(dbPath, {.noItems = true});
  Pass(*t);
  for (int i = 0; i < 19; ++i) {  // 9.5 minutes of waiting, seen in passes
    now_ = now_.load() + 30.0 / 86400;
    t->ThreadTask();
  }
  const std::string error = "[TCourioEventTrackerNewInvoice.ThreadTask] Error : Invoice " + std::to_string(broken) +
                            " skipped, still not buildable after 10 minutes : Invoice " + std::to_string(broken) +
                            " has no line items";
  EXPECT_FALSE(log_.Contains(error)) << "not before 10 minutes";
  possim::ChangeTransType(dbPath, turned, 2);
  now_ = now_.load() + 30.0 / 86400;
  t->ThreadTask();
  EXPECT_EQ(log_.Count(error), 1u);
  EXPECT_EQ(Skipped(), "[{\"InvoiceNum\":" + std::to_string(broken) + ",\"Status\":1,\"Tries\":21}," +
                           "{\"InvoiceNum\":" + std::to_string(turned) + ",\"Status\":3,\"Tries\":21}]")
      << "a delivery turned into a collection is no longer tried";

  int later = possim::RingInvoice(dbPath);
  Pass(*t);
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(later) + ",\"EventType\":1,\"UploadStatus\":0}]");
  for (int i = 0; i < 20; ++i) Pass(*t);  // 220 s: the next try is 5 min away
  EXPECT_EQ(Skipped().find("\"Tries\":22"), std::string::npos);

  possim::AddLineItems(dbPath, broken);
  EXPECT_TRUE(RetrySkippedInvoice(store_->GetORM(), broken));
  EXPECT_FALSE(RetrySkippedInvoice(store_->GetORM(), turned)) << "only an open one";
  Pass(*t);
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(later) + ",\"EventType\":1,\"UploadStatus\":0}," +
                          "{\"InvoiceNum\":" + std::to_string(broken) + ",\"EventType\":1,\"UploadStatus\":0}]");
  EXPECT_EQ(Skipped().find("{\"InvoiceNum\":" + std::to_string(broken) + ",\"Status\":2"), 1u);
}

// A skipped invoice's waits are time that passed: the wall clock set forward
// half an hour does not make it "skipped" before its 10 minutes, and set back
// again does not stall its next try.
TEST_F(NewInvoiceTest, ASkippedInvoiceWaitsTimeThatPassedWhateverTheWallClockDoes) {
  std::atomic<long long> monoMs{1000000};
  SetMonotonicClockForTesting([&] { return TMonoTime(std::chrono::milliseconds(monoMs.load())); });
  auto advance = [&](double seconds, double wallJump = 0) {
    now_ = now_.load() + (seconds + wallJump) / 86400;
    monoMs += std::llround(seconds * 1000);
  };
  auto t = Make();
  int broken = possim::RingInvoice(dbPath, {.noItems = true});
  advance(11);
  t->ThreadTask();
  advance(30, 1800);
  t->ThreadTask();
  const std::string error = "Invoice " + std::to_string(broken) + " skipped, still not buildable after 10 minutes";
  EXPECT_FALSE(log_.Contains(error)) << "30 s of waiting, not 30 minutes";
  int passes = 1;
  for (; passes < 40 && !log_.Contains(error); ++passes) {
    advance(30);
    t->ThreadTask();
  }
  ASSERT_EQ(log_.Count(error), 1u);
  EXPECT_EQ(passes, 20) << "after 10 minutes that passed";
  const std::string skipped = Skipped();
  // Tried again after half its wait (5 min), with the wall clock set back.
  advance(290, -1800);
  t->ThreadTask();
  EXPECT_EQ(Skipped(), skipped) << "not before its time";
  advance(15);
  t->ThreadTask();
  EXPECT_NE(Skipped(), skipped) << "tried again, the clock set back notwithstanding";
}

// The first start cannot seed "LastInvoice" (here: the POS has no INVOICES
// table yet): the next passes try again, and nothing that existed before the
// seed is ever reported.
TEST_F(NewInvoiceTest, AFailedSeedingAtStartIsRetriedAtTheNextPass) {
  Sql("ALTER TABLE INVOICES RENAME TO INVOICES_AWAY");
  auto t = Make();
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.LoadSettings] Error : "));
  EXPECT_FALSE(log_.Contains("[TCourioEventTrackerNewInvoice.Initialise] Error : ")) << "the Store row was read";
  EXPECT_EQ(LastInvoice(*t), -1);
  Pass(*t);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.ThreadTask] Error : "));
  Sql("ALTER TABLE INVOICES_AWAY RENAME TO INVOICES");
  Pass(*t);
  EXPECT_GT(LastInvoice(*t), 0) << "seeded from the invoices that exist";
  EXPECT_EQ(Events(), "{}");
  int fresh = possim::RingInvoice(dbPath);
  EXPECT_LT(LastInvoice(*t), fresh);
  Pass(*t);
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(fresh) + ",\"EventType\":1,\"UploadStatus\":0}]");
}

// Only an order already recorded (by CollectToDelivery, say) is passed over;
// a hand-over or status change recorded first for the invoice is not an order.
TEST_F(NewInvoiceTest, OnlyAnOrderAlreadyRecordedIsPassedOverAndProgressStillMoves) {
  auto t = Make();
  for (int earlierType : {1, 2, 3, 4}) {
    SCOPED_TRACE("an event of type " + std::to_string(earlierType) + " recorded first");
    store_->GetDatabase().Execute("DELETE FROM InvoiceEvent");
    int num = possim::RingInvoice(dbPath);
    TSQLInvoiceEvent earlier;
    earlier.InvoiceNum = num;
    earlier.EventType = earlierType;
    store_->GetORM().Add(earlier);
    Pass(*t);
    std::string first = "{\"InvoiceNum\":" + std::to_string(num) + ",\"EventType\":" + std::to_string(earlierType) +
                        ",\"UploadStatus\":0}";
    std::string order = "{\"InvoiceNum\":" + std::to_string(num) + ",\"EventType\":1,\"UploadStatus\":0}";
    EXPECT_EQ(Events(), earlierType == 1 ? "[" + first + "]" : "[" + first + "," + order + "]");
    EXPECT_EQ(LastInvoice(*t), num);
  }
}

TEST_F(NewInvoiceTest, ARestartKeepsTheSeedAndReportsWhatWasRungUpMeanwhile) {
  long long seeded;
  {
    auto t = Make();
    seeded = LastInvoice(*t);
    t->Finalise();
  }
  int whileStopped = possim::RingInvoice(dbPath);
  possim::ExecSql(dbPath, "INSERT INTO INVOICES (InvoiceNum, TransType) VALUES (" + std::to_string(whileStopped + 100) +
                              ", 2)");  // a higher collection must not move the seed
  auto t = Make();
  EXPECT_EQ(LastInvoice(*t), seeded);
  Pass(*t);
  EXPECT_EQ(Events(), "[{\"InvoiceNum\":" + std::to_string(whileStopped) + ",\"EventType\":1,\"UploadStatus\":0}]");
}

// The invoices of a pass are saved with their progress in one transaction:
// a write failing half way (a full disk, a crash) saves none of them and
// leaves "LastInvoice", in memory and in the store, so the next pass, or the
// next run, records each once.
TEST_F(NewInvoiceTest, AStoreFailureInABatchSavesNoneOfItAndTheNextPassRecordsEachOnce) {
  auto t = Make();
  const long long seeded = LastInvoice(*t);
  std::vector<int> rung;
  for (int i = 0; i < 5; ++i) rung.push_back(possim::RingInvoice(dbPath));
  store_->GetDatabase().Execute("CREATE TRIGGER DiskFull BEFORE INSERT ON InvoiceEvent WHEN NEW.InvoiceNum = " +
                                std::to_string(rung[2]) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Pass(*t);
  EXPECT_EQ(Events(), "{}");
  EXPECT_EQ(LastInvoice(*t), seeded);
  EXPECT_EQ(LastInvoice(*Make()), seeded) << "the stored progress did not move either";

  store_->GetDatabase().Execute("DROP TRIGGER DiskFull");
  now_ = now_.load() + 1.0 / 86400;  // past the failure's back-off
  Pass(*t);
  std::string expected;
  for (int invoice : rung)
    expected += std::string(expected.empty() ? "[" : ",") + "{\"InvoiceNum\":" + std::to_string(invoice) +
                ",\"EventType\":1,\"UploadStatus\":0}";
  EXPECT_EQ(Events(), expected + "]");
  EXPECT_EQ(LastInvoice(*t), rung.back());
  EXPECT_EQ(LastInvoice(*Make()), rung.back());
}

TEST_F(NewInvoiceTest, WithoutAStoreRowEveryNewDeliveryFailsAtTheBuild) {
  store_->GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'Store'");
  auto t = Make();
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.Initialise] Error : No \"Store\" settings row"));
  possim::RingInvoice(dbPath);
  Pass(*t);
  EXPECT_EQ(Events(), "{}");
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerNewInvoice.ThreadTask] Error : TPlinthInvoices is not configured"));
}

}  // namespace
}  // namespace courio
