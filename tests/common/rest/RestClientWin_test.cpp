// IRestClient on WinHTTP against a real HTTP server in the test process.
#include "common/rest/RestClientWin.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/util/StopToken.hpp"
#include "support/CaptureLog.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// A loopback server that records what it received and answers by path.
class TLoopbackServer {
 public:
  TLoopbackServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TLoopbackServer() {
    release_ = true;
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  struct TSeen {
    std::string method, target, body, authorization, contentType;
    bool hasContentType = false;
    int remotePort = 0;
  };
  std::vector<TSeen> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::atomic<bool> release_{false};  // ends a /slow answer

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        bool first = true;
        for (const auto& [k, v] : req.params) target += (first ? "" : "&") + k + "=" + v, first = false;
      }
      seen_.push_back({req.method, target, req.body, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.has_header("Content-Type"), req.remote_port});
    }
    const std::string& p = req.path;
    if (p == "/status/299") res.status = 299;
    if (p == "/status/300") res.status = 300;
    if (p == "/missing") res.status = 404;
    if (p == "/busy") {
      res.status = 429;
      res.set_header("Retry-After", "17");
    }
    if (p == "/slow")
      for (int i = 0; i < 1000 && !release_; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(req.method + " " + p + " answered", "text/plain");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TSeen> seen_;  // guarded by mutex_
};

class RestClientWin : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetBaseURL(server_.BaseURL());
    client_.SetCredentials("store7@courio.test", "s3cr:et pw");
  }
  TLoopbackServer server_;
  test::TCapturedManagerLog log_;
  TRestClientWinHttp client_;
};

TEST_F(RestClientWin, GetAndPostCarryAuthorizationBodyAndType) {
  std::string response;
  ASSERT_TRUE(client_.Get("/api/driver/json/", response));
  EXPECT_EQ(response, "GET /api/driver/json/ answered");
  EXPECT_EQ(client_.LastStatus(), 200);
  EXPECT_EQ(client_.LastReason(), "OK");
  EXPECT_TRUE(client_.LastRequestSent());

  client_.SetContentType("application/json");
  std::string body = "{\"note\": \"caf\xC3\xA9 \\\"x\\\"\", \"pad\": \"" + std::string(300 * 1024, 'p') + "\"}";
  ASSERT_TRUE(client_.Post("/api/delivery/json", body, response, {"since=2024-01-31+14%3A05%3A09"}, 1));

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].authorization, "Basic c3RvcmU3QGNvdXJpby50ZXN0OnMzY3I6ZXQgcHc=");
  EXPECT_FALSE(seen[0].hasContentType);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/delivery/json?since=2024-01-31 14:05:09");
  EXPECT_TRUE(seen[1].body == body) << "body differs";
  EXPECT_EQ(seen[1].contentType, "application/json");
  EXPECT_TRUE(log_->Has("[TRestClientSynapse.Get] Connecting to : " + server_.BaseURL() + "/api/driver/json/"));
}

TEST_F(RestClientWin, AnEmptyUserSendsNoAuthorization) {
  client_.SetCredentials("", "password");
  std::string response;
  ASSERT_TRUE(client_.Get("/x", response));
  EXPECT_EQ(server_.Seen().at(0).authorization, "");
}

TEST_F(RestClientWin, StatusCodesDecideTheResult) {
  struct TCase {
    const char* path;
    bool post;
    bool result;
    int status;
  };
  const TCase cases[] = {
      {"/missing", false, true, 404},  // a Get that was answered is true, whatever the status
      {"/status/299", true, true, 299},
      {"/status/300", true, false, 300},
      {"/missing", true, false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.post ? "POST " : "GET ") + c.path);
    std::string response;
    bool ok = c.post ? client_.Post(c.path, "{}", response) : client_.Get(c.path, response);
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(client_.LastStatus(), c.status);
    EXPECT_EQ(response, std::string(c.post ? "POST " : "GET ") + c.path + " answered");
  }
  std::string response;
  client_.Get("/busy", response);
  EXPECT_EQ(client_.LastStatus(), 429);
  EXPECT_EQ(client_.LastRetryAfter(), 17);
}

TEST_F(RestClientWin, TheConnectionIsKeptAliveAcrossRequests) {
  std::string response;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Get("/again", response));
  std::set<int> ports;
  for (const auto& s : server_.Seen()) ports.insert(s.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "each request opened its own connection";
}

TEST_F(RestClientWin, ATimeOutAndARefusedConnectionAreFalseResults) {
  client_.SetTimeout(500);
  std::string response;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.Get("/slow", response));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(client_.LastStatus(), 0);
  EXPECT_FALSE(response.empty());
  server_.release_ = true;

  TRestClientWinHttp refused;
  int port = test::FreePort();
  refused.SetBaseURL("http://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(refused.Post("/api/delivery/json", "{}", response));
  EXPECT_FALSE(refused.LastRequestSent());
  EXPECT_TRUE(log_->Has("[TRestClientSynapse.Post] Error POST 500 : " + response));
}

TEST_F(RestClientWin, AStopRequestAbandonsTheRequestAtOnce) {
  std::stop_source stop;
  std::string response;
  bool ok = true;
  std::chrono::steady_clock::duration took{};
  std::thread worker([&] {
    TStopTokenScope scope(stop.get_token());
    auto start = std::chrono::steady_clock::now();
    ok = client_.Get("/slow", response);
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return !server_.Seen().empty(); }, 5s));
  stop.request_stop();
  worker.join();
  server_.release_ = true;
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 3s);
  EXPECT_NE(response.find("stopping"), std::string::npos) << response;
}

TEST_F(RestClientWin, HttpsIsLoggedAndAPlainServerFailsTheTlsHandshake) {
  client_.SetBaseURL("HTTPS://127.0.0.1:" + std::to_string(server_.Port()));
  client_.SetTimeout(5000);
  std::string response;
  EXPECT_FALSE(client_.Get("/x", response));
  EXPECT_TRUE(log_->Has("[TRestClientSynapse.Get] Using SSL"));
  EXPECT_EQ(client_.LastStatus(), 0);
}

}  // namespace
}  // namespace courio
