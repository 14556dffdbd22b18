#include "uploader/implEventUploader.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>
#include <map>

#include "cloud/CloudTestSupport.hpp"
#include "cloud/intfCourioAPI.hpp"
#include "common/util/Errors.hpp"
#include "common/util/StrUtils.hpp"
#include "common/di/implDI.hpp"
#include "common/rest/intfRestClient.hpp"
#include "store/EventQueue.hpp"
#include "store/clsCourioData.hpp"
#include "support/TestSupport.hpp"
#include "support/StoreSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;
using test::TSimProcess;

const TDateTime kNoon = EncodeDateTime(2024, 1, 1, 12, 0, 0);  // 45292.5 on the wire
const char* const kNoonWire = "45292.5";

std::string OrderDocument(long long invoice) {
  return R"({ "external_id": "plinth-)" + std::to_string(invoice) + R"(", "store_id": "7", "total": 12.50 })";
}

// One request as the cloud received it: "METHOD path body".
std::string Wire(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " " + body;
}
std::string OrderWire(long long invoice) { return Wire("POST", "/api/delivery/json", OrderDocument(invoice)); }
std::string DriverWire(const char* path, const std::string& emp) {
  return Wire("POST", path,
              R"({"store_id":7,"driver_external_id":"PLINTH_)" + emp + R"(","timestamp":)" + kNoonWire + "}");
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting([this] { return now_.load(); });
    SetMonotonicClockForTesting([this] { return TMonoTime(std::chrono::milliseconds(monoMs_.load())); });
    di_ = std::make_shared<TPlinthDI>();
    RegisterRestClient(*di_);
    RegisterCourioAPI(*di_);
    RegisterCourioEventUploader(*di_);
    store_ = std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"));
    di_->AddInstance<ICourioDataStore>(store_);
    SetPlinthDI(di_);
  }
  void TearDown() override {
    SetPlinthDI(nullptr);
    SetClockForTesting(nullptr);
    SetMonotonicClockForTesting(nullptr);
  }

  void AddSetting(const std::string& name, const TJson& value) { test::AddSettingsRow(*store_, name, value); }
  // The shared rows that point the uploader at `url` with the simulator's account and store 7.
  void Configure(const std::string& url) {
    AddSetting("WebService", {{"Url", url}});
    AddSetting("Account", {{"email_address", test::kSimUser}, {"password", test::kSimPassword}});
    AddSetting("Store", {{"id", 7}});
  }
  std::shared_ptr<TCourioEventUploader> MakeUploader() {
    ICourioEventUploaderPtr made;
    EXPECT_TRUE(PlinthDI().CreateInstance(made));
    auto uploader = std::dynamic_pointer_cast<TCourioEventUploader>(made);
    EXPECT_TRUE(uploader);
    uploader->Initialise();
    return uploader;
  }

  long long AddInvoiceEvent(int type, long long invoice, const std::string& data) {
    TSQLInvoiceEvent e;
    e.EventType = type;
    e.InvoiceNum = invoice;
    e.Timestamp = kNoon;
    e.EventData = data;
    return store_->GetORM().Add(e);
  }
  long long AddOrder(long long invoice) { return AddInvoiceEvent(1, invoice, OrderDocument(invoice)); }
  long long AddDriverEvent(int type, const std::string& emp) {
    TSQLDriverEvent e;
    e.EventType = type;
    e.EmpNum = emp;
    e.Timestamp = kNoon;
    return store_->GetORM().Add(e);
  }
  TSQLInvoiceEvent Invoice(long long id) {
    TSQLInvoiceEvent e;
    EXPECT_TRUE(store_->GetORM().Retrieve("ID = %", {id}, e));
    return e;
  }
  TSQLDriverEvent Driver(long long id) {
    TSQLDriverEvent e;
    EXPECT_TRUE(store_->GetORM().Retrieve("ID = %", {id}, e));
    return e;
  }
  int InvoiceStatus(long long id) { return Invoice(id).UploadStatus; }
  int DriverStatus(long long id) { return Driver(id).UploadStatus; }

  // The API requests the simulator received, in order.
  std::vector<std::string> Received(TSimProcess& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.Requests())
      out.push_back(Wire(JsonAsText(JsonGet(r, "method")), JsonAsText(JsonGet(r, "path")), JsonAsText(JsonGet(r, "body"))));
    return out;
  }
  size_t RequestCount(TSimProcess& sim) { return sim.Requests().size(); }

  // Time passes: both clocks move.
  void Advance(double seconds) {
    now_ = now_.load() + seconds / 86400;
    monoMs_ += std::llround(seconds * 1000);
  }
  // The wall clock is set (a time sync, summer time): only it moves.
  void SetWallClock(double seconds) { now_ = now_.load() + seconds / 86400; }

  test::TempDir dir_;
  test::LogCapture log_;
  test::TCapturedManagerLog managerLog_;
  std::atomic<TDateTime> now_{EncodeDateTime(2024, 3, 5, 14, 0, 0)};
  std::atomic<long long> monoMs_{1000000};
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<TCourioDataStore> store_;
};

// ------------------------------------------------------------ the wire

