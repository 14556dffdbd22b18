/*
 * Tests the remote-changes tracker against a local HTTP test cloud and a fake POS database whose
 * statements can be made to fail. SetUp installs a test clock read from now_, a DI container whose
 * named database factory hands out a fresh TFailingDB, the REST and cloud API registrations, a
 * data store in a temporary directory, and the shared settings rows that point the tracker at the
 * cloud. Each test builds a tracker with MakeTracker, sets the cloud's answer, runs ThreadTask one
 * or more times, then checks the recorded requests, the SQL the last fake database received, the
 * RemoteEvent rows, the tracker's own settings row and its log lines. Time moves only through
 * Advance, so gaps and retry delays are checked without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "cloud/intfCourioAPI.hpp"
#include "common/util/StrUtils.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/di/implDI.hpp"
#include "common/rest/intfRestClient.hpp"
#include "store/clsCourioData.hpp"
#include "support/FakeDBManager.hpp"
#include "support/TestSupport.hpp"
#include "support/StoreSupport.hpp"
#include "trackers/RemoteChangesTestCloud.hpp"
#include "trackers/implCourioEventTrackerRemoteChanges.hpp"

namespace courio {
namespace {

// The test expects the Authorization header to be "Basic " plus the Base64 of user, a colon and
// this password, so the colon and blank in the password must pass through unchanged.
const char* const kUser = "store7@courio.test";
const char* const kPassword = "pa:ss word";
// Every log line of a tracker pass starts with this prefix; TaskMessages strips it, and log counts
// are built by prepending it.
const char* const kTask = "[TCourioEventTrackerRemoteChanges.ThreadTask] ";

// A fake POS whose statements can be made to fail.
class TFailingDB final : public test::TFakeDBManager {
 public:
  // Checked once per statement; empty means nothing fails. It is copied from the fixture's fails_
  // when the factory creates the database.
  std::function<bool(const std::string&)> fails;
  bool Execute(const std::string& sql) override {
    // The base records the statement before the check, so a failing statement still appears in
    // Statements() and tests can see that it was tried.
    TFakeDBManager::Execute(sql);
    // Tests expect this text to be logged after "Error : ", once per failing statement.
    if (fails && fails(sql)) throw std::runtime_error("[SQLite]no such column: Bogus (1)");
    return true;
  }
};

// Builds one delivery as the cloud sends it. The id is fixed and every other member is stored
// exactly as given, so tests can pass null, numbers, objects or arrays to exercise how the tracker
// reads each member.
TJson Delivery(TJson externalId, TJson driver, TJson assigned, TJson dispatched, TJson delivered) {
  TJson d = TJson::object();
  d["id"] = 31;
  d["external_id"] = std::move(externalId);
  d["driver_external_id"] = std::move(driver);
  d["timestamp_assigned"] = std::move(assigned);
  d["timestamp_dispatched"] = std::move(dispatched);
  d["timestamp_delivered"] = std::move(delivered);
  return d;
}

// The default mark is 30 seconds before the test clock's 14:00. A null since leaves the key out
// altogether, which differs from sending an empty string.
std::string Answer(TJson deliveries, TJson since = "2024-03-05T13:59:30") {
  TJson a = TJson::object();
  a["deliveries"] = std::move(deliveries);
  if (!since.is_null()) a["since"] = std::move(since);
  return JsonDump(a);
}

// The POS literal of "yyyy-mm-dd hh:nn:ss": the date without its hyphens.
std::string Literal(const std::string& when) {
  // Splits after the first 10 characters: "yyyy-mm-dd hh:nn:ss" becomes "yyyymmdd" plus "
  // hh:nn:ss". Given only a date, rest is empty and the result is just "yyyymmdd".
  std::string date = when.substr(0, 10), rest = when.substr(date.size());
  date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
  return date + rest;
}
// The driver is pasted in unescaped, so a case with a quote must pass the already doubled form the
// tracker is expected to write.
std::string AssignSql(const std::string& driver, const std::string& when, long long invoice) {
  return "UPDATE INVOICES SET Driver = '" + driver + "', TimeToDrvr = '" + Literal(when) +
         "' WHERE InvoiceNum = " + std::to_string(invoice);
}
// Expected second statement of every assignment; the ATTEND lower bound uses only the date part
// and the upper bound the full time. Comparison is exact, so every blank and keyword in this text
// must match the tracker's.
std::string DriverLinkSql(const std::string& driver, const std::string& when, long long invoice) {
  return "UPDATE INVOICES SET DriverLink = MAX_ATTEND.DriverLink FROM ( SELECT MAX( ATTEND.InvoiceLink ) AS "
         "DriverLink FROM ATTEND WHERE EMPNUM = '" +
         driver + "' AND InDateTime > CAST( '" + Literal(when.substr(0, 10)) +
         "' AS DATETIME ) AND ISNULL( OutDateTime, DATEADD( MINUTE, 10, GETDATE() ) ) >= '" + Literal(when) +
         "' ) MAX_ATTEND WHERE INVOICENUM = " + std::to_string(invoice);
}
// The keyword is "Set" here, unlike "SET" in AssignSql; statements are compared as exact strings,
// so the casing matters.
std::string DispatchSql(const std::string& when, long long invoice) {
  return "UPDATE INVOICES Set TimeStampDriver = '" + Literal(when) + "' WHERE InvoiceNum = " + std::to_string(invoice);
}
// Same form as DispatchSql, writing the delivery time to TIMEATCUST.
std::string DeliverySql(const std::string& when, long long invoice) {
  return "UPDATE INVOICES Set TIMEATCUST = '" + Literal(when) + "' WHERE InvoiceNum = " + std::to_string(invoice);
}

// Fixture shared by every test below; each test gets a fresh cloud, temporary store, log capture
// and clock.
class RemoteChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ on every call, so Advance moves time for the tracker between passes;
    // now_ is atomic because the worker-thread test reads it from another thread.
    SetClockForTesting([this] { return now_.load(); });
    di_ = std::make_shared<TPlinthDI>();
    // A new TFailingDB for every request, taking the current fails_ and replacing lastDb_; fails_
    // must therefore be set before the tracker asks for a database, and Statements() shows only
    // the latest one.
    di_->AddNamedFactory(IDBManager::IID, "plinth", std::make_shared<TPlinthFnFactory>([this] {
      auto db = std::make_shared<TFailingDB>();
      db->fails = fails_;
      lastDb_ = db;
      return std::static_pointer_cast<IInterface>(db);
    }));
    RegisterRestClient(*di_);
    RegisterCourioAPI(*di_);
    // The store lives in the temporary directory and is registered as an instance, so the tracker
    // and the test read and write the same rows.
    store_ = std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"));
    di_->AddInstance<ICourioDataStore>(store_);
    // Installs the container globally; TearDown clears it again so no later test sees this
    // fixture's factories.
    SetPlinthDI(di_);
    // The rows the tracker reads in Initialise: the test cloud's URL, the credentials and store id
    // 7.
    SharedRow("WebService", {{"Url", cloud_.BaseURL()}});
    SharedRow("Account", {{"email_address", kUser}, {"password", kPassword}});
    SharedRow("Store", {{"id", 7}});
  }
  void TearDown() override {
    // Reset before the members are destroyed, so nothing global keeps pointing at this fixture's
    // store, clock or factories.
    SetPlinthDI(nullptr);
    SetClockForTesting(nullptr);
  }

  void SharedRow(const std::string& name, TJson value) { test::AddSettingsRow(*store_, name, std::move(value)); }
  // TDateTime counts days, so seconds are divided by the seconds in a day; Advance(0.1) moves the
  // clock 100 ms.
  void Advance(double seconds) { now_ = now_ + seconds / 86400; }
  std::unique_ptr<TCourioEventTrackerRemoteChanges> MakeTracker() {
    auto t = std::make_unique<TCourioEventTrackerRemoteChanges>();
    // Initialise reads the shared rows and, on a first run, creates the tracker's own row, as the
    // first test shows.
    t->Initialise();
    return t;
  }
  // The tracker's row as stored.
  TJson StoredValue() {
    TSQLSettings row;
    // Null when the tracker has no row yet, so Stored then yields the text of a missing value.
    if (!store_->GetORM().Retrieve("Name = 'RemoteChanges'", {}, row)) return nullptr;
    return row.Value;
  }
  // Text of one key of the stored row, for example "LastSince".
  std::string Stored(const char* key) { return JsonAsText(JsonGet(StoredValue(), key)); }
  std::vector<TSQLRemoteEvent> Events() {
    std::vector<TSQLRemoteEvent> out;
    // Pages through the events in ID order, one Retrieve per row, always asking for the first ID
    // above the last one seen; it returns once nothing is found.
    for (long long last = 0;;) {
      TSQLRemoteEvent e;
      if (!store_->GetORM().Retrieve("ID > ? ORDER BY ID", {last}, e)) return out;
      last = e.ID;
      out.push_back(e);
    }
  }
  // Empty when the tracker never asked for a database during the test.
  std::vector<std::string> Statements() { return lastDb_ ? lastDb_->Statements() : std::vector<std::string>{}; }
  // Tracker messages of the pass (the cloud client's lines left out).
  std::vector<std::string> TaskMessages() {
    std::vector<std::string> out;
    // rfind at position 0 only matches at the start, so it keeps lines beginning with the prefix
    // and drops the cloud client's own lines.
    for (const auto& m : log_.Messages())
      if (m.rfind(kTask, 0) == 0) out.push_back(m.substr(std::string(kTask).size()));
    return out;
  }

  test::TempDir dir_;
  test::LogCapture log_;
  // Constructed with the fixture, before SetUp, so its port and BaseURL are known when the
  // WebService row is written.
  test::TRemoteChangesTestCloud cloud_;
  // The clock starts at 14:00:00 of the test day; the first run's row sets LastCheck one day
  // earlier and LastSince to that day's midnight.
  std::atomic<TDateTime> now_{EncodeDateTime(2024, 3, 5, 14, 0, 0)};
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<TCourioDataStore> store_;
  std::shared_ptr<TFailingDB> lastDb_;
  // Empty by default, so no statement fails unless a test sets it before MakeTracker.
  std::function<bool(const std::string&)> fails_;
};

// A first run asks from midnight; the request carries the mark with a blank instead of "T", Basic
// credentials and no Content-Type.
TEST_F(RemoteChangesTest, FirstRunReadsTheSharedRowsCreatesItsRowAndAsksSinceMidnight) {
  auto t = MakeTracker();
  EXPECT_EQ(t->Url(), cloud_.BaseURL());
  EXPECT_EQ(t->Email(), kUser);
  EXPECT_EQ(t->StoreId(), 7);
  EXPECT_EQ(JsonDump(StoredValue()), R"({"LastCheck":"2024-03-04T14:00:00","LastSince":"2024-03-05T00:00:00"})");

  t->ThreadTask();
  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/delivery/changes/7");
  EXPECT_EQ(requests[0].since, "2024-03-05 00:00:00");
  EXPECT_EQ(requests[0].authorization, "Basic " + Base64Encode(std::string(kUser) + ":" + kPassword));
  EXPECT_EQ(requests[0].contentType, "") << "only the base URL and the credentials are set";
}

// The tracker keeps its connection to the cloud from one pass to the next:
// over a shop's line each new connection (and TLS handshake) costs round trips.
TEST_F(RemoteChangesTest, PassesShareOneConnectionToTheCloud) {
  cloud_.Answer(R"({"deliveries":[]})");
  auto t = MakeTracker();
  // Each pass is 16 seconds after the last, past the gap between passes, so every pass sends a
  // request.
  for (int pass = 0; pass < 3; ++pass) {
    Advance(16);
    t->ThreadTask();
  }
  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // An equal client port means the request came on the same TCP connection as the first.
  EXPECT_EQ(requests[1].clientPort, requests[0].clientPort);
  EXPECT_EQ(requests[2].clientPort, requests[0].clientPort);
}

// The lookup of shared rows ignores the case of the name and accepts a store id given as numeric
// text; a non-numeric id yields 0 and a logged message.
TEST_F(RemoteChangesTest, MissingSharedRowsLeaveEmptyValuesAndAStoreIdOfZero) {
  store_->GetDatabase().Execute("DELETE FROM Settings");
  SharedRow("store", {{"id", "12"}});  // the name matches in any case; a numeric text is a number
  auto t = MakeTracker();
  EXPECT_EQ(t->Url(), "");
  EXPECT_EQ(t->Email(), "");
  EXPECT_EQ(t->StoreId(), 12);
  store_->GetDatabase().Execute("DELETE FROM Settings");
  SharedRow("Store", {{"id", "twelve"}});
  auto u = MakeTracker();
  EXPECT_EQ(u->StoreId(), 0);
  EXPECT_TRUE(log_.Contains("[TCourioEventTrackerRemoteChanges.LoadSettings] The store id is not a number : \"twelve\""));
}

TEST_F(RemoteChangesTest, AChangeLaterThanSinceAppliesAllThreeTransitionsInOrder) {
  // With UTC as the local zone, the cloud's "13:59:30.250Z" mark is stored as 13:59:30 local, with
  // its fraction dropped.
  test::TFixedZone utc("UTC0");  // the answer's "since" is in UTC
  TJson d = Delivery("plinth-1001", "PLINTH_42", "2024-03-05T12:00:00", "2024-03-05T12:10:00",
                     "2024-03-05T12:30:05");
  cloud_.Answer(Answer(TJson::array({d}), "2024-03-05T13:59:30.250Z"));
  auto t = MakeTracker();
  // Half a second on, yet the applied time is expected at 14:00:00, so it is kept to whole
  // seconds.
  Advance(0.5);
  t->ThreadTask();

  // Order within one delivery: assignment, driver link, dispatch, delivery. "PLINTH_42" loses its
  // prefix to give driver 42, and "plinth-1001" gives invoice 1001.
  EXPECT_EQ(Statements(), (std::vector<std::string>{AssignSql("42", "2024-03-05 12:00:00", 1001),
                                                    DriverLinkSql("42", "2024-03-05 12:00:00", 1001),
                                                    DispatchSql("2024-03-05 12:10:00", 1001),
                                                    DeliverySql("2024-03-05 12:30:05", 1001)}));
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  const TDateTime times[] = {EncodeDateTime(2024, 3, 5, 12, 0, 0), EncodeDateTime(2024, 3, 5, 12, 10, 0),
                             EncodeDateTime(2024, 3, 5, 12, 30, 5)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Event types 1, 2 and 3 are assigned, dispatched and delivered; every event stores the whole
    // delivery as its data.
    EXPECT_EQ(events[i].EventType, i + 1);
    EXPECT_EQ(events[i].InvoiceNum, 1001);
    EXPECT_EQ(DateTimeToIso(events[i].Timestamp), DateTimeToIso(times[i]));
    EXPECT_EQ(events[i].EventData, JsonDump(d));
    EXPECT_EQ(events[i].AppliedStatus, 1);
    EXPECT_EQ(DateTimeToIso(events[i].AppliedTimestamp), "2024-03-05T14:00:00");
  }
  EXPECT_EQ(TaskMessages(), (std::vector<std::string>{"Checking for remote changes since : 2024-03-05T00:00:00",
                                                      "Found 1 changes", "Assigned : 2024-03-05 12:00:00",
                                                      "Driver   : 42", "Dispatched : 2024-03-05 12:10:00",
                                                      "Delivered  : 2024-03-05 12:30:05"}));
  EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:59:30") << "the cloud's mark, normalised";
  EXPECT_EQ(Stored("LastCheck"), "2024-03-05T14:00:00");
}

TEST_F(RemoteChangesTest, ExternalIdsDriversAndTheSinceBoundary) {
  // Since is the first run's mark, 2024-03-05T00:00:00.
  const std::string at = "2024-03-05T09:15:00", atSql = "2024-03-05 09:15:00";
  struct Case {
    const char* name;
    TJson delivery;
    std::vector<std::string> statements;
    std::vector<int> eventTypes;
  };
  // The prefix of ids and drivers matches in any case, blanks around the driver are trimmed, a
  // quote is doubled and a null driver becomes empty. A null id or a bare prefix skips the
  // delivery. A time equal to since, in either format, is not applied; one second later is.
  const Case cases[] = {
      {"prefix in capitals", Delivery("PLINTH-123", "PLINTH_7", at, nullptr, nullptr),
       {AssignSql("7", atSql, 123), DriverLinkSql("7", atSql, 123)}, {1}},
      {"bare number", Delivery("123", nullptr, nullptr, at, nullptr), {DispatchSql(atSql, 123)}, {2}},
      {"number, not text", Delivery(456, nullptr, nullptr, nullptr, at), {DeliverySql(atSql, 456)}, {3}},
      {"null external id", Delivery(nullptr, "PLINTH_7", at, at, at), {}, {}},
      {"prefix alone", Delivery("plinth-", "PLINTH_7", at, at, at), {}, {}},
      {"null driver", Delivery("plinth-5", nullptr, at, nullptr, nullptr),
       {AssignSql("", atSql, 5), DriverLinkSql("", atSql, 5)}, {1}},
      {"blanks around the driver", Delivery("plinth-5", " PLINTH_42 ", at, nullptr, nullptr),
       {AssignSql("42", atSql, 5), DriverLinkSql("42", atSql, 5)}, {1}},
      {"quote in the driver", Delivery("plinth-5", "plinth_O'Hara", at, nullptr, nullptr),
       {AssignSql("O''Hara", atSql, 5), DriverLinkSql("O''Hara", atSql, 5)}, {1}},
      {"times equal to since are not applied",
       Delivery("plinth-9", "PLINTH_1", "2024-03-05T00:00:00", "2024-03-05 00:00:00.000", "2024-03-05T00:00:01"),
       {DeliverySql("2024-03-05 00:00:01", 9)}, {3}},
      {"times before since", Delivery("plinth-9", "PLINTH_1", "2024-03-04T23:59:59", nullptr, nullptr), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the tracker's row makes every new tracker a first run again, so since is midnight
    // in each case.
    store_->GetDatabase().Execute("DELETE FROM RemoteEvent; DELETE FROM Settings WHERE Name = 'RemoteChanges'");
    cloud_.Answer(Answer(TJson::array({c.delivery})));
    auto t = MakeTracker();
    t->ThreadTask();
    EXPECT_EQ(Statements(), c.statements);
    std::vector<int> types;
    for (const auto& e : Events()) {
      types.push_back(e.EventType);
      EXPECT_EQ(e.AppliedStatus, 1);
    }
    EXPECT_EQ(types, c.eventTypes);
    EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:59:30");
  }
  // A skipped delivery or transition logs nothing containing "Error".
  EXPECT_FALSE(log_.Contains("Error")) << "skipped changes are skipped without a message";
}

// Cloud times with a zone are this shop's local time once converted: that is
// what reaches the POS and what is compared with "since" (the first run's
// mark, 2024-03-05T00:00:00 local). Times without a zone are local already.
TEST_F(RemoteChangesTest, CloudTimesWithAZoneAreWrittenAndComparedAsLocalTime) {
  // A POSIX zone that is UTC+1 in March. Worked cases: 08:15Z becomes 09:15; 23:30Z of the day
  // before becomes 00:30, after midnight; 00:30+02:00 is 23:30 of the day before here, so it is
  // skipped; 07:05:09-05:00 is 12:05:09 UTC, so 13:05:09 here.
  test::TFixedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // UTC+1 in March
  struct Case {
    const char* name;
    TJson delivery;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"UTC", Delivery("plinth-5", "PLINTH_7", "2024-03-05T08:15:00Z", nullptr, nullptr),
       {AssignSql("7", "2024-03-05 09:15:00", 5), DriverLinkSql("7", "2024-03-05 09:15:00", 5)}},
      {"UTC of the day before, after midnight here",
       Delivery("plinth-5", nullptr, nullptr, "2024-03-04T23:30:00.600Z", nullptr),
       {DispatchSql("2024-03-05 00:30:00", 5)}},
      {"after midnight two hours east, before it here",
       Delivery("plinth-5", nullptr, nullptr, nullptr, "2024-03-05T00:30:00+02:00"), {}},
      {"west of UTC", Delivery("plinth-5", nullptr, nullptr, nullptr, "2024-03-05T07:05:09-05:00"),
       {DeliverySql("2024-03-05 13:05:09", 5)}},
      {"no zone: local, fraction dropped",
       Delivery("plinth-5", nullptr, nullptr, nullptr, "2024-03-05 09:15:00.900"),
       {DeliverySql("2024-03-05 09:15:00", 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->GetDatabase().Execute("DELETE FROM RemoteEvent; DELETE FROM Settings WHERE Name = 'RemoteChanges'");
    // The mark 12:59:30.250Z becomes 13:59:30 local, as the check on LastSince below expects.
    cloud_.Answer(Answer(TJson::array({c.delivery}), "2024-03-05T12:59:30.250Z"));
    auto t = MakeTracker();
    t->ThreadTask();
    EXPECT_EQ(Statements(), c.statements);
    EXPECT_EQ(Events().size(), c.statements.empty() ? 0u : 1u);
    EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:59:30");
  }
}

// "12a" is not a number: both of its transitions are stored with invoice -1, unapplied and without
// a time, no SQL is sent, and the error is logged once per transition; the next delivery still
// applies.
TEST_F(RemoteChangesTest, AnInvoiceNumberThatIsNotANumberIsRecordedAsNotApplied) {
  cloud_.Answer(Answer(TJson::array({Delivery("plinth-12a", "PLINTH_42", "2024-03-05T10:00:00", nullptr,
                                              "2024-03-05T11:00:00"),
                                     Delivery("plinth-77", "PLINTH_42", nullptr, "2024-03-05T10:30:00", nullptr)})));
  auto t = MakeTracker();
  t->ThreadTask();
  EXPECT_EQ(Statements(), (std::vector<std::string>{DispatchSql("2024-03-05 10:30:00", 77)}));
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(events[i].InvoiceNum, -1);
    EXPECT_EQ(events[i].AppliedStatus, 0);
    EXPECT_EQ(events[i].AppliedTimestamp, 0);
  }
  EXPECT_EQ(events[0].EventType, 1);
  EXPECT_EQ(events[1].EventType, 3);
  EXPECT_EQ(events[2].InvoiceNum, 77);
  EXPECT_EQ(events[2].AppliedStatus, 1);
  EXPECT_EQ(log_.Count(std::string(kTask) + "Error : The invoice number '12a' is not valid"), 2u);
  EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:59:30");
}

TEST_F(RemoteChangesTest, AFailingStatementLeavesItsEventUnappliedAndThePassGoesOn) {
  // Fails the driver link and the dispatch statements. For invoice 1001 the assignment statement
  // runs, but its driver link fails, so the assignment event stays unapplied; dispatch fails;
  // delivery works. Invoice 1002's delivery works, giving five statements and four events.
  fails_ = [](const std::string& sql) {
    return sql.find("DriverLink =") != std::string::npos || sql.find("TimeStampDriver") != std::string::npos;
  };
  cloud_.Answer(Answer(TJson::array(
      {Delivery("plinth-1001", "PLINTH_42", "2024-03-05T12:00:00", "2024-03-05T12:10:00", "2024-03-05T12:30:00"),
       Delivery("plinth-1002", "PLINTH_43", nullptr, nullptr, "2024-03-05T12:40:00")})));
  auto t = MakeTracker();
  t->ThreadTask();

  auto statements = Statements();
  ASSERT_EQ(statements.size(), 5u) << "every statement is tried";
  EXPECT_EQ(statements[0], AssignSql("42", "2024-03-05 12:00:00", 1001)) << "the first assignment statement stays";
  EXPECT_EQ(statements[4], DeliverySql("2024-03-05 12:40:00", 1002));
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  const int applied[] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].AppliedStatus, applied[i]);
    EXPECT_EQ(events[i].AppliedTimestamp == 0, applied[i] == 0);
  }
  EXPECT_EQ(log_.Count(std::string(kTask) + "Error : [SQLite]no such column: Bogus (1)"), 2u);
  EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:59:30") << "statement errors do not stop the pass";
  EXPECT_EQ(Stored("LastCheck"), "2024-03-05T14:00:00");
}

// No changes still moves LastSince to the cloud's mark and LastCheck to the clock.
TEST_F(RemoteChangesTest, AnEmptyDeliveriesArrayStillAdvancesBothMarks) {
  cloud_.Answer(R"({"since":"2024-03-05T13:45:00","deliveries":[]})");
  auto t = MakeTracker();
  t->ThreadTask();
  EXPECT_EQ(TaskMessages(), (std::vector<std::string>{"Checking for remote changes since : 2024-03-05T00:00:00",
                                                      "Found 0 changes"}));
  EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:45:00");
  EXPECT_EQ(Stored("LastCheck"), "2024-03-05T14:00:00");
  EXPECT_TRUE(Statements().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(RemoteChangesTest, AnAnswerWithoutSinceIsAppliedButLeavesLastSince) {
  // A missing since and an empty one are both treated as no mark: the delivery applies, LastSince
  // stays at midnight, and a message is logged each time.
  for (TJson since : {TJson(nullptr), TJson("")}) {
    SCOPED_TRACE(JsonDump(since));
    store_->GetDatabase().Execute("DELETE FROM RemoteEvent; DELETE FROM Settings WHERE Name = 'RemoteChanges'");
    TJson answer = {{"deliveries", TJson::array({Delivery("plinth-8", nullptr, nullptr, "2024-03-05T10:00:00",
                                                          nullptr)})}};
    if (!since.is_null()) answer["since"] = since;
    cloud_.Answer(JsonDump(answer));
    auto t = MakeTracker();
    t->ThreadTask();
    EXPECT_EQ(Statements(), (std::vector<std::string>{DispatchSql("2024-03-05 10:00:00", 8)}));
    EXPECT_EQ(Stored("LastSince"), "2024-03-05T00:00:00");
    EXPECT_EQ(Stored("LastCheck"), "2024-03-05T14:00:00");
  }
  EXPECT_EQ(log_.Count(std::string(kTask) + "The answer has no \"since\" : LastSince stays 2024-03-05T00:00:00"), 2u);
}

TEST_F(RemoteChangesTest, AHostileAnswerChangesNeitherThePosNorLastSince) {
  const TJson good = Delivery("plinth-1", "PLINTH_2", "2024-03-05T10:00:00", nullptr, nullptr);
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;  // the start of the logged message
  };
  // Every case is refused before any delivery is read; the 100000 nested brackets must be reported
  // as not JSON, and status 500 is refused even with a valid body.
  const Case cases[] = {
      {"not JSON", "<html>502 Bad Gateway</html>", 200, "The answer is not JSON"},
      {"an array", "[]", 200, "The answer has no \"deliveries\" array"},
      {"no deliveries", R"({"since":"2024-03-05T13:00:00"})", 200, "The answer has no \"deliveries\" array"},
      {"deliveries not an array", R"({"deliveries":{"a":1},"since":"2024-03-05T13:00:00"})", 200,
       "The answer has no \"deliveries\" array"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 200, "The answer is not JSON"},
      {"server error", R"({"deliveries":[],"since":"2024-03-05T13:00:00"})", 500,
       "The cloud answered with status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'RemoteChanges'");
    cloud_.Answer(c.body, c.status);
    auto t = MakeTracker();
    // Counted before the pass, so messages left by earlier cases do not change the expected
    // increase of one.
    size_t errorsBefore = log_.Count(std::string(kTask) + "Error : " + c.error);
    t->ThreadTask();
    EXPECT_TRUE(Statements().empty());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Stored("LastSince"), "2024-03-05T00:00:00");
    // LastCheck still moves, because the answer arrived; only LastSince waits for an answer that
    // can be used.
    EXPECT_EQ(Stored("LastCheck"), "2024-03-05T14:00:00") << "the answer was fetched";
    EXPECT_EQ(log_.Count(std::string(kTask) + "Error : " + c.error), errorsBefore + 1);
  }
  // The "Found" line appears only after the answer is checked, so no case reached it.
  EXPECT_FALSE(log_.Contains(kTask + std::string("Found"))) << "nothing is counted before the answer is checked";
}

// One delivery whose members cannot be read is skipped with its reason; the
// good one beside it is applied and "LastSince" moves on. A "since" that
// cannot be read is like none: the deliveries apply, the mark stays.
TEST_F(RemoteChangesTest, OneDeliveryThatCannotBeReadIsSkippedAndTheOthersApply) {
  const TJson good = Delivery("plinth-1", "PLINTH_2", "2024-03-05T10:00:00", nullptr, nullptr);
  struct Case {
    const char* name;
    std::string body;
    const char* skipped;  // the reason logged after "Skipped : ", or nullptr
    const char* lastSince;
  };
  // Each bad delivery is first, at index 0, beside a good one. A time given as a number is
  // refused, not read as a date value. A since that is not a text time keeps LastSince at midnight
  // and logs its own message, once in each of its two cases.
  const Case cases[] = {
      {"element not an object", Answer(TJson::array({5, good})), "Delivery 0 of the answer is not an object : 5",
       "2024-03-05T13:59:30"},
      {"time not a time", Answer(TJson::array({Delivery("plinth-3", nullptr, "yesterday", nullptr, nullptr), good})),
       "Delivery 0 of the answer: \"timestamp_assigned\" is not a date-time : \"yesterday\"", "2024-03-05T13:59:30"},
      {"time a number", Answer(TJson::array({Delivery("plinth-3", nullptr, nullptr, nullptr, 45356.5), good})),
       "Delivery 0 of the answer: \"timestamp_delivered\" is not a date-time", "2024-03-05T13:59:30"},
      {"external id an object",
       Answer(TJson::array({Delivery(TJson::object(), nullptr, nullptr, nullptr, nullptr), good})),
       "Delivery 0 of the answer: \"external_id\" is not an identifier", "2024-03-05T13:59:30"},
      {"driver an array", Answer(TJson::array({Delivery("plinth-3", TJson::array(), nullptr, nullptr, nullptr), good})),
       "Delivery 0 of the answer: \"driver_external_id\" is not an identifier", "2024-03-05T13:59:30"},
      {"since not a time", Answer(TJson::array({good}), "soon"), nullptr, "2024-03-05T00:00:00"},
      {"since a number", Answer(TJson::array({good}), 45356), nullptr, "2024-03-05T00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->GetDatabase().Execute("DELETE FROM RemoteEvent; DELETE FROM Settings WHERE Name = 'RemoteChanges'");
    cloud_.Answer(c.body);
    auto t = MakeTracker();
    // Baseline count, so earlier cases do not change the expected increase of one.
    const size_t skipped = c.skipped ? log_.Count(std::string(kTask) + "Skipped : " + c.skipped) : 0;
    t->ThreadTask();
    EXPECT_EQ(Statements(), (std::vector<std::string>{AssignSql("2", "2024-03-05 10:00:00", 1),
                                                      DriverLinkSql("2", "2024-03-05 10:00:00", 1)}));
    // Only the good delivery yields an event, for invoice 1.
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].InvoiceNum, 1);
    if (c.skipped) {
      EXPECT_EQ(log_.Count(std::string(kTask) + "Skipped : " + c.skipped), skipped + 1);
    }
    EXPECT_EQ(Stored("LastSince"), c.lastSince);
  }
  // Skipped deliveries and unreadable marks log no "Error" line.
  EXPECT_EQ(log_.Count(std::string(kTask) + "Error : "), 0u);
  EXPECT_EQ(log_.Count(std::string(kTask) + "The answer: \"since\" is not a date-time"), 2u);
}

TEST_F(RemoteChangesTest, AFailedCallWritesNothingAndIsRetriedWithABackOff) {
  // An empty body counts as a failed call. Retry trace: a second pass at the same time sends
  // nothing; at +50 ms still nothing; at +110 ms the retry goes; at +260 ms the next wait of 200
  // ms from 110 ms has not passed; at +360 ms the third request goes.
  cloud_.Answer("", 200);  // an answer without text counts as no answer
  auto t = MakeTracker();
  const std::string before = JsonDump(StoredValue());
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 1u);
  EXPECT_EQ(JsonDump(StoredValue()), before) << "neither LastCheck nor LastSince";
  // The tracker's in-memory settings also stay as they were, not only the stored row.
  EXPECT_EQ(JsonDump(t->Settings().Value), before);

  t->ThreadTask();
  Advance(0.05);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 1u) << "not on every run of the task";
  Advance(0.06);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 2u) << "retried after 100 ms";
  Advance(0.15);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 2u) << "then after 200 ms";

  // Once the cloud answers, the pass goes through.
  cloud_.Answer(R"({"deliveries":[],"since":"2024-03-05T13:50:00"})");
  Advance(0.1);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 3u);
  EXPECT_EQ(Stored("LastSince"), "2024-03-05T13:50:00");
  EXPECT_FALSE(log_.Contains("Error"));
}

TEST_F(RemoteChangesTest, AnUnreachableCloudIsLoggedByTheClientOnly) {
  // The cloud URL is moved to another local port, where the test expects no server to answer.
  store_->GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'WebService'");
  SharedRow("WebService", {{"Url", "http://127.0.0.1:" + std::to_string(test::FreePort())}});
  auto t = MakeTracker();
  const std::string before = JsonDump(StoredValue());
  t->ThreadTask();
  EXPECT_EQ(JsonDump(StoredValue()), before);
  // The API client logs the failure; the tracker itself logs no error.
  EXPECT_TRUE(log_.Contains("[TCourioAPI.Delivery_Changes] Error : "));
  EXPECT_FALSE(log_.Contains(std::string(kTask) + "Error"));
}

// After a pass the next waits for the gap: 10.5 seconds are not enough, 11 are, and the new
// request asks from the mark stored by the first pass.
TEST_F(RemoteChangesTest, TheNextPassWaitsForTheGapAndAsksFromTheNewMark) {
  cloud_.Answer(R"({"deliveries":[],"since":"2024-03-05T13:59:58"})");
  auto t = MakeTracker();
  t->ThreadTask();
  Advance(10.5);
  t->ThreadTask();
  EXPECT_EQ(cloud_.Requests().size(), 1u) << "10 whole seconds are not enough";
  Advance(0.5);
  t->ThreadTask();
  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].since, "2024-03-05 13:59:58");
  EXPECT_TRUE(log_.Contains(std::string(kTask) + "Checking for remote changes since : 2024-03-05T13:59:58"));
}

// Registration adds one named tracker factory that builds a new tracker on each request, and
// unregistering removes it.
TEST_F(RemoteChangesTest, RegistersItsNamedFactory) {
  RegisterRemoteChangesTracker(*di_);
  std::vector<std::string> names;
  di_->GetFactoryNames(ICourioEventTracker::IID, names);
  EXPECT_EQ(names, (std::vector<std::string>{"RemoteChanges"}));
  ICourioEventTrackerPtr a, b;
  ASSERT_TRUE(di_->CreateNamedInstance("RemoteChanges", a));
  ASSERT_TRUE(di_->CreateNamedInstance("RemoteChanges", b));
  EXPECT_NE(a, b) << "a fresh tracker for every request";
  EXPECT_TRUE(std::dynamic_pointer_cast<TCourioEventTrackerRemoteChanges>(a));
  UnregisterRemoteChangesTracker(*di_);
  EXPECT_FALSE(di_->HasNamedFactory(ICourioEventTracker::IID, "RemoteChanges"));
}

// Start runs passes on the worker thread; WaitUntil polls for up to five seconds. The clock never
// moves here, so the gap keeps the worker to a single pass.
TEST_F(RemoteChangesTest, RunsOnItsWorkerThreadUntilStopped) {
  TJson d = Delivery("plinth-1001", "PLINTH_42", "2024-03-05T12:00:00", nullptr, nullptr);
  cloud_.Answer(Answer(TJson::array({d})));
  auto t = MakeTracker();
  t->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Stored("LastSince") == "2024-03-05T13:59:30"; },
                              std::chrono::seconds(5)));
  // Stopped before Finalise, so no pass runs while the tracker is being finalised.
  t->Stop();
  t->Finalise();
  EXPECT_EQ(Events().size(), 1u) << "one pass: the gap holds the worker back";
}

}  // namespace
}  // namespace courio
