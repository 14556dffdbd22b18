// A stranger on the shop's network against the real running service: the
// whole CourioSvc on its stand-ins, with the console's credential set as an
// installation sets it. Each attack has the refusal it must meet, and after
// each one nothing has changed: the shared settings rows are as they were,
// no file appeared outside the store, the service still answers; at the end
// a new delivery still reaches the cloud (trackers and uploader at work).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "console/ConsoleTestSupport.hpp"
#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;
using test::TRawClient;

// The service process's peak resident memory (VmHWM), in bytes.
long long PeakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// How many sockets the service process holds open.
int Sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(e.path(), link).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

std::string Encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class ConsoleAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreePort();
    service_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::BuildDir() + "/CourioSvc", "debug", "--home", env_.HomeFile(""), "--http-port",
                                 std::to_string(port_), "--http-bind", "127.0.0.1"},
        std::vector<std::string>{"COURIO_ADMIN_AUTH=" + test::kTechUser + ":" + test::kTechPassword});
    ASSERT_TRUE(test::WaitUntil([&] { return env_.Log().find("Admin console listening on") != std::string::npos; },
                                60s))
        << env_.Log() << service_->Output();
    ASSERT_TRUE(test::WaitUntil([&] { return env_.Log().find("Last Invoice : ") != std::string::npos; }, 30s));
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      service_->Wait(10s);
    }
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Head(const std::string& line, const std::string& headers) const {
    return line + "\r\nHost: " + Host() + "\r\n" + headers + "\r\n";
  }
  // One request on a fresh connection: the answer's status and body.
  test::THttpAnswer Send(const std::string& raw) const { return test::SendRaw(port_, raw); }
  test::THttpAnswer Query(const std::string& sql, const std::string& action = "exec") const {
    std::string form = "query=" + Encoded(sql) + "&action=" + action;
    return Send(Head("POST /admin/database HTTP/1.1", test::AuthLine() +
                                                          "Content-Type: application/x-www-form-urlencoded\r\n"
                                                          "Content-Length: " + std::to_string(form.size()) +
                                                          "\r\nConnection: close\r\n") +
                form);
  }
  // The shared settings rows, as stored.
  std::string SharedSettings() const {
    return JsonDump(env_.StoreRows("SELECT ID, Name, Value FROM Settings WHERE Name IN ('WebService', 'Account', "
                                   "'Store') ORDER BY ID"));
  }
  std::vector<std::string> FilesOutside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside_.Path())) names.push_back(e.path().string());
    return names;
  }
  // Streams a chunked body of `total` bytes after `head`; the answer read
  // meanwhile, and how many body bytes the service took before it closed.
  std::pair<std::string, size_t> StreamChunked(const std::string& head, size_t total) const {
    TRawClient client(port_);
    client.Send(head);
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      while (sent < total && client.Send(chunk)) sent += 0x10000;
    });
    std::string answer = client.ReadAnswer(30s);
    client.ClosedWithin(15s);
    writer.join();
    return {answer, sent};
  }

  test::TServiceOnStandIns env_;
  test::TempDir outside_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> service_;
};