TEST_F(UploaderTest, EveryEventTypeBecomesItsCallInvoiceEventsFirstAllInOnePass) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long order = AddOrder(1234);
  // The assignment's employee and invoice come from EventData, not from the row.
  long long assign = AddInvoiceEvent(2, 1, R"({"InvoiceNum":1234,"TimeStamp":"2024-01-01T12:00:00","DriverEmpnum":12})");
  long long toCollect = AddInvoiceEvent(3, 1234, "");
  long long overring = AddInvoiceEvent(4, 1234, R"({"ActivityID":881})");
  long long clockIn = AddDriverEvent(1, "012");
  long long leave = AddDriverEvent(2, "012");
  long long back = AddDriverEvent(3, "012");

  auto uploader = MakeUploader();
  const TDateTime firstPass = now_.load();
  uploader->ThreadTask();  // at once: lastRun is a day old

  EXPECT_EQ(Received(sim),
            (std::vector<std::string>{
                OrderWire(1234),
                Wire("POST", "/api/delivery/assignexternal/7",
                     std::string(R"({"external_id":"plinth-1234","driver_external_id":"PLINTH_12","timestamp":)") +
                         kNoonWire + "}"),
                Wire("POST", "/api/delivery/updatestatus/7", R"({"external_id":"plinth-1234","new_status":93})"),
                Wire("POST", "/api/delivery/updatestatus/7", R"({"external_id":"plinth-1234","new_status":94})"),
                DriverWire("/api/driver/clockin", "012"),
                DriverWire("/api/driver/leavestore", "012"),
                DriverWire("/api/driver/atstore", "012"),
            }));
  for (const auto& r : sim.Requests()) {
    EXPECT_EQ(JsonAsText(JsonGet(JsonGet(r, "headers"), "Content-Type")), "application/json") << JsonDump(r);
    EXPECT_EQ(JsonAsText(JsonGet(JsonGet(r, "headers"), "Authorization")),
              "Basic " + Base64Encode(std::string(test::kSimUser) + ":" + test::kSimPassword));
  }
  for (long long id : {order, assign, toCollect, overring}) {
    SCOPED_TRACE("invoice event " + std::to_string(id));
    EXPECT_EQ(InvoiceStatus(id), TCourioEventUploader::kSent);
  }
  for (long long id : {clockIn, leave, back}) EXPECT_EQ(DriverStatus(id), TCourioEventUploader::kSent) << id;
  EXPECT_EQ(DateTimeToIso(Invoice(order).UploadTimestamp), DateTimeToIso(firstPass));
  EXPECT_EQ(DateTimeToIso(Invoice(overring).UploadTimestamp), DateTimeToIso(firstPass));

  // Some lines go through the log manager, the others straight to the log file.
  EXPECT_TRUE(managerLog_->Has("[TCourioEventUploader.ThreadTask] Found : " + std::to_string(order)));
  bool orderResponse = false;
  for (const auto& l : managerLog_->Lines())
    orderResponse = orderResponse || l.rfind("[TCourioEventUploader.ThreadTask] Response : {", 0) == 0;
  EXPECT_TRUE(orderResponse) << "the order's answer goes through the log manager";
  auto m = log_.Messages();
  auto has = [&](const std::string& line) { return std::find(m.begin(), m.end(), line) != m.end(); };
  EXPECT_TRUE(has("[TCourioEventUploader.ThreadTask] Driver Events Found : " + std::to_string(clockIn)));
  EXPECT_TRUE(has("[TCourioEventUploader.ThreadTask] Clocking Driver IN"));
  EXPECT_TRUE(has("[TCourioEventUploader.ThreadTask] Driver Leaving Store"));
  EXPECT_TRUE(has("[TCourioEventUploader.ThreadTask] Back at Store"));
  EXPECT_EQ(log_.Count("[TCourioEventUploader.ThreadTask] Response  : {"), 1u) << "type 2, two blanks";
  EXPECT_EQ(log_.Count("[TCourioEventUploader.ThreadTask] Response : {"), 5u) << "types 3, 4 and the drivers";
}

// A row recorded through the store wakes the uploader at once; without news
// (here a row written behind the store's back) passes keep their 3 s gap.
TEST_F(UploaderTest, ARecordedRowIsSentAtOnceOtherwisePassesComeAtMostEveryThreeWholeSeconds) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  struct Case {
    double advance;    // seconds after the first pass ended
    double wallClock;  // and the wall clock set by this much meanwhile
    bool runs;
  };
  // The gap runs on the monotonic clock: setting the wall clock back or
  // forward by an hour changes nothing.
  const Case cases[] = {{2.9, 0, false},      {2.999, 0, false},    {3.0, 0, true},       {3.5, 0, true},
                        {2.5, -3600, false}, {3.5, -3600, true}, {2.5, 3600, false}, {3.5, 3600, true}};
  const TDateTime start = now_.load();
  for (const auto& c : cases) {
    SCOPED_TRACE("second pass " + std::to_string(c.advance) + " s after the first, the wall clock set by " +
                 std::to_string(c.wallClock) + " s");
    now_ = start;
    store_->GetDatabase().Execute("DELETE FROM InvoiceEvent");
    sim.ClearRequests();
    long long first = AddOrder(501);
    auto uploader = MakeUploader();
    uploader->ThreadTask();
    EXPECT_EQ(InvoiceStatus(first), TCourioEventUploader::kSent) << "the first pass works at once";
    store_->GetDatabase().Execute("INSERT INTO InvoiceEvent (InvoiceNum, EventType, EventData, UploadStatus) "
                                  "VALUES (502, 1, '" + OrderDocument(502) + "', 0)");
    Advance(c.advance);
    SetWallClock(c.wallClock);
    uploader->ThreadTask();
    EXPECT_EQ(RequestCount(sim), c.runs ? 2u : 1u);

    long long third = AddOrder(503);
    Advance(0.1);
    uploader->ThreadTask();
    EXPECT_EQ(InvoiceStatus(third), TCourioEventUploader::kSent) << "a recorded row needs no gap";
    EXPECT_EQ(RequestCount(sim), 3u);
    Advance(0.1);
    uploader->ThreadTask();
    EXPECT_EQ(RequestCount(sim), 3u) << "and nothing new means no pass";
  }
}

// ------------------------------------------------------------ undelivered events

