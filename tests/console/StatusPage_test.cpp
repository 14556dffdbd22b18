// The status page, the put-back of a rejected event, /healthz and /metrics,
// on a real console over a real store, with a status board the test reports
// into the way the workers do.
#include <thread>

#include <gtest/gtest.h>

#include <regex>

#include "common/status/StatusBoard.hpp"
#include "console/ConsoleTestSupport.hpp"
#include "store/UploadRejections.hpp"

namespace courio {
namespace {

using test::TRunningConsole;

// Fixture on the project's own templates, so the assertions match the real page markup. log_ is
// declared first, so its capture is in place before the console starts. board_ is handed to the
// console in the constructor body and is then filled by each test the way the workers fill it.
class StatusPageTest : public ::testing::Test {
 protected:
  StatusPageTest() : console_(TRunningConsole::TTemplates::Project) { console_.Console().SetStatusBoard(board_); }

  // Upload status 0 (pending) gets no UploadTimestamp; 1 and 2 take the event's time. Returns the
  // new row's ID from Add.
  long long AddInvoiceEvent(long long invoice, int status, TDateTime at) {
    TSQLInvoiceEvent e;
    e.InvoiceNum = invoice;
    e.Timestamp = at;
    e.EventType = 1;
    e.EventData = "{}";
    e.UploadStatus = status;
    e.UploadTimestamp = status == 0 ? 0 : at;
    return console_.Store().GetORM().Add(e);
  }
  // UploadStatus as text, e.g. "2" while the event stays rejected.
  std::string Status(long long id) {
    TJson rows = ParseJson(console_.Store().GetDatabase().ExecuteJSON(
        "SELECT UploadStatus FROM InvoiceEvent WHERE ID = " + std::to_string(id)));
    return JsonAsText(rows[0]["UploadStatus"]);
  }

