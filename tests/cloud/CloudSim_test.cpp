// cloud-sim, the executable, as the demo and the integration tests use it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CloudTestSupport.hpp"
#include "common/rest/RestClientCurl.hpp"
#include "common/util/DateTime.hpp"
#include "common/util/StrUtils.hpp"
#include "common/rest/URLPath.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using test::TSimProcess;

// Each test gets its own cloud-sim process in sim_ and a client_ pointed at it, so orders,
// drivers, failure modes and request records never carry over from one test to the next.
class CloudSimTest : public ::testing::Test {
 protected:
  // SetUp gives client_ the sim's base URL and the test account before every test body; tests that
  // need other credentials build their own TRestClientCurl instead of changing client_.
  void SetUp() override { Configure(client_); }
  void Configure(TRestClientCurl& c) {
    c.SetBaseURL(sim_.BaseURL());
    c.SetCredentials(test::kSimUser, test::kSimPassword);
  }
  // Serializes the body with JsonDump, posts it through client_, and checks the status against
  // expectedStatus (200 unless a refusal is expected). The parse result is not checked, so callers
  // that expect an error status rely only on the status check.
  TJson PostJson(const std::string& path, const TJson& body, int expectedStatus = 200) {
    std::string response;
    client_.Post(path, JsonDump(body), response);
    EXPECT_EQ(client_.LastStatus(), expectedStatus) << path << " " << response;
    TJson doc;
    TryParseJson(response, doc);
    return doc;
  }
  // A "?" in `path` starts the (ready-encoded) query.
  TJson GetJson(const std::string& path) {
    std::string response;
    // Splits at the first "?": "/api/delivery/changes/7?since=2024-03-01+10%3A00%3A00" goes out as
    // path "/api/delivery/changes/7" with the single query item "since=2024-03-01+10%3A00%3A00"
    // and a count of 1.
    size_t q = path.find('?');
    if (q == std::string::npos)
      EXPECT_TRUE(client_.Get(path, response));
    else
      EXPECT_TRUE(client_.Get(path.substr(0, q), response, {path.substr(q + 1)}, 1));
    EXPECT_EQ(client_.LastStatus(), 200) << path << " " << response;
    TJson doc;
    TryParseJson(response, doc);
    return doc;
  }
  // Scans the sim's control listing and returns the first order whose external_id matches, or a
  // null TJson when none does; external ids are unique there, as the no-duplicate test shows.
  TJson Order(const std::string& externalId) {
    for (const auto& o : sim_.Get("/_sim/orders"))
      if (o["external_id"] == externalId) return o;
    return nullptr;
  }

  // Declared before client_, so the sim process already exists when SetUp reads its BaseURL.
  TSimProcess sim_;
  TRestClientCurl client_;
};

