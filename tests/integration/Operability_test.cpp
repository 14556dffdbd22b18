// What a technician and the machine's monitoring see of the running service:
// the status page, /metrics and /healthz through a cloud outage and its end,
// a refused event put back and sent, and a POS that goes away and comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "console/ConsoleTestSupport.hpp"
#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

class OperabilityTest : public ::testing::Test {
 protected:
  // Puts the templates beside the POS database, starts the service on a free port with the
  // technician's credentials in its environment, and returns only once the log shows "Last Invoice
  // : ".
  void Start() {
    // The console's templates, as `install` puts them into the home folder.
    std::filesystem::copy(test::BuildDir() + "/HTTP", std::filesystem::path(env_.PosPath()).parent_path() / "HTTP",
                          std::filesystem::copy_options::recursive);
    port_ = test::FreePort();
    env_.StartService(port_, {"COURIO_ADMIN_AUTH=" + test::kTechUser + ":" + test::kTechPassword});
    ASSERT_TRUE(test::WaitUntil([&] { return env_.Log().find("Last Invoice : ") != std::string::npos; }, 30s))
        << env_.Log();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Writes the request by hand with Connection: close, so the answer ends when the service closes
  // the connection. The credentials line defaults to test::AuthLine(); the /healthz calls pass an
  // empty one and so send none.
  test::THttpAnswer Get(const std::string& url, const std::string& auth = test::AuthLine()) const {
    return test::SendRaw(port_, "GET " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + auth + "Connection: close\r\n\r\n");
  }
  // A form post with the credentials, an Origin naming the service's own address, and a
  // Content-Length counted from the body's bytes.
  test::THttpAnswer PostForm(const std::string& url, const std::string& body) const {
    return test::SendRaw(port_, "POST " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + test::AuthLine() +
                                    "Origin: http://" + Host() + "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The value of one sample line of /metrics, -1 when it is absent.
  long long Metric(const std::string& sample) const {
    std::string text = Get("/metrics").body;
    // The leading newline and trailing space make the match exact, so a sample whose name merely
    // starts with this one is not taken. A sample on the text's very first line is never found.
    size_t at = text.find("\n" + sample + " ");
    // Skips the newline, the sample and the space. For a line holding the sample, a space and 1,
    // it reads 1; stoll stops at the newline after the digits.
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + sample.size() + 2));
  }

  test::TServiceOnStandIns env_;
  int port_ = 0;
};

// Sample names with their labels are matched as plain text, so the label order and quoting must be
// exactly what the service writes.
const std::string kPending = "courio_queue_events{table=\"InvoiceEvent\",status=\"pending\"}";
const std::string kSent = "courio_queue_events{table=\"InvoiceEvent\",status=\"sent\"}";
const std::string kCloudUp = "courio_peer_up{peer=\"cloud\"}";

TEST_F(OperabilityTest, ACloudOutageShowsAsPendingEventsAndAnUnreachableCloudAndItsEndAsADrainedQueue) {
  // The cloud is down before the service starts, so no upload of the invoices rung below can
  // succeed.
  env_.Cloud().SetFailure({{"mode", "down"}});
  Start();
  for (int i = 0; i < 2; ++i) possim::RingInvoice(env_.PosPath());
  // Both recorded and the uploader has tried.
  ASSERT_TRUE(test::WaitUntil([&] {
    // Waits until both events are pending, the cloud shows as down, and the uploader has counted
    // at least one attempt with no answer and one failed pass.
    return Metric(kPending) == 2 && Metric(kCloudUp) == 0 && Metric("courio_uploads_total{answer=\"none\"}") >= 1 &&
           Metric("courio_pass_failures_total{component=\"Uploader\"}") >= 1;
  }, 40s)) << Get("/metrics").body << env_.Log();
  EXPECT_EQ(Metric(kSent), 0);
  // Sent with no credentials. The body is checked only as a prefix, because the time after "since"
  // varies.
  auto health = Get("/healthz", "");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body.rfind("degraded: cloud unreachable since ", 0), 0u) << health.body;
  auto page = Get("/admin/status");
  EXPECT_NE(page.body.find("<tr class=\"peer\" data-peer=\"cloud\"><td>cloud</td><td class=\"state unreachable\">"),
            std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<td class=\"pending\">2</td>"), std::string::npos);
  EXPECT_NE(page.body.find("stays pending, the cloud gave no answer"), std::string::npos) << "the uploader's last error";

  // The cloud recovers. The long wait leaves room for the uploader's back-off after its failures.
  env_.Cloud().SetFailure({{"mode", "none"}});
  ASSERT_TRUE(test::WaitUntil([&] { return Metric(kPending) == 0 && Metric(kSent) == 2 && Metric(kCloudUp) == 1; }, 90s))
      << Get("/metrics").body << env_.Log();
  EXPECT_GE(Metric("courio_uploads_total{answer=\"2xx\"}"), 2);
  EXPECT_EQ(Get("/healthz", "").body, "ok\n");
  page = Get("/admin/status");
  EXPECT_NE(page.body.find("<td class=\"state reachable\">reachable</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td class=\"sent\">2</td>"), std::string::npos);
  EXPECT_EQ(env_.StopService(), 0);
}

