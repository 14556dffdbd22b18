// The invoice-overring tracker on the embedded POS and a temporary local store.
#include "trackers/implCourioEventTrackerInvoiceOverring.hpp"

#include <gtest/gtest.h>

#include "pos/PosTestSupport.hpp"
#include "store/clsCourioData.hpp"
#include "common/util/StrUtils.hpp"
#include "support/StoreSupport.hpp"

namespace courio {
namespace {

// Log lines written by a pass start with this prefix, so the tests match the pass's "Error" and
// "Invoice Count" lines by adding it in front of the rest.
const char* const kTask = "[TCourioEventTrackerInvoiceOverring.ThreadTask] ";

class InvoiceOverringTest : public test::PosFixture {
 protected:
  // The clock hook reads now_, so each test moves the tracker's time by hand. The store is added
  // to the container here, before any tracker is made in a test. delivery_ is a fresh invoice that
  // the overring lines in each test refer to.
  void SetUp() override {
    PosFixture::SetUp();
    SetClockForTesting([this] { return now_.load(); });
    store_ = std::make_shared<TCourioDataStore>(storeDir_.File("CourioSvc.db3"));
    container->AddInstance<ICourioDataStore>(store_);
    delivery_ = possim::RingInvoice(dbPath);
  }
  void TearDown() override {
    // The hook is cleared so that later fixtures run on the real clock again.
    SetClockForTesting(nullptr);
    PosFixture::TearDown();
  }
  std::unique_ptr<TCourioEventTrackerInvoiceOverring> Make() {
    auto t = std::make_unique<TCourioEventTrackerInvoiceOverring>();
    t->Initialise();
    return t;
  }
  void Pass(TCourioEventTrackerInvoiceOverring& t) {
    // TDateTime counts days, so 11 / 86400 moves the clock forward 11 seconds before each pass.
    now_ = now_.load() + 11 / 86400.0;
    t.ThreadTask();
  }
  long long LastActivity(const TCourioEventTrackerInvoiceOverring& t) {
    // Reads the tracker's saved progress from its settings JSON. The tests show -1 while nothing
    // has been seeded.
    return JsonAsInt(JsonGet(t.Settings().Value, "LastActivity"));
  }
  long long HighestActivity() { return Connect()->QueryInteger("SELECT MAX( ActivityID ) AS Id FROM ACTIVITY", "Id"); }
  // An ACTIVITY line with the next id; its id.
  long long Line(const std::string& code, const std::string& text, const std::string& date = "2024-05-02 19:00:00") {
    // The new line's id is taken as MAX(ActivityID) right after the insert. This relies on ids
    // rising with each insert.
    Sql("INSERT INTO ACTIVITY (DATE, ACTCODE, ACTIVITY, EmpNum) VALUES ('" + date + "', '" + code + "', " +
        QuotedStr(text) + ", '0001')");
    return HighestActivity();
  }
  // [[InvoiceNum, EventData], ...] of the type 4 events in recording order.
  TJson Overrings() {
    TJson out = TJson::array();
    // Timestamp is selected but dropped. EventData is stored as text and parsed again. With no
    // rows, ExecuteJSON gives "{}", not an array (see the other tracker's tests), so the is_array
    // check turns that into an empty array.
    TJson rows = ParseJson(store_->GetDatabase().ExecuteJSON(
        "SELECT InvoiceNum, EventData, Timestamp FROM InvoiceEvent WHERE EventType = 4 ORDER BY ID"));
    if (rows.is_array())
      for (const auto& r : rows) out.push_back({r["InvoiceNum"], ParseJson(JsonAsText(r["EventData"]))});
    return out;
  }

  test::TempDir storeDir_;
  test::LogCapture log_;
  std::atomic<TDateTime> now_{SystemNow()};
  std::shared_ptr<TCourioDataStore> store_;
  int delivery_ = 0;
};

TEST_F(InvoiceOverringTest, FirstStartSeedsFromTheHighestActivityAndOlderOverringsAreNeverReported) {
  // pos-sim's new shop holds an overring line of yesterday; one more now.
  possim::OverringInvoice(dbPath, delivery_);
  // Taken after yesterday's overring and one more, so the seed already covers both of them.
  const long long highest = HighestActivity();
  auto t = Make();
  EXPECT_EQ(LastActivity(*t), highest);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerInvoiceOverring.Initialise] Last ActivityID : " +
                            std::to_string(highest)));
  Pass(*t);
  EXPECT_EQ(Overrings(), TJson::array());
  EXPECT_FALSE(log_.Contains(std::string(kTask) + "Invoice Count")) << "a count of 0 is not logged";
  EXPECT_EQ(JsonAsText(JsonGet(t->Settings().Value, "LastCheck")), DateTimeToIso(now_.load()));

  // Captured before the ring, because pos-sim stamps the line with the clock, and the clock does
  // not move until the next Pass.
  const TDateTime overrungAt = now_.load();
  int id = possim::OverringInvoice(dbPath, delivery_);
  Pass(*t);
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Invoice Count : 1"));
  // The event data holds only the ActivityID of the line that named the invoice.
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", id}}}}));
  EXPECT_EQ(LastActivity(*t), id);
  TSQLInvoiceEvent e;
  ASSERT_TRUE(store_->GetORM().Retrieve("EventType = 4", {}, e));
  EXPECT_EQ(e.UploadStatus, 0);
  EXPECT_EQ(DateTimeToIso(e.Timestamp), DateTimeToIso(overrungAt)) << "the line's DATE (pos-sim stamps it with the clock)";
}