TEST_F(UploaderTest, CloudDownHoldsEverythingBacksOffGrowingThenDeliversEachRowOnceInOrder) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long o1 = AddOrder(101), o2 = AddOrder(102), o3 = AddOrder(103);
  long long d1 = AddDriverEvent(1, "7"), d2 = AddDriverEvent(2, "7");
  sim.SetFailure({{"mode", "down"}});

  auto uploader = MakeUploader();
  uploader->ThreadTask();
  ASSERT_EQ(RequestCount(sim), 1u) << "a failure ends the pass";
  // The wait doubles from 3 s up to 5 min; no request goes out before it is over.
  for (double wait : {3, 6, 12, 24, 48, 96, 192, 300, 300}) {
    size_t before = RequestCount(sim);
    Advance(wait - 0.5);
    uploader->ThreadTask();
    EXPECT_EQ(RequestCount(sim), before) << "nothing during a wait of " << wait << " s";
    Advance(0.5);
    uploader->ThreadTask();
    EXPECT_EQ(RequestCount(sim), before + 1) << "one retry after " << wait << " s";
  }
  for (long long id : {o1, o2, o3}) EXPECT_EQ(InvoiceStatus(id), TCourioEventUploader::kPending);
  for (long long id : {d1, d2}) EXPECT_EQ(DriverStatus(id), TCourioEventUploader::kPending);
  size_t heldLines = log_.Count("[TCourioEventUploader.ThreadTask] Held : invoice event " + std::to_string(o1) +
                                " stays pending, the cloud gave no answer");
  EXPECT_GE(heldLines, 1u);
  EXPECT_LT(heldLines, 10u) << "repeats of the line are folded";
  EXPECT_TRUE(log_.Contains("stays pending, the cloud gave no answer (repeated "));

  // Once the cloud answers, one pass sends every row, per driver in order.
  // Failures during the outage hold no row back and reject none. Each order
  // went out (while the ones before it waited to be looked up) and lost its
  // answer, so the cloud is asked for it first; the changes are read until
  // they end (an empty page), so a lookup after another order takes two.
  sim.SetFailure({{"mode", "none"}});
  sim.ClearRequests();
  Advance(300);
  uploader->ThreadTask();
  const std::string lookup = Wire("GET", "/api/delivery/changes/7", "");
  EXPECT_EQ(Received(sim),
            (std::vector<std::string>{lookup, OrderWire(101), lookup, lookup, OrderWire(102), lookup, lookup,
                                      OrderWire(103), DriverWire("/api/driver/clockin", "7"),
                                      DriverWire("/api/driver/leavestore", "7")}));
  for (long long id : {o1, o2, o3}) EXPECT_EQ(InvoiceStatus(id), TCourioEventUploader::kSent);
  for (long long id : {d1, d2}) EXPECT_EQ(DriverStatus(id), TCourioEventUploader::kSent);
}

TEST_F(UploaderTest, NoServerListeningHoldsTheRowUntilTheCloudIsThere) {
  int port = test::UnusedPort();
  Configure("http://127.0.0.1:" + std::to_string(port));
  long long order = AddOrder(301);
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kPending);
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Held : invoice event " + std::to_string(order) +
                            " stays pending, the cloud gave no answer"));

  TSimProcess sim({"--port", std::to_string(port)});
  Advance(2.9);
  uploader->ThreadTask();
  EXPECT_EQ(RequestCount(sim), 0u);
  Advance(0.2);
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim), std::vector<std::string>{OrderWire(301)});
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
}

TEST_F(UploaderTest, RetryAfterFromTheCloudSetsTheWaitUpToFiveMinutes) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  struct Case {
    int status;
    int retryAfter;
    double wait;
  };
  const Case cases[] = {{429, 20, 20}, {503, 45, 45}, {503, 1000, 300}, {429, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with Retry-After " + std::to_string(c.retryAfter));
    store_->GetDatabase().Execute("DELETE FROM InvoiceEvent");
    long long order = AddOrder(401);
    auto uploader = MakeUploader();
    sim.SetFailure({{"mode", "status"}, {"status", c.status}, {"retry_after", c.retryAfter}, {"count", 1}});
    sim.ClearRequests();
    uploader->ThreadTask();
    EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kPending);
    Advance(c.wait - 0.5);
    uploader->ThreadTask();
    EXPECT_EQ(RequestCount(sim), 1u) << "no request before the cloud's time";
    Advance(0.5);
    uploader->ThreadTask();
    EXPECT_EQ(RequestCount(sim), 2u);
    EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
  }
}

TEST_F(UploaderTest, AnswerDecidesRejectedOrHeld) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  struct Case {
    int status;
    int rowAfter;  // the first row after the failed call
  };
  const int R = TCourioEventUploader::kRejected, P = TCourioEventUploader::kPending;
  const Case cases[] = {{400, R}, {404, R}, {409, R}, {422, R}, {401, P}, {403, P},
                        {408, P}, {429, P}, {500, P}, {502, P}, {503, P}, {302, P}};
  // 401, 403, 429 and 3xx concern the whole cloud: both rows wait. The others
  // concern the row: the other invoice's row goes in the same pass.
  auto forTheCloud = [](int status) { return status == 401 || status == 403 || status == 429 || status == 302; };
  // A 5xx does not prove the cloud refused the order (a gateway in front of
  // it may answer 502, 503 or 504 for an order it stored): it is looked up first.
  auto inDoubt = [](int status) { return status >= 500; };
  for (const auto& c : cases) {
    SCOPED_TRACE("the cloud answers " + std::to_string(c.status));
    sim.Post("/_sim/reset");
    store_->GetDatabase().Execute("DELETE FROM InvoiceEvent");
    long long first = AddOrder(201);
    long long second = AddOrder(202);
    auto uploader = MakeUploader();
    sim.SetFailure({{"mode", "status"}, {"status", c.status}, {"count", 1}});
    uploader->ThreadTask();
    EXPECT_EQ(InvoiceStatus(first), c.rowAfter);
    EXPECT_EQ(InvoiceStatus(second), forTheCloud(c.status) ? P : TCourioEventUploader::kSent)
        << "an answer for the whole cloud ends the pass; one for the row does not";
    // 3 s later: a rejected row is done with; a held row is tried again (after
    // its lookup when it may be in the cloud, 30 s after its attempt).
    sim.ClearRequests();
    Advance(inDoubt(c.status) ? 30.1 : 3.1);
    uploader->ThreadTask();
    if (c.rowAfter == R) {
      EXPECT_EQ(Received(sim), std::vector<std::string>{}) << "nothing left to send";
      EXPECT_EQ(InvoiceStatus(first), R);
    } else if (forTheCloud(c.status)) {
      EXPECT_EQ(Received(sim), (std::vector<std::string>{OrderWire(201), OrderWire(202)}));
      EXPECT_EQ(InvoiceStatus(first), TCourioEventUploader::kSent);
    } else if (inDoubt(c.status)) {
      const std::string lookup = Wire("GET", "/api/delivery/changes/7", "");
      EXPECT_EQ(Received(sim), (std::vector<std::string>{lookup, lookup, OrderWire(201)}));
      EXPECT_EQ(InvoiceStatus(first), TCourioEventUploader::kSent);
    } else {
      EXPECT_EQ(Received(sim), (std::vector<std::string>{OrderWire(201)}));
      EXPECT_EQ(InvoiceStatus(first), TCourioEventUploader::kSent);
    }
    EXPECT_EQ(InvoiceStatus(second), TCourioEventUploader::kSent);
  }
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Rejected : invoice event"));
  EXPECT_TRUE(log_.Contains("stays pending, the cloud answered 401 (check the \"Account\" and \"Store\" settings)"));
}