TEST_F(ConsoleAttackTest, EveryAttackMeetsItsRefusalAndLeavesTheServiceAsItWas) {
  const std::string settings = SharedSettings();
  const std::string out = outside_.Path();
  const std::string port = std::to_string(port_);
  const std::string form = "email_address=evil%40example&password=x";
  struct Attack {
    std::string name;
    int refusal;  // the status it must get
    std::function<test::THttpAnswer()> run;
    std::function<void()> check;  // what else must hold afterwards (may be empty)
  };
  const std::vector<Attack> attacks = {
      {"DNS rebinding: Host and Origin both evil.example", 421,
       [&] {
         return Send("POST /admin/settings/WebService HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" +
                     test::AuthLine() + "Origin: http://evil.example:" + port +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 22\r\n"
                     "Connection: close\r\n\r\nUrl=http%3A%2F%2Fevil");
       },
       {}},
      {"reading the cloud password under another name", 421,
       [&] {
         return Send("GET /admin/settings/Account HTTP/1.1\r\nHost: evil.example\r\n" + test::AuthLine() +
                     "Connection: close\r\n\r\n");
       },
       {}},
      {"the published built-in credential", 401,
       [&] {
         return Send(Head("GET /admin/settings/Account HTTP/1.1",
                          "Authorization: Basic pQ7vTz3kLm9XwR2bNc5H\r\nConnection: close\r\n"));
       },
       {}},
      {"a settings change without the credential", 401,
       [&] {
         return Send(Head("POST /admin/settings/Account HTTP/1.1",
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(form.size()) + "\r\nConnection: close\r\n") +
                     form);
       },
       {}},
      {"ATTACH a file outside the store", 400,
       [&] { return Query("ATTACH DATABASE '" + out + "keys.db' AS k; CREATE TABLE k.t(x)"); }, {}},
      {"VACUUM INTO a file outside the store", 400, [&] { return Query("VACUUM INTO '" + out + "copy.db'"); }, {}},
      {"PRAGMA query_only on the console's connection", 400, [&] { return Query("PRAGMA query_only=1"); },
       [&] { EXPECT_EQ(Query("UPDATE Settings SET Value = Value WHERE 0").status, 200); }},
      {"a TEMP trigger", 400,
       [&] {
         return Query("CREATE TEMP TRIGGER t AFTER INSERT ON InvoiceEvent BEGIN DELETE FROM InvoiceEvent; END");
       },
       {}},
      {"a trigger in the store", 400,
       [&] { return Query("CREATE TRIGGER t AFTER INSERT ON InvoiceEvent BEGIN SELECT RAISE(ABORT, 'x'); END"); },
       [&] { EXPECT_TRUE(env_.StoreRows("SELECT name FROM sqlite_master WHERE type = 'trigger'").empty()); }},
      {"loading an extension", 400, [&] { return Query("SELECT load_extension('" + out + "x.so')", "result"); }, {}},
      {"an oversized settings form (1.1 MiB)", 413,
       [&] {
         std::string big = "id=" + std::string(1100 * 1024, '7');
         return Send(Head("POST /admin/settings/Store HTTP/1.1",
                          test::AuthLine() + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(big.size()) + "\r\nConnection: close\r\n") +
                     big);
       },
       {}},
      {"path traversal to the store", 404,
       [&] { return Send(Head("GET /admin/assets/../../CourioSvc.db3 HTTP/1.1", test::AuthLine() + "Connection: close\r\n")); },
       {}},
      {"path traversal, encoded", 404,
       [&] {
         return Send(Head("GET /admin/assets/%2e%2e/%2e%2e/CourioSvc.db3 HTTP/1.1",
                          test::AuthLine() + "Connection: close\r\n"));
       },
       {}},
      {"path traversal, encoded slash", 404,
       [&] {
         return Send(Head("GET /admin/assets/..%2f..%2fPlinth.reg HTTP/1.1", test::AuthLine() + "Connection: close\r\n"));
       },
       {}},
      {"path traversal to /etc", 404,
       [&] {
         return Send(Head("GET /admin/assets/css/../../../../../../../../etc/passwd HTTP/1.1",
                          test::AuthLine() + "Connection: close\r\n"));
       },
       {}},
      {"a forged log line", 200,
       [&] {
         return Query("SELECT '\r\n20990101 00000000 ERROR [TCourioBackend.Start] Forged' AS x", "result");
       },
       [&] { EXPECT_EQ(env_.Log().find("\n20990101"), std::string::npos); }},
  };
  // A crowd of idle connections, then slow clients, while the console must answer.
  // Opened a few at a time, as a neighbour's script would, so each is
  // accepted rather than dropped from a full listening queue.
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<TRawClient>(port_));
    if (i % 10 == 9) std::this_thread::sleep_for(10ms);
  }
  auto trickledHeader = std::async(std::launch::async, [&] {
    TRawClient client(port_);
    std::string request = Head("GET /admin/settings/Account HTTP/1.1", test::AuthLine());
    for (char c : request)
      if (!client.Send(std::string(1, c)) || client.ClosedWithin(500ms)) break;
    return client.ReadAnswer(1s);
  });
  auto trickledBody = std::async(std::launch::async, [&] {
    TRawClient client(port_);
    client.Send(Head("POST /admin/settings/Store HTTP/1.1",
                     test::AuthLine() + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n"));
    for (int i = 0; i < 1000; ++i)
      if (!client.Send("7") || client.ClosedWithin(500ms)) break;
    return client.ReadAnswer(1s);
  });
  std::cout << "the service holds " << Sockets(service_->Pid()) << " sockets\n";
  auto start = std::chrono::steady_clock::now();
  auto health = Send(Head("GET /healthz HTTP/1.1", "Connection: close\r\n"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(health.status, 200) << health.body << service_->Output();
  EXPECT_LT(took, 1s) << "with 600 idle connections open";
  std::cout << "/healthz with 600 idle connections and two trickling clients: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_EQ(trickledHeader.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(trickledBody.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(TRawClient::StatusOf(trickledHeader.get()), 408);
  EXPECT_EQ(TRawClient::StatusOf(trickledBody.get()), 408);
  idle.clear();
  EXPECT_EQ(SharedSettings(), settings);

  for (const auto& attack : attacks) {
    auto answer = attack.run();
    EXPECT_EQ(answer.status, attack.refusal) << attack.name << "\n" << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body.find("shop@example"), std::string::npos) << attack.name;
    EXPECT_EQ(answer.body.find("SQLite format"), std::string::npos) << attack.name;
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << attack.name;
    if (attack.check) attack.check();
    EXPECT_EQ(SharedSettings(), settings) << attack.name;
    EXPECT_TRUE(FilesOutside().empty()) << attack.name;
    EXPECT_EQ(Send(Head("GET /healthz HTTP/1.1", "Connection: close\r\n")).status, 200) << attack.name;
  }

  // A huge chunked body without a credential: refused before any of it is
  // read; the service's peak memory hardly moves.
  long long before = PeakMemory(service_->Pid());
  auto [refused, taken] = StreamChunked(
      Head("POST /admin/settings/Store HTTP/1.1",
           "Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
      64 * 1024 * 1024);
  EXPECT_EQ(TRawClient::StatusOf(refused), 401) << refused;
  long long growth = PeakMemory(service_->Pid()) - before;
  std::cout << "a 64 MiB chunked body without a credential: " << taken / 1024 << " KiB sent before the close, peak "
            << "memory grew by " << growth / 1024 << " KiB\n";
  EXPECT_LT(growth, 16 * 1024 * 1024);
  EXPECT_LT(taken, 16u * 1024 * 1024) << "the connection is closed, not read to the end";
  // With the credential: read up to the limit, then 413.
  before = PeakMemory(service_->Pid());
  auto [tooLarge, takenToo] = StreamChunked(
      Head("POST /admin/settings/Store HTTP/1.1",
           test::AuthLine() + "Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
      64 * 1024 * 1024);
  EXPECT_EQ(TRawClient::StatusOf(tooLarge), 413) << tooLarge;
  EXPECT_LT(PeakMemory(service_->Pid()) - before, 16 * 1024 * 1024);
  EXPECT_EQ(SharedSettings(), settings);

  // /healthz says which peer is down and since when, never the error's text.
  env_.Cloud().SetFailure({{"mode", "down"}});
  ASSERT_TRUE(test::WaitUntil([&] { return Send(Head("GET /healthz HTTP/1.1", "Connection: close\r\n")).status == 503; },
                              60s));
  auto degraded = Send(Head("GET /healthz HTTP/1.1", "Connection: close\r\n"));
  EXPECT_TRUE(std::regex_match(degraded.body,
                               std::regex("degraded: cloud unreachable since \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << degraded.body;
  env_.Cloud().SetFailure({{"mode", "none"}});

  // The trackers and the uploader still work: a new delivery reaches the cloud.
  int invoice = possim::RingInvoice(env_.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const auto& r : env_.Received("POST", "/api/delivery/json"))
      if (JsonAsText(JsonGet(r, "body")).find("plinth-" + std::to_string(invoice)) != std::string::npos) return true;
    return false;
  }, 90s)) << env_.Log();
  EXPECT_TRUE(FilesOutside().empty());
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(10s), 0);
  service_.reset();
}

}  // namespace
}  // namespace courio