TEST_F(CloudSimTest, EveryApiPathNeedsTheAccountsCredentials) {
  // Seventeen API paths, each tried with three wrong accounts below, so 51 requests in all must
  // each end in 401.
  const std::pair<const char*, const char*> paths[] = {
      {"GET", "/api/client/json/"},         {"GET", "/api/client/json/1"},
      {"GET", "/api/store/json/"},          {"POST", "/api/store/json/7"},
      {"GET", "/api/driver/json/"},         {"POST", "/api/driver/json"},
      {"POST", "/api/driver/updatepassword/7"}, {"POST", "/api/storedrivers/json/"},
      {"POST", "/api/driver/clockin"},      {"POST", "/api/driver/leavestore"},
      {"POST", "/api/driver/atstore"},      {"POST", "/api/delivery/json"},
      {"GET", "/api/delivery/changes/7?since=2024-01-01+00%3A00%3A00"},
      {"POST", "/api/delivery/assignexternal/7"}, {"POST", "/api/delivery/updatestatus/7"},
      {"GET", "/api/driver/changes/7?since=2024-01-01+00%3A00%3A00"},
      {"GET", "/api/deliverypayment/changes/1?since=2024-01-01+00%3A00%3A00"},
  };
  // An empty account, the right user with a wrong password, and a wrong user with the right
  // password; each must be refused on its own.
  const std::pair<std::string, std::string> wrong[] = {{"", ""}, {test::kSimUser, "nope"}, {"other", test::kSimPassword}};
  for (const auto& [user, password] : wrong) {
    TRestClientCurl c;
    c.SetBaseURL(sim_.BaseURL());
    c.SetCredentials(user, password);
    // Queries are split off the same way GetJson does it, and every POST carries the valid body
    // "{}", so the account is the only thing wrong with each request.
    for (const auto& [method, path] : paths) {
      SCOPED_TRACE(std::string(method) + " " + path + " as '" + user + "'");
      std::string response;
      std::string target = path;
      size_t q = target.find('?');
      if (std::string(method) == "GET" && q != std::string::npos)
        c.Get(target.substr(0, q), response, {target.substr(q + 1)}, 1);
      else if (std::string(method) == "GET")
        c.Get(path, response);
      else
        c.Post(path, "{}", response);
      EXPECT_EQ(c.LastStatus(), 401);
    }
  }
  // The refused posts to /api/delivery/json created nothing, so the credentials are checked before
  // the body is handled.
  EXPECT_EQ(sim_.Get("/_sim/orders").size(), 0u);  // nothing was created
  // The right account reaches the same paths; unknown ones are 404.
  std::string response;
  EXPECT_TRUE(client_.Get("/api/client/json/", response));
  EXPECT_EQ(client_.LastStatus(), 200);
  // The driver list answers only at "/api/driver/json/"; the same path without the slash is
  // treated as unknown.
  client_.Get("/api/driver/json", response);  // the list has a trailing "/"
  EXPECT_EQ(client_.LastStatus(), 404);
  client_.Get("/api/client/json/99999999999999999999999", response);  // an id no integer holds
  EXPECT_EQ(client_.LastStatus(), 404);
  client_.Post("/api/store/json/99999999999999999999999", "{}", response);
  EXPECT_EQ(client_.LastStatus(), 500);
  // The sim still reports healthy after the oversized ids, so neither of those requests stopped
  // it.
  EXPECT_EQ(sim_.Get("/_sim/health")["status"], "ok");
}

TEST_F(CloudSimTest, OrdersAreKeyedByExternalIdAndNeverDuplicated) {
  TJson first = PostJson("/api/delivery/json", {{"external_id", "plinth-5"}, {"store_id", "7"}});
  // The repeat carries an extra field but the same external_id, so it gets the first order's id
  // back; the document stored for the order stays the first one, as checked below.
  TJson again = PostJson("/api/delivery/json", {{"external_id", "plinth-5"}, {"store_id", "7"}, {"x", 1}});
  TJson other = PostJson("/api/delivery/json", {{"external_id", "plinth-6"}, {"store_id", "7"}});
  EXPECT_EQ(first["id"], again["id"]);
  EXPECT_NE(first["id"], other["id"]);
  // A body without external_id is refused with 400, and so is a body that is not JSON at all.
  PostJson("/api/delivery/json", {{"store_id", "7"}}, 400);
  std::string response;
  client_.Post("/api/delivery/json", "not json", response);
  EXPECT_EQ(client_.LastStatus(), 400);

  // Five posts leave two orders: plinth-5 (posted twice), plinth-6, and nothing for the two
  // refused posts.
  TJson orders = sim_.Get("/_sim/orders");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0]["document"], TJson({{"external_id", "plinth-5"}, {"store_id", "7"}}));  // the first document
  EXPECT_EQ(orders[0]["received"], 2) << "a repeat is counted, so a soak can tell a duplicate";
  EXPECT_EQ(orders[1]["received"], 1);
  // Every request is on record, refused ones included.
  EXPECT_EQ(sim_.Requests().size(), 5u);
  // The same body accepted twice is a duplicate; a different body or a refused post is not.
  EXPECT_EQ(sim_.Get("/_sim/duplicates"), TJson::array());
  // This body matches the first plinth-5 post byte for byte, so it becomes a duplicate with
  // accepted 2. The extra refused post is not counted, and the recorded body is the compact dump
  // with keys in the order shown.
  PostJson("/api/delivery/json", {{"external_id", "plinth-5"}, {"store_id", "7"}});
  PostJson("/api/delivery/json", {{"store_id", "7"}}, 400);
  EXPECT_EQ(sim_.Get("/_sim/duplicates"),
            TJson::array({{{"path", "/api/delivery/json"},
                           {"body", R"({"external_id":"plinth-5","store_id":"7"})"},
                           {"accepted", 2}}}));
}