TEST_F(UploaderTest, AHandOverRecordedBeforeItsOrderWaitsForTheOrderWhichGoesFirst) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  const std::string handOverData = R"({"InvoiceNum":1000,"TimeStamp":"2024-01-01T12:00:00","DriverEmpnum":12})";
  const std::string handOverWire =
      Wire("POST", "/api/delivery/assignexternal/7",
           std::string(R"({"external_id":"plinth-1000","driver_external_id":"PLINTH_12","timestamp":)") + kNoonWire + "}");
  long long handOver = AddInvoiceEvent(2, 1000, handOverData);
  auto uploader = MakeUploader();

  uploader->ThreadTask();
  EXPECT_EQ(Received(sim), std::vector<std::string>{handOverWire});
  EXPECT_EQ(InvoiceStatus(handOver), TCourioEventUploader::kPending) << "404: the order is not there yet";
  EXPECT_TRUE(log_.Contains("Held : invoice event " + std::to_string(handOver) + " stays pending, the cloud answered 404"));

  // The order is recorded after the hand-over, and reaches the cloud first.
  long long order = AddOrder(1000);
  for (int pass = 0; pass < 6 && InvoiceStatus(handOver) != TCourioEventUploader::kSent; ++pass) {
    Advance(10);
    uploader->ThreadTask();
  }
  EXPECT_EQ(Received(sim), (std::vector<std::string>{handOverWire, OrderWire(1000), handOverWire}));
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(handOver), TCourioEventUploader::kSent);

  // A status change for a delivery the cloud never got waits for its order
  // (and is given up on after 24 hours like any row not delivered).
  long long unknown = AddInvoiceEvent(3, 9999, "");
  Advance(10);
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim).size(), 4u);
  EXPECT_EQ(InvoiceStatus(unknown), TCourioEventUploader::kPending);
}

TEST_F(UploaderTest, AHeldDriverEventBacksOffTheWholePass) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long clockIn = AddDriverEvent(1, "31");
  auto uploader = MakeUploader();
  sim.SetFailure({{"mode", "5xx"}, {"retry_after", 30}, {"count", 1}});
  uploader->ThreadTask();
  EXPECT_EQ(DriverStatus(clockIn), TCourioEventUploader::kPending);
  long long order = AddOrder(600);
  sim.ClearRequests();
  Advance(29);
  uploader->ThreadTask();
  EXPECT_EQ(RequestCount(sim), 0u) << "the invoice event waits as well";
  Advance(1);
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim), (std::vector<std::string>{OrderWire(600), DriverWire("/api/driver/clockin", "31")}));
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
  EXPECT_EQ(DriverStatus(clockIn), TCourioEventUploader::kSent);
}

TEST_F(UploaderTest, RowsThatCannotBecomeACallAreRejectedWithoutARequest) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long oddInvoice = AddInvoiceEvent(7, 55, "");
  long long oddDriver = AddDriverEvent(9, "7");
  long long unreadable = AddInvoiceEvent(2, 55, "not json");
  long long clockIn = AddDriverEvent(1, "7");
  long long order = AddOrder(55);
  auto uploader = MakeUploader();

  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(oddInvoice), TCourioEventUploader::kRejected);
  EXPECT_EQ(DriverStatus(oddDriver), TCourioEventUploader::kRejected);
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Rejected : invoice event " +
                            std::to_string(oddInvoice) + " has the unknown EventType 7"));
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Rejected : driver event " + std::to_string(oddDriver) +
                            " has the unknown EventType 9"));

  EXPECT_EQ(InvoiceStatus(unreadable), TCourioEventUploader::kRejected);
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Rejected : invoice event " +
                            std::to_string(unreadable) + " has unreadable EventData"));
  // A rejected row does not hold back the later rows of its invoice or driver.
  EXPECT_EQ(Received(sim), (std::vector<std::string>{OrderWire(55), DriverWire("/api/driver/clockin", "7")}));
  EXPECT_EQ(DriverStatus(clockIn), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
}

TEST_F(UploaderTest, WithoutAnApiFactoryThePassFailsAndTheRowWaits) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long order = AddOrder(700);
  UnregisterCourioAPI(*di_);
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kPending);
  EXPECT_TRUE(log_.Contains(
      "[TCourioEventUploader.ThreadTask] Error : Could not create CourioAPI (implEventUploader, line 210)"));
  RegisterCourioAPI(*di_);
  Advance(2.5);
  uploader->ThreadTask();
  EXPECT_EQ(RequestCount(sim), 0u) << "a failed pass still counts for the 3 s rule";
  Advance(0.6);
  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
}