TEST_F(OperabilityTest, ARefusedEventIsListedWithItsReasonAndOncePutBackItIsSent) {
  Start();
  env_.Cloud().SetFailure({{"mode", "status"}, {"status", 422}});
  int invoice = possim::RingInvoice(env_.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] {
    return env_.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 2").size() == 1;
  }, 40s)) << env_.Log();
  // The failure is cleared before the put-back, so the second send is accepted.
  env_.Cloud().SetFailure({{"mode", "none"}});
  long long id = JsonAsInt(env_.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 2")[0]["ID"]);
  auto page = Get("/admin/status");
  // The lazy [\s\S]*? lets the match cross line breaks between the row's invoice cell and its
  // reason cell without running into a later row.
  std::regex row("data-id=\"InvoiceEvent-" + std::to_string(id) + "\"><td>InvoiceEvent</td><td>" + std::to_string(id) +
                 "</td><td>" + std::to_string(invoice) + "</td>[\\s\\S]*?<td class=\"reason\">the cloud answered 422");
  EXPECT_TRUE(std::regex_search(page.body, row)) << page.body;

  auto answer = PostForm("/admin/status/putback", "table=InvoiceEvent&id=" + std::to_string(id));
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(test::WaitUntil([&] {
    return env_.StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 1").size() == 1;
  }, 40s)) << env_.Log();
  EXPECT_EQ(env_.Received("POST", "/api/delivery/json").size(), 2u) << "refused once, then accepted";
  EXPECT_EQ(Get("/admin/status").body.find("data-id=\"InvoiceEvent-"), std::string::npos) << "no longer listed";
  EXPECT_NE(env_.Log().find("[TCourioHTTP.Handle_Status] InvoiceEvent " + std::to_string(id) + " put back in the queue"),
            std::string::npos);
  EXPECT_EQ(env_.StopService(), 0);
}

TEST_F(OperabilityTest, HealthzSaysDegradedWhileThePosIsUnreachableAndOkWhenItIsBack) {
  Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Get("/healthz", "").status == 200; }, 20s)) << Get("/healthz", "").body;
  // Moving the database file away makes the POS unreachable without stopping the service; moving
  // it back restores it.
  std::filesystem::rename(env_.PosPath(), env_.PosPath() + ".away");
  ASSERT_TRUE(test::WaitUntil([&] { return Get("/healthz", "").status == 503; }, 40s)) << env_.Log();
  auto health = Get("/healthz", "");
  EXPECT_EQ(health.body.rfind("degraded: POS unreachable since ", 0), 0u) << health.body;
  EXPECT_EQ(Metric("courio_peer_up{peer=\"POS\"}"), 0);
  std::filesystem::rename(env_.PosPath() + ".away", env_.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return Get("/healthz", "").status == 200; }, 40s)) << Get("/healthz", "").body;
  EXPECT_EQ(Metric("courio_peer_up{peer=\"POS\"}"), 1);
  EXPECT_EQ(env_.StopService(), 0);
}

}  // namespace
}  // namespace courio