TEST_F(CloudSimTest, DeliveryChangesListWhatChangedAfterSince) {
  // Turns a TDateTime into the form-encoded "since" the API takes: 2024-03-01T09:00:00 becomes
  // "2024-03-01 09:00:00" and then "2024-03-01+09%3A00%3A00", the same shape as the literal
  // queries in this file.
  auto changes = [&](TDateTime since) {
    return GetJson("/api/delivery/changes/7?since=" + URLEncodeForm(ReplaceAll(DateTimeToIso(since), "T", " ")));
  };
  PostJson("/api/delivery/json", {{"external_id", "plinth-1"}, {"store_id", "7"}});
  PostJson("/api/delivery/json", {{"external_id", "plinth-2"}, {"store_id", "7"}});
  // plinth-3 belongs to store 8, so it never shows up in store 7's changes, not even after its
  // assign step below.
  PostJson("/api/delivery/json", {{"external_id", "plinth-3"}, {"store_id", "8"}});

  // A new order is a change: listed with no steps yet, its creation the mark.
  TJson created = changes(EncodeDateTime(2024, 3, 1, 9, 0, 0));
  ASSERT_EQ(created["deliveries"].size(), 2u) << created.dump();
  EXPECT_EQ(created["deliveries"][0]["external_id"], "plinth-1");
  EXPECT_TRUE(created["deliveries"][0]["timestamp_assigned"].is_null());
  EXPECT_EQ(created["deliveries"][1]["external_id"], "plinth-2");
  // The "since" returned with a listing is the mark for the next poll; polling again with it must
  // list nothing, because only changes strictly later than since are listed.
  const TDateTime mark = IsoToDateTime(created["since"].get<std::string>());
  EXPECT_EQ(changes(mark)["deliveries"].size(), 0u) << "a creation is listed once";

  // Every step gets an explicit timestamp a whole number of seconds after mark, so the full JSON
  // below can be compared exactly: at(60) is mark plus one minute.
  auto at = [&](int seconds) { return DateTimeToIso(IncSecond(mark, seconds)); };
  sim_.Post("/_sim/orders/plinth-1/assign", {{"driver_external_id", "PLINTH_4"}, {"timestamp", at(60)}});
  sim_.Post("/_sim/orders/plinth-1/dispatch", {{"timestamp", at(120)}});
  sim_.Post("/_sim/orders/plinth-2/deliver", {{"timestamp", at(180)}});
  sim_.Post("/_sim/orders/plinth-3/assign", {{"timestamp", at(240)}});

  // Both store-7 orders are listed with every step field, and steps not taken are null. The
  // returned since is the latest change listed, plinth-2's delivery at(180).
  TJson all = changes(mark);
  EXPECT_EQ(JsonDump(all),
            R"({"deliveries":[{"id":1,"external_id":"plinth-1","driver_external_id":"PLINTH_4",)"
            R"("timestamp_assigned":")" + at(60) + R"(","timestamp_dispatched":")" + at(120) + R"(",)"
            R"("timestamp_delivered":null},{"id":2,"external_id":"plinth-2","driver_external_id":null,)"
            R"("timestamp_assigned":null,"timestamp_dispatched":null,"timestamp_delivered":")" + at(180) + R"("}],)"
            R"("since":")" + at(180) + R"("})");
  // Strictly later only: plinth-1's last change equals since.
  TJson later = changes(IncSecond(mark, 120));
  // With since at mark+120, plinth-1's dispatch at exactly mark+120 is left out and only
  // plinth-2's delivery at mark+180 remains.
  ASSERT_EQ(later["deliveries"].size(), 1u);
  EXPECT_EQ(later["deliveries"][0]["external_id"], "plinth-2");
  TJson none = changes(IncSecond(mark, 180));
  EXPECT_EQ(none["deliveries"].size(), 0u);
  // With nothing new, the list is empty and since stays at the value that was asked for, at(180).
  EXPECT_EQ(none["since"], at(180));

  // The nosince mode still filters by the given since (both orders are listed after mark) but
  // leaves the since key out of the answer.
  sim_.SetFailure({{"mode", "nosince"}});
  TJson noSince = changes(mark);
  EXPECT_EQ(noSince["deliveries"].size(), 2u);
  EXPECT_FALSE(noSince.contains("since"));

  std::string response;
  // A since that does not parse as a date-time is refused with 400.
  client_.Get("/api/delivery/changes/7", response, {"since=yesterday"}, 1);
  EXPECT_EQ(client_.LastStatus(), 400);
}