// ------------------------------------------------------------ per-key order, poison rows, backlogs

// The cloud keeps refusing one order (503) while it takes the others: only the
// later events of that invoice wait, on the order's own back-off; orders rung
// up meanwhile go at once. After 24 hours of this the order is marked 2 with
// an error line, and its invoice's later events go on.
TEST_F(UploaderTest, APoisonOrderHoldsBackOnlyItsOwnInvoiceAndIsRejectedAfterTwentyFourHours) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  sim.SetFailure({{"mode", "5xx"}, {"match", "plinth-5001"}});
  long long poison = AddOrder(5001);
  long long poisonChange = AddInvoiceEvent(3, 5001, "");
  long long other = AddOrder(5002);
  long long clockIn = AddDriverEvent(1, "9");
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(poison), TCourioEventUploader::kPending);
  EXPECT_EQ(InvoiceStatus(poisonChange), TCourioEventUploader::kPending);

  // The cloud answers the others: they go, the poison order's invoice waits.
  Advance(3.1);
  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(other), TCourioEventUploader::kSent);
  EXPECT_EQ(DriverStatus(clockIn), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(poisonChange), TCourioEventUploader::kPending) << "behind its own order";

  // New orders keep arriving and go at once, whatever the poison order's wait.
  const TDateTime since = now_.load();
  int nextInvoice = 6000;
  size_t poisonTries = 0;
  while (InvoiceStatus(poison) == TCourioEventUploader::kPending && now_.load() - since < 1.0 + 600.0 / 86400) {
    long long fresh = AddOrder(++nextInvoice);
    Advance(0.1);
    uploader->ThreadTask();
    ASSERT_EQ(InvoiceStatus(fresh), TCourioEventUploader::kSent) << "order " << nextInvoice;
    Advance(300);
    uploader->ThreadTask();
  }
  for (const auto& r : Received(sim))
    if (r.find("plinth-5001") != std::string::npos) ++poisonTries;
  EXPECT_GT(poisonTries, 100u) << "retried all along";
  EXPECT_LT(poisonTries, 24u * 60 / 3) << "on a back-off growing to 5 min, not every pass";
  EXPECT_EQ(InvoiceStatus(poison), TCourioEventUploader::kRejected);
  EXPECT_GE(now_.load() - since, 1.0 - 1.0 / 86400) << "not before 24 hours";
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Rejected : invoice event " + std::to_string(poison) +
                            " (EventType 1, InvoiceNum 5001), still refused after 24 hours while the cloud accepted "
                            "other events, the cloud answered 503 : marked 2"));
  // The invoice's next event is tried now (the cloud refuses it too: the
  // failure matches its body), with a 24-hour clock of its own.
  Advance(0.1);
  uploader->ThreadTask();
  auto received = Received(sim);
  EXPECT_NE(std::find(received.begin(), received.end(),
                      Wire("POST", "/api/delivery/updatestatus/7", R"({"external_id":"plinth-5001","new_status":93})")),
            received.end());
  EXPECT_EQ(InvoiceStatus(poisonChange), TCourioEventUploader::kPending);
}

// The 24 hours are time that passed, not what the wall clock says: setting it
// forward a day rejects nothing, setting it back stretches nothing. When the
// order started failing is kept with it, so a new run (a restart) continues
// the 24 hours instead of starting them again.
TEST_F(UploaderTest, TheTwentyFourHoursCountTimeThatPassedAndContinueAfterARestart) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  sim.SetFailure({{"mode", "5xx"}, {"status", 502}, {"match", "plinth-5001"}});
  long long poison = AddOrder(5001);
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  // Refused again while the cloud takes another order: its 24 hours start.
  AddOrder(5002);
  Advance(40);
  uploader->ThreadTask();
  ASSERT_EQ(InvoiceStatus(poison), TCourioEventUploader::kPending);
  EXPECT_NEAR(Invoice(poison).FailingSince, now_.load(), 1.0 / 86400) << "kept with the row";

  // The wall clock jumps a day forward, then two days back: neither is time.
  double failingFor = 0;
  for (double jump : {86400.0, -2 * 86400.0}) {
    SetWallClock(jump);
    AddOrder(6000 + static_cast<int>(jump / 86400));
    Advance(400);
    failingFor += 400;
    uploader->ThreadTask();
    EXPECT_EQ(InvoiceStatus(poison), TCourioEventUploader::kPending) << "after a jump of " << jump << " s";
    // Written against the wall clock of now.
    EXPECT_NEAR(now_.load() - Invoice(poison).FailingSince, failingFor / 86400, 1.0 / 86400);
  }

  // A new run 23 hours later goes on from there: rejected at the first
  // failure past 24 hours while the cloud takes others.
  uploader.reset();
  Advance(23 * 3600.0);
  auto again = MakeUploader();
  AddOrder(7001);
  again->ThreadTask();
  EXPECT_EQ(InvoiceStatus(poison), TCourioEventUploader::kPending) << "23 h 13 min so far";
  for (int i = 0; i < 20 && InvoiceStatus(poison) == TCourioEventUploader::kPending; ++i) {
    AddOrder(7002 + i);
    Advance(300);
    again->ThreadTask();
  }
  EXPECT_EQ(InvoiceStatus(poison), TCourioEventUploader::kRejected);
  EXPECT_TRUE(log_.Contains("still refused after 24 hours while the cloud accepted other events"));
}