// The activity log cannot be read at the first start: the seeding is tried
// again at each pass, and the shop's old overrings are not reported once it
// can be read; a new one is.
TEST_F(InvoiceOverringTest, AFailedFirstLookIsTriedAgainAndReportsNoOldOverring) {
  possim::OverringInvoice(dbPath, delivery_);
  // Renaming the table makes every ACTIVITY query fail without losing its rows, and the later
  // rename brings them back.
  Sql("ALTER TABLE ACTIVITY RENAME TO ACTIVITY_AWAY");
  auto t = Make();
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerInvoiceOverring.LoadSettings] Error : "));
  // -1 here means "not seeded", not "empty log": the pass after it must still skip the older
  // overring.
  EXPECT_EQ(LastActivity(*t), -1);
  Pass(*t);
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Error : "));
  EXPECT_EQ(LastActivity(*t), -1);

  Sql("ALTER TABLE ACTIVITY_AWAY RENAME TO ACTIVITY");
  const long long highest = HighestActivity();
  Pass(*t);
  EXPECT_EQ(LastActivity(*t), highest);
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Last ActivityID : " + std::to_string(highest)));
  EXPECT_EQ(Overrings(), TJson::array()) << "the overrings made before the first look are not reported";
  int id = possim::OverringInvoice(dbPath, delivery_);
  Pass(*t);
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", id}}}}));
}

TEST_F(InvoiceOverringTest, AnEmptyActivityLogSeedsMinusOneAndTheFirstLineCounts) {
  Sql("DELETE FROM ACTIVITY");
  auto t = Make();
  EXPECT_EQ(LastActivity(*t), -1);
  int id = possim::OverringInvoice(dbPath, delivery_);
  Pass(*t);
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", id}}}}));
}

// Lines that must not count, in the same pass as one that does, after it:
// the pass succeeds, only the overring is recorded, and LastActivity stays at
// the overring's line (the others are not read).
TEST_F(InvoiceOverringTest, OnlyOverringsOfDeliveriesWithAStatusCount) {
  // One collection and one invoice with Status 0, whose overring lines must both be ignored.
  const int collection = possim::RingInvoice(dbPath, {.collection = true});
  const int settled = possim::RingInvoice(dbPath);
  Sql("UPDATE INVOICES SET Status = 0 WHERE InvoiceNum = " + std::to_string(settled));
  const std::string n = std::to_string(delivery_);
  auto t = Make();
  // Inserted before the ignored lines, so every ignored line gets a higher id than the overring.
  const long long overring = Line("EX040", "Invoice " + n + " O/R", "2024-05-02 19:00:07");
  // Each entry breaks one part of a match: a text after "O/R", another word, a number with
  // letters, no number, another line type, an invoice of the wrong kind, or another ACTCODE.
  const std::vector<std::pair<std::string, std::string>> ignored = {
      {"EX040", "Invoice " + n + " O/R cancel"},
      {"EX040", "Invoice " + n + " voided"},
      {"EX040", "Invoice " + n + "a O/R"},
      {"EX040", "Invoice abc O/R"},
      {"EX040", "Invoice O/R"},
      {"EX040", "Shift closed"},
      {"EX040", "Invoice " + std::to_string(collection) + " O/R"},
      {"EX040", "Invoice " + std::to_string(settled) + " O/R"},
      {"EX041", "Invoice " + n + " O/R"},
  };
  for (const auto& [code, text] : ignored) Line(code, text);
  Pass(*t);
  EXPECT_FALSE(log_.Contains(std::string(kTask) + "Error")) << log_.Text();
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Invoice Count : 1"));
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", overring}}}}));
  EXPECT_EQ(LastActivity(*t), overring);
  TSQLInvoiceEvent e;
  ASSERT_TRUE(store_->GetORM().Retrieve("EventType = 4", {}, e));
  // The event's Timestamp is the line's DATE text (19:00:07), not the clock time of the pass.
  EXPECT_EQ(DateTimeToIso(e.Timestamp), "2024-05-02T19:00:07");
}

TEST_F(InvoiceOverringTest, AnInvoiceAlreadyOverrungIsRecordedOnceAndProgressStillMoves) {
  auto t = Make();
  // Two lines for one invoice in one pass (a burst within one second).
  std::vector<int> ids = possim::OverringInvoices(dbPath, {delivery_, delivery_});
  Pass(*t);
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Invoice Count : 2"));
  // Only the first line's id is kept for the invoice, but the count of 2 shows that both lines
  // were read.
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", ids[0]}}}}));
  EXPECT_EQ(LastActivity(*t), ids[1]);
  // Once more in a later pass.
  int third = possim::OverringInvoice(dbPath, delivery_);
  Pass(*t);
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", ids[0]}}}}));
  EXPECT_EQ(LastActivity(*t), third);
}

TEST_F(InvoiceOverringTest, ARestartKeepsTheProgressAndReportsWhatHappenedMeanwhile) {
  long long seeded;
  {
    auto t = Make();
    seeded = LastActivity(*t);
    // Finalise runs before the first tracker is destroyed. The second tracker reading back seeded
    // shows that the progress was kept in the store, not only in memory.
    t->Finalise();
  }
  int whileStopped = possim::OverringInvoice(dbPath, delivery_);
  auto t = Make();
  // The overring made while stopped has a higher id than the kept progress, so the first pass
  // after the restart reports it.
  EXPECT_EQ(LastActivity(*t), seeded);
  Pass(*t);
  EXPECT_EQ(Overrings(), TJson::array({{delivery_, {{"ActivityID", whileStopped}}}}));
}

}  // namespace
}  // namespace courio