TEST_F(CloudSimTest, ChangesStampedInTheSecondOfAPollAreStillReported) {
  PostJson("/api/delivery/json", {{"external_id", "plinth-1"}});
  // No timestamps are given here, so the sim stamps the assign and, later, the dispatch with its
  // own clock.
  sim_.Post("/_sim/orders/plinth-1/assign");
  std::string since = GetJson("/api/delivery/changes/7?since=2000-01-01+00%3A00%3A00")["since"];
  // Made right after the poll, usually within the same second.
  sim_.Post("/_sim/orders/plinth-1/dispatch");
  // The returned since goes back in the same way the changes lambda builds it: "T" replaced by a
  // space, then form-encoded.
  TJson next = GetJson("/api/delivery/changes/7?" + std::string("since=") + URLEncodeForm(ReplaceAll(since, "T", " ")));
  ASSERT_EQ(next["deliveries"].size(), 1u) << next.dump();
  // The dispatch made in the same wall-clock second as the poll must still be listed, and its
  // stamp must compare strictly later than the since it follows.
  EXPECT_GT(IsoToDateTime(next["deliveries"][0]["timestamp_dispatched"].get<std::string>()), IsoToDateTime(since));
}

TEST_F(CloudSimTest, DriversStatusesAndStoreLinks) {
  TJson added = PostJson("/api/driver/json", {{"first_name", "Ann"},
                                              {"last_name", "Lee"},
                                              {"current_status", -1},
                                              {"password_hash", "abc"},
                                              {"external_id", "PLINTH_7"}});
  // Drivers are keyed by external_id like orders: a second post with PLINTH_7 returns the existing
  // id and adds no driver, as the one-entry list shows.
  EXPECT_EQ(PostJson("/api/driver/json", {{"external_id", "PLINTH_7"}})["id"], added["id"]);
  TJson list = GetJson("/api/driver/json/");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], added["id"]);
  EXPECT_EQ(list[0]["first_name"], "Ann");
  EXPECT_EQ(list[0]["last_name"], "Lee");
  EXPECT_EQ(list[0]["external_id"], "PLINTH_7");
  EXPECT_EQ(list[0]["current_status"], -1);
  // The listing gives back the posted fields except password_hash.
  EXPECT_FALSE(list[0].contains("password_hash"));

  PostJson("/api/storedrivers/json/", {{"store_id", 7}, {"driver_id", added["id"]}});
  // Linking a driver id the sim does not hold is 404, and so is a password update for an unknown
  // external id.
  PostJson("/api/storedrivers/json/", {{"store_id", 7}, {"driver_id", 99}}, 404);
  PostJson("/api/driver/updatepassword/7", {{"driver_external_id", "PLINTH_7"}, {"password_hash", "def"}});
  PostJson("/api/driver/updatepassword/7", {{"driver_external_id", "PLINTH_8"}, {"password_hash", "def"}}, 404);

  // A status change from the control side, also for a driver not known yet.
  sim_.Post("/_sim/drivers/PLINTH_7/status", {{"status", 2}, {"timestamp", "2024-03-01T10:00:00"}});
  // A control-side status for PLINTH_9, not known yet, creates that driver; it becomes id 2.
  sim_.Post("/_sim/drivers/PLINTH_9/status", {{"status", 0}, {"timestamp", "2024-03-01T10:01:00"}});
  // since equals PLINTH_7's change at 10:00:00, so only PLINTH_9's change at 10:01:00 is strictly
  // later, and since moves to that time.
  TJson changes = GetJson("/api/driver/changes/7?since=2024-03-01+10%3A00%3A00");
  EXPECT_EQ(JsonDump(changes),
            R"({"changes":[{"id":2,"external_id":"PLINTH_9","current_status":0,)"
            R"("timestamp_status":"2024-03-01T10:01:00"}],"since":"2024-03-01T10:01:00"})");
  // An hour earlier, both status changes are listed for store 7.
  EXPECT_EQ(GetJson("/api/driver/changes/7?since=2024-03-01+09%3A00%3A00")["changes"].size(), 2u);
  // Attached to store 7 only, so store 8 does not see PLINTH_7.
  EXPECT_EQ(GetJson("/api/driver/changes/8?since=2024-03-01+09%3A00%3A00")["changes"].size(), 1u);
}