// A change of an invoice to a collection, recorded before the invoice's order
// (a delivery that could not be built, made a collection, then a delivery
// again): the order goes, the superseded change does not, and the cloud keeps
// the delivery the POS has. Recorded after the order, the change goes.
TEST_F(UploaderTest, AChangeToACollectionRecordedBeforeTheOrderIsNotSentAfterIt) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long superseded = AddInvoiceEvent(3, 4100, "");
  long long order = AddOrder(4100);
  long long laterOrder = AddOrder(4200);
  long long change = AddInvoiceEvent(3, 4200, "");
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  Advance(0.1);
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim),
            (std::vector<std::string>{OrderWire(4100), OrderWire(4200),
                                      Wire("POST", "/api/delivery/updatestatus/7",
                                           R"({"external_id":"plinth-4200","new_status":93})")}));
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(laterOrder), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(change), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(superseded), TCourioEventUploader::kRejected);
  EXPECT_TRUE(log_.Contains("[TCourioEventUploader.ThreadTask] Not sent : invoice event " +
                            std::to_string(superseded) + " (EventType 3, InvoiceNum 4100), the invoice became a "
                                                         "delivery again after it"));
}

// The cloud's changes come in pages: the lookup follows "since" until it finds
// the order (here on the fourth page) instead of reading the first one only.
TEST_F(UploaderTest, ALookupFollowsTheChangesPageAfterPage) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  httplib::Client api("127.0.0.1", sim.Port());
  api.set_basic_auth(test::kSimUser, test::kSimPassword);
  for (long long invoice : {3001, 3002, 3003, 3004}) {
    ASSERT_TRUE(api.Post("/api/delivery/json", OrderDocument(invoice), "application/json"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1001));  // a change time of its own
  }
  sim.Post("/_sim/paging", {{"size", 1}});
  sim.ClearRequests();
  long long order = AddOrder(3004);
  TSQLInvoiceEvent row = Invoice(order);
  row.UploadTimestamp = now_.load() - 60.0 / 86400;  // in doubt for a minute
  ASSERT_TRUE(store_->GetORM().Update(row));
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim), std::vector<std::string>(4, Wire("GET", "/api/delivery/changes/7", "")));
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
  EXPECT_TRUE(log_.Contains("Already in the cloud : invoice event " + std::to_string(order) + " (plinth-3004)"));
}

// A cloud that answers 503 to everything for 30 hours rejects nothing: the 24
// hours count only while the cloud takes other rows. Invoices refused in a
// pass in which the cloud took nothing look like an outage: the uploader
// holds, with a few requests per wait, and an invoice recorded meanwhile is
// still tried at once. Once the cloud is back, one pass delivers every order
// once, each looked up first (a 5xx may hide an order the cloud stored).
TEST_F(UploaderTest, AnOutageRejectsNothingAndOnePassDrainsTheBacklogOnceTheCloudIsBack) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  sim.SetFailure({{"mode", "5xx"}});
  std::vector<long long> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(AddOrder(7000 + i));
  for (int i = 0; i < 10; ++i) rows.push_back(AddInvoiceEvent(3, 7000 + i, ""));
  auto uploader = MakeUploader();
  for (int pass = 0; pass < 30 * 12; ++pass) {
    Advance(300);
    uploader->ThreadTask();
  }
  size_t tried = RequestCount(sim);
  EXPECT_LE(tried, 3u * 30 * 12) << "at most three requests per wait while nothing gets through";
  for (long long id : rows) ASSERT_EQ(InvoiceStatus(id), TCourioEventUploader::kPending) << id;

  sim.ClearRequests();
  long long fresh = AddOrder(7999);
  Advance(0.1);
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim), std::vector<std::string>{OrderWire(7999)}) << "a new invoice goes at once, the others wait";
  rows.push_back(fresh);

  sim.SetFailure({{"mode", "none"}});
  sim.ClearRequests();
  Advance(300);
  uploader->ThreadTask();
  std::map<std::string, int> posted;
  for (const auto& r : Received(sim))
    if (r.rfind("POST /api/delivery/json ", 0) == 0) ++posted[r];
  EXPECT_EQ(posted.size(), 41u) << "every order in one pass; the status changes wait behind their orders";
  for (const auto& [order, times] : posted) EXPECT_EQ(times, 1) << order;
  Advance(0.1);
  uploader->ThreadTask();
  for (long long id : rows) EXPECT_EQ(InvoiceStatus(id), TCourioEventUploader::kSent) << id;
  EXPECT_FALSE(log_.Contains("still refused after 24 hours"));
  EXPECT_EQ(sim.Get("/_sim/duplicates"), TJson::array());
}

// 429 in the middle of a backlog ends the pass; the rest goes after the
// cloud's Retry-After, in order, and a put-back row goes at the next turn.
TEST_F(UploaderTest, TooManyRequestsEndsThePassUntilRetryAfterAndARequeuedRowGoesAgain) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  std::vector<long long> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(AddOrder(8000 + i));
  long long refused = AddInvoiceEvent(1, 9999, R"({"customer":"no external id"})");  // 400, rejected
  auto uploader = MakeUploader();
  sim.SetFailure({{"mode", "status"}, {"status", 429}, {"retry_after", 7}, {"match", "plinth-8010"}, {"count", 1}});
  uploader->ThreadTask();
  EXPECT_EQ(RequestCount(sim), 11u);
  EXPECT_EQ(InvoiceStatus(rows[9]), TCourioEventUploader::kSent);
  EXPECT_EQ(InvoiceStatus(rows[10]), TCourioEventUploader::kPending);
  AddOrder(8100);  // news does not cut the cloud's wait short
  Advance(6.9);
  uploader->ThreadTask();
  EXPECT_EQ(RequestCount(sim), 11u);
  Advance(0.2);
  uploader->ThreadTask();
  std::vector<std::string> received = Received(sim);
  ASSERT_EQ(received.size(), 11u + 20 + 1 + 1);
  for (int i = 10; i < 30; ++i) EXPECT_EQ(received[11 + i - 10], OrderWire(8000 + i));
  for (long long id : rows) EXPECT_EQ(InvoiceStatus(id), TCourioEventUploader::kSent) << id;
  EXPECT_EQ(InvoiceStatus(refused), TCourioEventUploader::kRejected);

  // Put back by the technician: tried again at the next turn, without a gap.
  EXPECT_FALSE(RequeueRejectedInvoiceEvent(store_->GetORM(), rows[0])) << "only a rejected row";
  EXPECT_TRUE(RequeueRejectedInvoiceEvent(store_->GetORM(), refused));
  EXPECT_EQ(InvoiceStatus(refused), TCourioEventUploader::kPending);
  Advance(0.1);
  uploader->ThreadTask();
  EXPECT_EQ(RequestCount(sim), 34u);
  EXPECT_EQ(Received(sim).back(), Wire("POST", "/api/delivery/json", R"({"customer":"no external id"})"));
  EXPECT_EQ(InvoiceStatus(refused), TCourioEventUploader::kRejected) << "refused again";
}