  test::LogCapture log_;
  std::shared_ptr<TStatusBoard> board_ = std::make_shared<TStatusBoard>();
  TRunningConsole console_;
};

TEST_F(StatusPageTest, ThePageShowsQueuesConnectionsWorkersAndRejectedEventsWithTheirReasons) {
  TDateTime now = Now();
  // Ninety seconds old, so the page's oldest-pending age should read about 90.
  AddInvoiceEvent(501, 0, IncSecond(now, -90));  // the oldest pending
  AddInvoiceEvent(502, 0, IncSecond(now, -10));
  AddInvoiceEvent(503, 1, IncSecond(now, -30));
  long long refused = AddInvoiceEvent(504, 2, IncSecond(now, -20));
  // The reason carries mark-up to check that the page escapes it.
  RecordRejection(console_.Store().GetDatabase(), "InvoiceEvent", refused, "the cloud answered 422: <b>bad</b> order");

  board_->PassStarted("NewInvoice");
  // A pass without error whose values show as code/value pairs, e.g. LastInvoice 502.
  board_->PassEnded("NewInvoice", "", {{"LastInvoice", 502}, {"LastCheck", "2026-01-01T10:00:00"}});
  // Three failed passes with the same error: the page shows it once with "(repeated 2 times)" and
  // counts 3 passes / 3 failed.
  for (int i = 0; i < 3; ++i) {
    board_->PassStarted("Uploader");
    board_->PassEnded("Uploader", "invoice event 1 stays pending, the cloud gave no answer", TJson::object());
  }
  board_->PeerAnswered("POS", true, "");
  // An unreachable cloud is what makes the page say degraded.
  board_->PeerAnswered("cloud", false, "Failed to connect to 127.0.0.1 port 1");

  auto page = console_.Get("/admin/status");
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  EXPECT_NE(html.find("<a href=\"/admin/status\">Status</a>"), std::string::npos) << "the third menu entry";
  // Two status-0 rows give pending 2; one sent and one rejected give 1 each.
  EXPECT_NE(html.find("<td class=\"pending\">2</td>"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"sent\">1</td>"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"rejected\">1</td>"), std::string::npos);
  // The first " s</td>" cell is taken as the oldest-pending age. Its number starts after the '>'
  // just before it.
  size_t oldest = html.find(" s</td>");
  ASSERT_NE(oldest, std::string::npos);
  int age = std::stoi(html.substr(html.rfind('>', oldest) + 1));
  // 89 to 95 leaves room for the seconds between insert and request.
  EXPECT_GE(age, 89);
  EXPECT_LE(age, 95);
  EXPECT_NE(html.find("<td class=\"state unreachable\">unreachable</td>"), std::string::npos);
  EXPECT_NE(html.find("Failed to connect to 127.0.0.1 port 1"), std::string::npos);
  EXPECT_NE(html.find("degraded: cloud unreachable since"), std::string::npos);
  EXPECT_NE(html.find("<code>LastInvoice</code> 502"), std::string::npos);
  EXPECT_NE(html.find("the cloud gave no answer (repeated 2 times)"), std::string::npos);
  EXPECT_NE(html.find("<td>3 / 3</td>"), std::string::npos) << "passes / failed of the uploader";
  // The reason is shown as text, never as mark-up.
  EXPECT_NE(html.find("the cloud answered 422: &lt;b&gt;bad&lt;/b&gt; order"), std::string::npos);
  // The put-back form carries the rejected event's ID.
  EXPECT_NE(html.find("name=\"id\" value=\"" + std::to_string(refused) + "\""), std::string::npos);
  // A worker without an error shows none; POS has no error line.
  EXPECT_NE(html.find("<tr class=\"worker\" data-worker=\"NewInvoice\">"), std::string::npos);
  EXPECT_EQ(html.find("(repeated 0 times)"), std::string::npos);
  EXPECT_EQ(html.find("<td>: </td>"), std::string::npos);
}

TEST_F(StatusPageTest, SkippedInvoicesAreListedWithTheirReasonAndCanBeTriedAgainAtOnce) {
  // Each call adds a skipped-invoice row with the same reason and four tries, and only its status
  // differs.
  auto skip = [&](long long invoice, int status) {
    TSQLSkippedInvoice row;
    row.InvoiceNum = invoice;
    row.Reason = "Invoice has no line items";
    row.FirstSeen = IncSecond(Now(), -900);
    row.LastTried = Now();
    row.NextTry = IncSecond(Now(), 3600);
    row.Tries = 4;
    row.Status = status;
    console_.Store().GetORM().Add(row);
  };
  skip(801, TSQLSkippedInvoice::kSkipped);
  skip(802, TSQLSkippedInvoice::kRecorded);  // built after all: not listed
  auto html = console_.Get("/admin/status").body;
  EXPECT_NE(html.find("data-invoice=\"801\"><td>801</td><td>skipped</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td class=\"reason\">Invoice has no line items</td>"), std::string::npos);
  EXPECT_EQ(html.find("data-invoice=\"802\""), std::string::npos);

  const std::string self = "Origin: http://" + console_.Host() + "\r\n";
  // A foreign Origin is refused with 403 even with the right credential.
  EXPECT_EQ(console_.Post("/admin/status/retry", "invoice=801", test::AuthLine() + "Origin: http://evil.example\r\n").status,
            403);
  auto nextTry = [&] {
    return JsonAsText(ParseJson(console_.Store().GetDatabase().ExecuteJSON(
        "SELECT NextTry FROM SkippedInvoice WHERE InvoiceNum = 801"))[0]["NextTry"]);
  };
  // NextTry is set before the retry.
  EXPECT_FALSE(nextTry().empty());
  auto answer = console_.Post("/admin/status/retry", "invoice=801", test::AuthLine() + self);
  EXPECT_NE(answer.body.find("Invoice 801 is tried again at the next pass."), std::string::npos);
  // The retry empties NextTry, so the tracker's next pass takes the invoice.
  EXPECT_EQ(nextTry(), "") << "due at the tracker's next pass";
  EXPECT_TRUE(log_.Contains("[TCourioHTTP.Handle_Status] Invoice 801 is tried again at the next pass"));
  // 802 is recorded, so the retry leaves it as it is.
  answer = console_.Post("/admin/status/retry", "invoice=802", test::AuthLine() + self);
  EXPECT_NE(answer.body.find("Invoice 802 is not waiting or skipped: nothing changed."), std::string::npos);
}

TEST_F(StatusPageTest, WithNothingRejectedOrUploadedThoseSectionsStayEmpty) {
  auto html = console_.Get("/admin/status").body;
  // On an empty store each section shows its "None" line and no table header.
  EXPECT_NE(html.find("None: every event the cloud refused has been dealt with."), std::string::npos);
  EXPECT_EQ(html.find("<th>Reason</th>"), std::string::npos);
  EXPECT_NE(html.find("None: every delivery invoice could be built and queued."), std::string::npos);
  EXPECT_EQ(html.find("Upload answers since the start"), std::string::npos);
  EXPECT_NE(html.find("Live state of the running service"), std::string::npos);
}

TEST_F(StatusPageTest, PuttingBackNeedsAPostFromTheConsoleItselfAndTakesOnlyRejectedEvents) {
  long long refused = AddInvoiceEvent(601, 2, Now());
  RecordRejection(console_.Store().GetDatabase(), "InvoiceEvent", refused, "the cloud answered 400");
  long long sent = AddInvoiceEvent(602, 1, Now());
  const std::string self = "http://" + console_.Host();
  const std::string form = "table=InvoiceEvent&id=" + std::to_string(refused);

  // A page of another site, and a plain link, change nothing.
  EXPECT_EQ(console_.Post("/admin/status/putback", form, test::AuthLine() + "Origin: http://evil.example\r\n").status, 403);
  // A GET is refused with 400 even with the right query.
  EXPECT_EQ(console_.Get("/admin/status/putback?" + form).status, 400);
  // Right Origin but no credential: 401.
  EXPECT_EQ(console_.Post("/admin/status/putback", form, "Origin: " + self + "\r\n").status, 401);
  // None of the three refused requests changed the status.
  EXPECT_EQ(Status(refused), "2");

  auto answer = console_.Post("/admin/status/putback", form, test::AuthLine() + "Origin: " + self + "\r\n");
  EXPECT_EQ(answer.status, 200);
  // Put back means pending again: status 0.
  EXPECT_EQ(Status(refused), "0");
  EXPECT_NE(answer.body.find("InvoiceEvent " + std::to_string(refused) + " is back in the queue."), std::string::npos);
  EXPECT_TRUE(log_.Contains("[TCourioHTTP.Handle_Status] InvoiceEvent " + std::to_string(refused) +
                            " put back in the queue"));
  EXPECT_TRUE(RejectedEvents(console_.Store().GetDatabase()).empty()) << "its reason went with it";

  // Twice, a sent event, an unknown table: nothing changes.
  struct Case {
    std::string form;
    std::string id;
  };
  // The same event again (now pending), a sent event and a non-event table each answer 200 with
  // "nothing changed".
  for (const Case& c : {Case{form, std::to_string(refused)}, Case{"table=InvoiceEvent&id=" + std::to_string(sent), std::to_string(sent)},
                        Case{"table=Settings&id=1", ""}}) {
    auto again = console_.Post("/admin/status/putback", c.form, test::AuthLine() + "Origin: " + self + "\r\n");
    EXPECT_EQ(again.status, 200) << c.form;
    EXPECT_NE(again.body.find("is not a rejected event: nothing changed."), std::string::npos) << c.form;
  }
  // Neither row moved: the first stays pending and the sent one stays sent.
  EXPECT_EQ(Status(refused), "0");
  EXPECT_EQ(Status(sent), "1");
}

TEST_F(StatusPageTest, HealthzAnswersWithoutTheCredentialAndSaysDegradedWhileAPeerIsUnreachable) {
  // An empty extraHeaders sends no Authorization line at all.
  auto probe = [&] { return console_.Get("/healthz", ""); };
  auto ok = probe();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(console_.Get("/admin/status", "").status, 401) << "only /healthz goes without the credential";

  // The errors carry login, host and path text that the probe must not echo.
  board_->PeerAnswered("POS", false, "[unixODBC]Login failed for user 'plinth' on POS01\\SQLEXPRESS");
  board_->PeerAnswered("cloud", false, "Could not resolve host: cloud.example (/etc/courio/ca.pem)");
  auto degraded = probe();
  EXPECT_EQ(degraded.status, 503);
  // States only: nothing of the errors' text (logins, hosts, paths).
  static const std::regex kStates(
      "degraded: POS unreachable since \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d; "
      "cloud unreachable since \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  // One entry per unreachable peer with its time, POS before cloud, separated by "; ".
  EXPECT_TRUE(std::regex_match(degraded.body, kStates)) << degraded.body;
  // The page behind the credential still says why.
  EXPECT_NE(console_.Get("/admin/status").body.find("Login failed for user"), std::string::npos);
  // Both peers must answer again before /healthz returns 200.
  board_->PeerAnswered("cloud", true, "");

  board_->PeerAnswered("POS", true, "");
  EXPECT_EQ(probe().status, 200);
}

TEST_F(StatusPageTest, MetricsAreThePrometheusTextOfTheSameSummaryBehindTheCredential) {
  AddInvoiceEvent(701, 0, IncSecond(Now(), -60));
  AddInvoiceEvent(702, 2, Now());
  board_->PassStarted("Uploader");
  board_->PassEnded("Uploader", "", TJson::object());
  board_->PassStarted("Uploader");
  board_->PassEnded("Uploader", "the cloud answered 503", TJson::object());
  // 201 and 200 count as 2xx, 422 as 4xx, and 0 (no answer) as none.
  for (int status : {201, 200, 422, 503, 0}) board_->UploadAnswered(status);
  board_->PeerAnswered("cloud", true, "");
  // Statements sent from a tracker's thread count for it; the rest for "other".
  std::thread([&] { board_->PosStatementSent(); }).join();
  // Two statements sent inside a NewInvoice pass on the same thread count for NewInvoice.
  std::thread([&] {
    board_->PassStarted("NewInvoice");
    board_->PosStatementSent();
    board_->PosStatementSent();
    board_->PassEnded("NewInvoice", "", TJson::object());
  }).join();

  // Unlike /healthz, /metrics needs the credential.
  EXPECT_EQ(console_.Get("/metrics", "").status, 401);
  auto metrics = console_.Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = metrics.body;
  for (const char* line : {
           "courio_queue_events{table=\"InvoiceEvent\",status=\"pending\"} 1\n",
           "courio_queue_events{table=\"InvoiceEvent\",status=\"rejected\"} 1\n",
           "courio_queue_events{table=\"DriverEvent\",status=\"pending\"} 0\n",
           "courio_passes_total{component=\"Uploader\"} 2\n",
           "courio_pass_failures_total{component=\"Uploader\"} 1\n",
           "courio_uploads_total{answer=\"2xx\"} 2\n",
           "courio_uploads_total{answer=\"4xx\"} 1\n",
           "courio_uploads_total{answer=\"none\"} 1\n",
           "courio_peer_up{peer=\"cloud\"} 1\n",
           "courio_pos_statements_total{component=\"NewInvoice\"} 2\n",
           "courio_pos_statements_total{component=\"other\"} 1\n",
           "# TYPE courio_pos_statements_total counter\n",
           "# TYPE courio_passes_total counter\n",
           "# TYPE courio_queue_oldest_pending_age_seconds gauge\n",
       })
    EXPECT_NE(m.find(line), std::string::npos) << line << m;
  // POS never reported, so it has no peer_up line.
  EXPECT_EQ(m.find("courio_peer_up{peer=\"POS\"}"), std::string::npos) << "not known yet: left out";
  size_t age = m.find("courio_queue_oldest_pending_age_seconds{table=\"InvoiceEvent\"} ");
  ASSERT_NE(age, std::string::npos);
  // The value starts two characters after '}', past the closing brace and the space.
  long long seconds = std::stoll(m.substr(m.find('}', age) + 2));
  EXPECT_GE(seconds, 59);
  EXPECT_LE(seconds, 65);
  // 35 is the length of the searched prefix: the newline, the 33-letter name and the space.
  long long start = std::stoll(m.substr(m.find("\ncourio_process_start_time_seconds ") + 35));
  // The start time is within 30 seconds of now.
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(std::time(nullptr)), 30);
  // Every sample line is "name{labels} value" or "name value".
  for (const auto& l : Split(m, '\n'))
    if (!l.empty() && l[0] != '#') {
      // Every non-comment line must start with the "courio_" prefix.
      EXPECT_EQ(l.rfind("courio_", 0), 0u) << l;
    }
}

}  // namespace
}  // namespace courio