TEST_F(CloudSimTest, PointOfSaleEventsAreRecorded) {
  PostJson("/api/delivery/json", {{"external_id", "plinth-1234"}});
  // The numeric timestamp 45292.5 is a day count whose .5 fraction is noon; the asserts below show
  // it stored as "2024-01-01T12:00:00".
  PostJson("/api/delivery/assignexternal/7",
           {{"external_id", "plinth-1234"}, {"driver_external_id", "PLINTH_12"}, {"timestamp", 45292.5}});
  // Point-of-sale calls about an external id with no order are 404 and record nothing on any
  // order.
  PostJson("/api/delivery/assignexternal/7", {{"external_id", "plinth-9"}, {"driver_external_id", "PLINTH_12"}}, 404);
  PostJson("/api/delivery/updatestatus/7", {{"external_id", "plinth-1234"}, {"new_status", 93}});
  PostJson("/api/delivery/updatestatus/7", {{"external_id", "plinth-1234"}, {"new_status", 94}});
  PostJson("/api/delivery/updatestatus/7", {{"external_id", "plinth-9"}, {"new_status", 94}}, 404);
  PostJson("/api/driver/clockin", {{"store_id", 7}, {"driver_external_id", "PLINTH_12"}, {"timestamp", 45292.5}});
  // A leavestore without driver_external_id is refused with 400 and leaves no event, so events
  // below holds only the clock-in.
  PostJson("/api/driver/leavestore", {{"store_id", 7}, {"timestamp", 45292.5}}, 400);

  TJson order = Order("plinth-1234");
  EXPECT_EQ(order["pos_driver_external_id"], "PLINTH_12");
  EXPECT_EQ(order["pos_assigned"], "2024-01-01T12:00:00");
  EXPECT_EQ(order["status"], 94);
  // status keeps the latest value (94), while status_updates keeps each update in arrival order
  // with its store and a receipt time.
  ASSERT_EQ(order["status_updates"].size(), 2u) << "every update, in order";
  EXPECT_EQ(order["status_updates"][0]["status"], 93);
  EXPECT_EQ(order["status_updates"][1]["status"], 94);
  EXPECT_EQ(order["status_updates"][1]["store_id"], "7");
  EXPECT_FALSE(JsonAsText(order["status_updates"][1]["time"]).empty());
  // Assignments and status updates land on the order, not in the event list; only driver calls
  // such as clockin become events.
  TJson events = sim_.Get("/_sim/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "clockin");
  EXPECT_EQ(events[0]["driver_external_id"], "PLINTH_12");
  EXPECT_EQ(events[0]["time"], "2024-01-01T12:00:00");
}

TEST_F(CloudSimTest, ThePointOfSalesCallsMoveAKnownDriversStatus) {
  PostJson("/api/driver/json", {{"external_id", "PLINTH_5"}, {"current_status", -1}});
  auto call = [&](const char* kind, const char* driver) {
    PostJson(std::string("/api/driver/") + kind,
             {{"store_id", 7}, {"driver_external_id", driver}, {"timestamp", 45292.5}});
  };
  // Each call and the status it leaves; a working driver stays as he is on a clock-in.
  const std::pair<const char*, int> steps[] = {{"clockin", 0}, {"clockin", 0}, {"leavestore", 2}, {"clockin", 2},
                                               {"atstore", 0}, {"atstore", 0}};
  for (const auto& [kind, status] : steps) {
    call(kind, "PLINTH_5");
    EXPECT_EQ(sim_.Get("/_sim/drivers")[0]["current_status"], status) << kind;
  }
  // Six calls leave three history entries, because a call that leaves the status as it was adds no
  // entry.
  std::vector<std::string> history;
  const TJson drivers = sim_.Get("/_sim/drivers");
  for (const auto& h : drivers[0]["history"])
    history.push_back(std::to_string(h["status"].get<int>()) + " " + h["by"].get<std::string>());
  EXPECT_EQ(history, (std::vector<std::string>{"0 clockin", "2 leavestore", "0 atstore"})) << "changes only";
  // The driver changes listing shows PLINTH_5 once with its latest status, stamped with the time
  // of the last history entry rather than the posted timestamp.
  TJson changes = GetJson("/api/driver/changes/7?since=2024-01-01+00%3A00%3A00")["changes"];
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["current_status"], 0);
  EXPECT_EQ(changes[0]["timestamp_status"], sim_.Get("/_sim/drivers")[0]["history"][2]["time"]);

  // A clock-in for an external id the sim does not hold adds an event flagged known_driver false
  // and creates no driver.
  call("clockin", "PLINTH_6");  // a driver the cloud does not know: recorded, not created
  EXPECT_EQ(sim_.Get("/_sim/drivers").size(), 1u);
  EXPECT_EQ(sim_.Get("/_sim/events").back()["known_driver"], false);
}