// ------------------------------------------------------------ settings and lifecycle

TEST_F(UploaderTest, TheUploaderRowIsCreatedOnceAndLeftAloneAfterwards) {
  auto first = MakeUploader();
  TSQLSettings row;
  ASSERT_TRUE(store_->GetORM().Retrieve("Name = 'Uploader'", {}, row));
  EXPECT_EQ(JsonDump(row.Value), R"({"LastUpload":"2024-03-04T14:00:00"})");
  EXPECT_EQ(first->UploaderRow().ID, row.ID);

  Advance(3600);
  auto second = MakeUploader();
  EXPECT_EQ(second->UploaderRow().ID, row.ID);
  EXPECT_EQ(store_->GetDatabase().ExecuteJSON("SELECT COUNT(*) AS n FROM Settings WHERE Name = 'Uploader'"),
            R"([{"n":1}])");
  TSQLSettings again;
  ASSERT_TRUE(store_->GetORM().Retrieve("Name = 'Uploader'", {}, again));
  EXPECT_EQ(JsonDump(again.Value), JsonDump(row.Value));
}

TEST_F(UploaderTest, AnExistingUploaderRowIsNotChangedAndItsLastUploadHasNoEffect) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  AddSetting("uploader", {{"LastUpload", "2024-03-05T14:00:00"}, {"Note", "kept"}});
  long long order = AddOrder(800);
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent) << "the first pass still works at once";
  EXPECT_EQ(store_->GetDatabase().ExecuteJSON("SELECT Name, Value FROM Settings WHERE Name = 'Uploader'"),
            R"([{"Name":"uploader","Value":"{\"LastUpload\":\"2024-03-05T14:00:00\",\"Note\":\"kept\"}"}])");
}

TEST_F(UploaderTest, ASettingsErrorIsLoggedThroughTheManagerAndSkipsTheRest) {
  AddSetting("Store", {{"id", "seven"}});
  auto uploader = MakeUploader();
  EXPECT_TRUE(managerLog_->Has("[TCourioEventUploader.LoadSettings] Error : 'seven' is not a valid integer value"));
  TSQLSettings row;
  EXPECT_FALSE(store_->GetORM().Retrieve("Name = 'Uploader'", {}, row)) << "the rest of the settings is skipped";
}

TEST_F(UploaderTest, InitialiseWithoutALocalStoreFails) {
  di_->RemoveInstance<ICourioDataStore>();
  TCourioEventUploader uploader;
  try {
    uploader.Initialise();
    FAIL() << "no error";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Could not get Datastore instance (implEventUploader, line 112)");
  }
}

TEST_F(UploaderTest, FactoryMakesANewUploaderEachTimeUntilUnregistered) {
  ICourioEventUploaderPtr a, b;
  ASSERT_TRUE(PlinthDI().CreateInstance(a));
  ASSERT_TRUE(PlinthDI().CreateInstance(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::dynamic_pointer_cast<TCourioEventUploader>(a));
  UnregisterCourioEventUploader(*di_);
  EXPECT_FALSE(PlinthDI().CreateInstance(a));
}

// A stop does not wait for a cloud that holds its answer: the request is
// abandoned, Finalise returns at once and the event, not known to be
// delivered, stays pending for the next start.
TEST_F(UploaderTest, StopAbandonsARequestInFlightAndLeavesItsEventPending) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  long long order = AddOrder(900);
  // The cloud holds the answer until the failure mode changes.
  sim.SetFailure({{"mode", "slow"}, {"delay_ms", 60000}});
  auto uploader = MakeUploader();
  uploader->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return RequestCount(sim) == 1; }, 10s)) << "the first pass runs at once";
  auto asked = std::chrono::steady_clock::now();
  uploader->Stop();
  uploader->Finalise();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "not the cloud's 60 s";
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kPending);
  sim.SetFailure({{"mode", "none"}});  // releases the waiting server thread

  long long later = AddOrder(901);
  Advance(10);
  uploader.reset();
  EXPECT_EQ(InvoiceStatus(later), TCourioEventUploader::kPending);
  EXPECT_EQ(RequestCount(sim), 1u) << "no pass after the stop";

  // The cloud carried the abandoned request out after all. After a restart
  // the order is in doubt: it is not sent again but looked up, once the
  // attempt is 30 s old, while the invoice rung up since goes at once.
  ASSERT_TRUE(test::WaitUntil([&] { return sim.Get("/_sim/orders").size() == 1; }, 10s));
  EXPECT_TRUE(log_.Contains("In doubt : invoice event " + std::to_string(order) + " (plinth-900) went out"));
  sim.ClearRequests();
  auto restarted = MakeUploader();
  restarted->ThreadTask();
  EXPECT_EQ(Received(sim), std::vector<std::string>{OrderWire(901)});
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kPending);
  Advance(21);
  restarted->ThreadTask();
  EXPECT_EQ(Received(sim), (std::vector<std::string>{OrderWire(901), Wire("GET", "/api/delivery/changes/7", "")}));
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
  EXPECT_TRUE(log_.Contains("Already in the cloud : invoice event " + std::to_string(order) + " (plinth-900)"));
  EXPECT_EQ(sim.Get("/_sim/duplicates"), TJson::array());
}