TEST_F(CloudSimTest, FailureModesCanBeLimitedToSomeRequests) {
  // With a count of 2, exactly two requests get the 502. The third is served normally, and the
  // mode goes back to none on its own.
  sim_.SetFailure({{"mode", "5xx"}, {"status", 502}, {"count", 2}});
  std::string response;
  client_.Get("/api/client/json/", response);
  EXPECT_EQ(client_.LastStatus(), 502);
  client_.Get("/api/client/json/", response);
  EXPECT_EQ(client_.LastStatus(), 502);
  client_.Get("/api/client/json/", response);
  EXPECT_EQ(client_.LastStatus(), 200);
  EXPECT_EQ(sim_.Get("/_sim/failure")["mode"], "none");
  // Without a status, 4xx answers 400, and without a count it stays in force. The four requests,
  // failed ones included, are all on record.
  sim_.SetFailure({{"mode", "4xx"}});
  client_.Get("/api/client/json/", response);
  EXPECT_EQ(client_.LastStatus(), 400);
  EXPECT_EQ(sim_.Requests().size(), 4u);
  // SetFailure throws when the sim refuses an unknown mode.
  EXPECT_THROW(sim_.SetFailure({{"mode", "sideways"}}), std::runtime_error);
}

TEST_F(CloudSimTest, HeldRequestsGetNoAnswerAndA429CarriesRetryAfter) {
  // Held only under the given path: the client's time-out ends the call with
  // no answer, while other paths are answered.
  sim_.SetFailure({{"mode", "hold"}, {"path", "/api/client/"}});
  // The client gives up after 700 ms. The elapsed time is checked against 600 ms so the check
  // shows the call waited rather than failing fast, with room for timer slack.
  client_.SetTimeout(700);
  std::string response;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.Get("/api/client/json/", response));
  // Status 0 means no HTTP answer arrived at all.
  EXPECT_EQ(client_.LastStatus(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // A path outside the held prefix is answered while the hold is still in force.
  EXPECT_TRUE(client_.Get("/api/store/json/", response));
  EXPECT_EQ(client_.LastStatus(), 200);

  // Setting a new failure replaces the hold; the 429 carries a Retry-After of 3, which the client
  // reports, and its count of 1 lets the next call through.
  sim_.SetFailure({{"mode", "429"}, {"retry_after", 3}, {"count", 1}});
  client_.Get("/api/store/json/", response);
  EXPECT_EQ(client_.LastStatus(), 429);
  EXPECT_EQ(client_.LastRetryAfter(), 3);
  client_.Get("/api/store/json/", response);
  EXPECT_EQ(client_.LastStatus(), 200);
}

TEST_F(CloudSimTest, RefuseClosesThePortForAWhileThenServesAgainWithItsState) {
  PostJson("/api/delivery/json", {{"external_id", "plinth-8"}, {"store_id", "7"}});
  // SetFailure throws for a refusal without delay_ms, and the sim keeps serving.
  EXPECT_THROW(sim_.SetFailure({{"mode", "refuse"}}), std::runtime_error) << "a refusal needs its length";
  sim_.SetFailure({{"mode", "refuse"}, {"delay_ms", 1500}});
  std::string response;
  client_.SetTimeout(2000);
  // The port may not close at once, so the test polls until a call fails with no answer, for up to
  // 5 s.
  EXPECT_TRUE(test::WaitUntil([&] { return !client_.Get("/api/store/json/", response) && client_.LastStatus() == 0; },
                              std::chrono::seconds(5)))
      << "the connection is refused";
  // After the 1500 ms refusal the port serves again; the test polls for up to 10 s.
  EXPECT_TRUE(test::WaitUntil([&] { return client_.Get("/api/store/json/", response); }, std::chrono::seconds(10)));
  EXPECT_EQ(sim_.Get("/_sim/failure")["mode"], "none");
  // The order posted before the refusal is still there, so reopening the port keeps the sim's
  // state.
  EXPECT_EQ(sim_.Get("/_sim/orders").size(), 1u);
}

TEST(CloudSimProcessTest, AutoProgressMovesOrdersThroughTheirStepsWithKnownDrivers) {
  // With auto-progress at one second per step, known orders move through assign, dispatch and
  // deliver on the sim's timer.
  TSimProcess sim({"--auto-progress", "1"});
  TRestClientCurl client;
  client.SetBaseURL(sim.BaseURL());
  client.SetCredentials(test::kSimUser, test::kSimPassword);
  std::string r;
  ASSERT_TRUE(client.Post("/api/driver/json", R"({"external_id":"PLINTH_9","first_name":"Z"})", r));
  ASSERT_TRUE(client.Post("/api/delivery/json", R"({"external_id":"plinth-1"})", r));
  ASSERT_TRUE(client.Post("/api/delivery/json", R"({"external_id":"plinth-2"})", r));
  // Status 93 on plinth-2 is the collection case, which auto-progress must leave untouched.
  ASSERT_TRUE(client.Post("/api/delivery/updatestatus/7", R"({"external_id":"plinth-2","new_status":93})", r));

  // Three steps at one per second; waits for the line, asserts nothing on speed.
  ASSERT_FALSE(sim.WaitForLine("order plinth-1 delivered", std::chrono::seconds(30)).empty());
  TJson orders = sim.Get("/_sim/orders");
  ASSERT_EQ(orders.size(), 2u);
  // The timer assigns the only known driver, PLINTH_9, and the three stamps never go backwards.
  EXPECT_EQ(orders[0]["driver_external_id"], "PLINTH_9");
  TDateTime a = IsoToDateTime(orders[0]["timestamp_assigned"].get<std::string>());
  TDateTime p = IsoToDateTime(orders[0]["timestamp_dispatched"].get<std::string>());
  TDateTime d = IsoToDateTime(orders[0]["timestamp_delivered"].get<std::string>());
  EXPECT_LE(a, p);
  EXPECT_LE(p, d);
  // Turned into a collection: left alone.
  EXPECT_TRUE(orders[1]["timestamp_assigned"].is_null());
  // A wait of zero seconds only searches the lines already printed.
  EXPECT_FALSE(sim.WaitForLine("order plinth-1 assigned to PLINTH_9", std::chrono::seconds(0)).empty());
}

TEST(CloudSimProcessTest, DriverCycleSendsDriversOfThePosOnTheRoadAndBack) {
  // The driver cycle moves only PLINTH_8 below: OTHER_1 does not have the PLINTH_ prefix and
  // PLINTH_9 starts at -1, so both stay at their one control-side entry.
  TSimProcess sim({"--driver-cycle", "1"});
  sim.Post("/_sim/drivers/PLINTH_8/status", {{"status", 0}});
  sim.Post("/_sim/drivers/OTHER_1/status", {{"status", 0}});
  sim.Post("/_sim/drivers/PLINTH_9/status", {{"status", -1}});
  // Waits for two timer steps; asserts nothing on speed.
  ASSERT_FALSE(sim.WaitForLine("driver PLINTH_8 status 0 at", std::chrono::seconds(30)).empty());
  std::vector<std::string> steps;
  ASSERT_TRUE(test::WaitUntil([&] {
    steps.clear();
    for (const auto& d : sim.Get("/_sim/drivers"))
      if (d["external_id"] == "PLINTH_8")
        for (const auto& h : d["history"])
          steps.push_back(std::to_string(h["status"].get<int>()) + " " + h["by"].get<std::string>());
    // The cycle keeps running, so the test waits for at least three entries and compares only the
    // first three: the control post ("sim"), then off to 2 and back to 0 by the timer ("auto").
    return steps.size() >= 3;
  }, std::chrono::seconds(30)));
  EXPECT_FALSE(sim.WaitForLine("driver PLINTH_8 status 2 at", std::chrono::seconds(0)).empty());
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"0 sim", "2 auto", "0 auto"}));
  for (const auto& d : sim.Get("/_sim/drivers"))
    if (d["external_id"] != "PLINTH_8") {
      EXPECT_EQ(d["history"].size(), 1u) << d["external_id"];
    }
}