// An order whose request may have reached the cloud without an answer coming
// back (left so by a crash here: UploadTimestamp set, still pending) is looked
// up before it is sent again; what the lookup answers decides.
TEST_F(UploaderTest, AnOrderInDoubtIsLookedUpFirstAndSentOnlyWhenTheCloudDoesNotHaveIt) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  const std::string lookup = Wire("GET", "/api/delivery/changes/7", "");
  struct Case {
    const char* name;
    bool cloudHasIt;
    TJson lookupFailure;  // for the changes path only
    int lookups;          // requests of the lookup
    int status;
    bool sentAgain;
    const char* line;
  } cases[] = {
      // The changes list the other invoice's order, then end (an empty page).
      {"the cloud never got it", false, nullptr, 2, TCourioEventUploader::kSent, true, "Not in the cloud : "},
      {"the cloud has it", true, nullptr, 1, TCourioEventUploader::kSent, false, "Already in the cloud : "},
      // A lookup that cannot tell never sends the order: it waits.
      {"no answer to the lookup", true, {{"mode", "down"}}, 1, TCourioEventUploader::kPending, false,
       "Held : invoice event "},
      {"the lookup is told to slow down", false, {{"mode", "429"}, {"retry_after", 5}}, 1,
       TCourioEventUploader::kPending, false, "stays pending, the cloud answered 429"},
      {"the lookup fails", false, {{"mode", "5xx"}, {"status", 500}}, 1, TCourioEventUploader::kPending, false,
       "the cloud answered 500; it is looked up again before it is sent"},
      {"an unreadable lookup answer", false, {{"mode", "malformed"}}, 1, TCourioEventUploader::kPending, false,
       "its changes could not be read to the end; it is looked up again"},
  };
  long long invoice = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++invoice;
    sim.Post("/_sim/reset");
    if (c.cloudHasIt) {
      httplib::Client api("127.0.0.1", sim.Port());
      api.set_basic_auth(test::kSimUser, test::kSimPassword);
      auto added = api.Post("/api/delivery/json", OrderDocument(invoice), "application/json");
      ASSERT_TRUE(added && added->status == 200);
    }
    sim.ClearRequests();
    long long order = AddOrder(invoice);
    TSQLInvoiceEvent row = Invoice(order);
    row.UploadTimestamp = now_.load();
    ASSERT_TRUE(store_->GetORM().Update(row));
    long long handOver = AddInvoiceEvent(3, invoice, "{}");
    long long other = AddOrder(invoice + 1000);

    // Not before the attempt is 30 s old; the invoice's later rows wait with
    // it, other invoices do not.
    auto uploader = MakeUploader();
    Advance(29);
    uploader->ThreadTask();
    EXPECT_EQ(Received(sim), std::vector<std::string>{OrderWire(invoice + 1000)});
    EXPECT_EQ(InvoiceStatus(other), TCourioEventUploader::kSent);

    sim.ClearRequests();
    if (!c.lookupFailure.is_null()) {
      TJson failure = c.lookupFailure;
      failure["path"] = "/api/delivery/changes";
      sim.SetFailure(failure);
    }
    Advance(3);
    uploader->ThreadTask();
    std::vector<std::string> expected(static_cast<size_t>(c.lookups), lookup);
    if (c.sentAgain) expected.push_back(OrderWire(invoice));
    if (c.status == TCourioEventUploader::kSent)
      expected.push_back(Wire("POST", "/api/delivery/updatestatus/7", R"({"external_id":"plinth-)" +
                                                                          std::to_string(invoice) +
                                                                          R"(","new_status":93})"));
    EXPECT_EQ(Received(sim), expected);
    EXPECT_EQ(InvoiceStatus(order), c.status);
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    EXPECT_EQ(sim.Get("/_sim/duplicates"), TJson::array());
    sim.SetFailure({{"mode", "none"}});
    // Nothing left over for the next case.
    for (long long id : {order, handOver}) {
      TSQLInvoiceEvent done = Invoice(id);
      done.UploadStatus = TCourioEventUploader::kSent;
      store_->GetORM().Update(done);
    }
  }

  // The clock was set back an hour since the attempt: the lookup does not
  // wait for it to catch up.
  sim.Post("/_sim/reset");
  long long order = AddOrder(999);
  TSQLInvoiceEvent row = Invoice(order);
  row.UploadTimestamp = now_.load() + 1.0 / 24;
  ASSERT_TRUE(store_->GetORM().Update(row));
  auto uploader = MakeUploader();
  uploader->ThreadTask();
  EXPECT_EQ(Received(sim), (std::vector<std::string>{lookup, OrderWire(999)}));
  EXPECT_EQ(InvoiceStatus(order), TCourioEventUploader::kSent);
}

TEST_F(UploaderTest, TheRunningThreadSendsABacklogInOrderAsTheClockMovesAndARecordedRowWakesIt) {
  TSimProcess sim;
  Configure(sim.BaseURL());
  std::vector<long long> orders = {AddOrder(11), AddOrder(12), AddOrder(13)};
  auto uploader = MakeUploader();
  uploader->Start();
  for (long long id : orders) {
    // Each poll moves the clock on, so the worker's next turn is a pass.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          if (InvoiceStatus(id) == TCourioEventUploader::kSent) return true;
          Advance(1);
          return false;
        },
        10s))
        << "order row " << id;
  }
  // With the clock standing still only a recorded row can start a pass.
  long long woken = AddOrder(14);
  EXPECT_TRUE(test::WaitUntil([&] { return InvoiceStatus(woken) == TCourioEventUploader::kSent; }, 10s));
  uploader->Stop();
  uploader->Finalise();
  EXPECT_EQ(Received(sim), (std::vector<std::string>{OrderWire(11), OrderWire(12), OrderWire(13), OrderWire(14)}));
}

}  // namespace
}  // namespace courio