TEST(CloudSimProcessTest, PrintsOneLinePerEventAndStopsCleanlyOnSigterm) {
  TSimProcess sim;
  TRestClientCurl client;
  client.SetBaseURL(sim.BaseURL());
  client.SetCredentials(test::kSimUser, test::kSimPassword);
  std::string r;
  ASSERT_TRUE(client.Post("/api/delivery/json", R"({"external_id":"plinth-5","store_id":"7"})", r));
  ASSERT_TRUE(client.Post("/api/driver/clockin", R"({"store_id":7,"driver_external_id":"PLINTH_3","timestamp":45292.5})", r));
  // Each received order and each driver call prints one line in the formats waited for here.
  EXPECT_FALSE(sim.WaitForLine("order plinth-5 received (id 1, store 7)", std::chrono::seconds(5)).empty());
  EXPECT_FALSE(sim.WaitForLine("driver PLINTH_3 clockin at 2024-01-01T12:00:00", std::chrono::seconds(5)).empty());
  // Stop ends the sim with SIGTERM and expects exit code 0; the first printed line must start with
  // "listening on ", which rfind at position 0 tests as a prefix.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Output().front().rfind("listening on ", 0), 0u);
}

// Exit code of cloud-sim run with `args` (output discarded).
int RunSimExpectingExit(std::vector<std::string> args) {
  std::string exe = std::string(COURIO_BUILD_DIR) + "/cloud-sim";
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  // The argv pointers point into the strings of args, which stays unchanged until the spawn is
  // done; the trailing nullptr ends argv as posix_spawn requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout and stderr of the child go to /dev/null, so a usage message does not mix into the test
  // output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Returns -1 when the spawn fails or the child does not exit normally, for example when a signal
  // kills it; otherwise it returns the child's exit code.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CloudSimProcessTest, RefusesBadCommandLines) {
  // Usage errors (a missing port or user, a port above 65535, an unknown option) exit with 2. A
  // bind address that is not an address exits with 1, and --help exits with 0.
  EXPECT_EQ(RunSimExpectingExit({"--user", "u"}), 2);                      // no port
  EXPECT_EQ(RunSimExpectingExit({"--port", "0"}), 2);                      // no user
  EXPECT_EQ(RunSimExpectingExit({"--port", "70000", "--user", "u"}), 2);   // port out of range
  EXPECT_EQ(RunSimExpectingExit({"--port", "0", "--user", "u", "--x", "1"}), 2);
  EXPECT_EQ(RunSimExpectingExit({"--port", "0", "--user", "u", "--bind", "not-an-address"}), 1);
  EXPECT_EQ(RunSimExpectingExit({"--help"}), 0);
}

}  // namespace
}  // namespace courio
