// What a client can do to the console with connections and bodies alone:
// idle and slow connections, oversized, slow and malformed bodies, bodies
// without a credential, keep-alive and pipelining. A console with small
// limits, over real sockets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/log/LogFacility.hpp"
#include "console/ConsoleTestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;
using test::TRawClient;
using test::TRunningConsole;

TConnectionLimits SmallLimits() {
  TConnectionLimits limits;
  limits.maxConnections = 24;
  limits.workers = 4;
  limits.maxHeaderBytes = 4096;
  limits.maxBodyBytes = 64 * 1024;
  limits.idle = 30s;
  limits.header = 700ms;
  limits.body = 700ms;
  limits.drain = 300ms;
  return limits;
}

std::string Request(const std::string& head, const std::string& extra, const TRunningConsole& console) {
  return head + "\r\nHost: " + console.Host() + "\r\n" + extra + "\r\n";
}

class ConsoleConnectionsTest : public ::testing::Test {
 protected:
  ConsoleConnectionsTest() : console_(TRunningConsole::TTemplates::PageData, true, SmallLimits()) {
    test::AddSettingsRow(console_.Store(), "Store", {{"id", 7}});
  }
  int Port() const { return console_.Port(); }
  // A fresh request's status and how long the answer took.
  std::pair<int, std::chrono::milliseconds> Timed(const std::string& url, const std::string& headers) {
    auto start = std::chrono::steady_clock::now();
    int status = console_.Get(url, headers).status;
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
  test::LogCapture log_;
  TRunningConsole console_;
};

TEST_F(ConsoleConnectionsTest, IdleConnectionsHoldNoRequestThreadAndTheLongestWaitingMakeRoom) {
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<TRawClient>(Port()));
    ASSERT_TRUE(idle.back()->Connected());
  }
  ASSERT_TRUE(test::WaitUntil([&] { return console_.Console().OpenConnections() <= SmallLimits().maxConnections; },
                              5s));
  auto [status, took] = Timed("/admin", test::AuthLine());
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 1000ms);
  EXPECT_LE(console_.Console().OpenConnections(), SmallLimits().maxConnections);
  EXPECT_TRUE(idle.front()->ClosedWithin(2s)) << "the longest waiting made room";
  EXPECT_FALSE(idle.back()->ClosedWithin(100ms)) << "the newest still waits";
}

TEST_F(ConsoleConnectionsTest, ARequestTypedSlowlyIsCutAtItsDeadlineAndNeverHoldsARequestThread) {
  const std::string request = Request("GET /admin HTTP/1.1", test::AuthLine(), console_);
  // More slow writers than request threads.
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      TRawClient client(Port());
      for (char c : request) {
        if (!client.Send(std::string(1, c))) break;
        std::this_thread::sleep_for(100ms);
        if (client.ClosedWithin(1ms)) break;
      }
      return client.ReadAnswer(2s);
    }));
  }
  std::this_thread::sleep_for(200ms);
  auto [status, took] = Timed("/admin", test::AuthLine());
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 500ms) << "the slow ones hold no request thread";
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(TRawClient::StatusOf(f.get()), 408);
  }
}

TEST_F(ConsoleConnectionsTest, BodiesAreBoundedAndNeverReadWithoutTheCredential) {
  const std::string form = "id=99";
  const std::string chunkOf8k = "2000\r\n" + std::string(0x2000, 'a') + "\r\n";
  std::string overCap;  // more than 64 KiB in chunks
  for (int i = 0; i < 12; ++i) overCap += chunkOf8k;
  struct Case {
    std::string name;
    std::string head;  // request line and headers after Host, without the blank line
    std::string body;  // sent after the answer to the head was looked for (when `answerFirst`)
    bool answerFirst;  // the answer comes before any body byte is sent
    int status;
  };
  const Case cases[] = {
      {"a huge length without the credential", "Content-Length: 104857600\r\n", "", true, 401},
      {"chunks without the credential", "Transfer-Encoding: chunked\r\n", overCap, true, 401},
      {"a huge length with the credential", test::AuthLine() + "Content-Length: 104857600\r\n", "", true, 413},
      {"chunks over the limit", test::AuthLine() + "Transfer-Encoding: chunked\r\n", overCap + "0\r\n\r\n", false,
       413},
      {"an endless chunk-size line", test::AuthLine() + "Transfer-Encoding: chunked\r\n", std::string(200000, 'f'),
       false, 413},
      {"a length and chunks", test::AuthLine() + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", form, true,
       400},
      {"two lengths", test::AuthLine() + "Content-Length: 5\r\nContent-Length: 6\r\n", form, true, 400},
      {"a coding other than chunks", test::AuthLine() + "Transfer-Encoding: gzip, chunked\r\n", form, true, 501},
      {"a multipart form", test::AuthLine() + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 5\r\n",
       form, true, 415},
      {"waiting for 100 Continue without the credential", "Expect: 100-continue\r\nContent-Length: 5\r\n", form, true,
       401},
      {"a body trickled too slowly", test::AuthLine() + "Content-Length: 100\r\n", std::string(100, 'x'), false,
       408},
  };
  for (const auto& c : cases) {
    TRawClient client(Port());
    ASSERT_TRUE(client.Send(Request("POST /admin/settings/Store HTTP/1.1", c.head, console_)));
    std::string answer;
    if (c.answerFirst) {
      answer = client.ReadAnswer(3s);
      client.Send(c.body);
    } else if (c.status == 408) {
      for (char ch : c.body) {
        if (!client.Send(std::string(1, ch)) || client.ClosedWithin(100ms)) break;
      }
      answer = client.ReadAnswer(3s);
    } else {
      client.Send(c.body);
      answer = client.ReadAnswer(3s);
    }
    EXPECT_EQ(TRawClient::StatusOf(answer), c.status) << c.name << "\n" << answer.substr(0, 200);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_TRUE(client.ClosedWithin(3s)) << c.name << ": a connection with a body left unread is closed";
    EXPECT_EQ(console_.StoredValue("Store"), "{\"id\":7}") << c.name << ": no page ran";
  }
  EXPECT_FALSE(log_.Contains("Settings row Store changed")) << log_.Text();

  // Within the limits, chunks and lengths both reach the page.
  TRawClient chunked(Port());
  chunked.Send(Request("POST /admin/settings/Store HTTP/1.1",
                       test::AuthLine() + "Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                       console_) +
               "3\r\nid=\r\n2\r\n12\r\n0\r\n\r\n");
  EXPECT_EQ(TRawClient::StatusOf(chunked.ReadAnswer()), 200);
  EXPECT_EQ(console_.StoredValue("Store"), "{\"id\":\"12\"}");
  // A POST with neither a length nor chunks has no body (the library alone
  // would wait for the client to close).
  TRawClient bare(Port());
  bare.Send(Request("POST /admin/database HTTP/1.1", test::AuthLine(), console_));
  EXPECT_EQ(TRawClient::StatusOf(bare.ReadAnswer(2s)), 200);
}

TEST_F(ConsoleConnectionsTest, OversizedHeadersAreRefusedAndKeptAliveConnectionsCarryPipelinedRequests) {
  TRawClient large(Port());
  large.Send("GET /admin HTTP/1.1\r\nHost: " + console_.Host() + "\r\nX-Fill: " + std::string(8000, 'x') + "\r\n");
  EXPECT_EQ(TRawClient::StatusOf(large.ReadAnswer()), 431);
  EXPECT_TRUE(large.ClosedWithin(2s));

  TRawClient kept(Port());
  const std::string get = Request("GET /admin HTTP/1.1", test::AuthLine(), console_);
  ASSERT_TRUE(kept.Send(get + get));  // two requests in one write
  EXPECT_EQ(TRawClient::StatusOf(kept.ReadAnswer()), 200);
  EXPECT_EQ(TRawClient::StatusOf(kept.ReadAnswer()), 200);
  ASSERT_TRUE(kept.Send(get));
  EXPECT_EQ(TRawClient::StatusOf(kept.ReadAnswer()), 200);
  // A refusal without a body keeps the connection (browsers ask again on it).
  ASSERT_TRUE(kept.Send(Request("GET /admin HTTP/1.1", "", console_)));
  EXPECT_EQ(TRawClient::StatusOf(kept.ReadAnswer()), 401);
  ASSERT_TRUE(kept.Send(get));
  EXPECT_EQ(TRawClient::StatusOf(kept.ReadAnswer()), 200);
  // A GET with a body is answered, then closed: its body is not a request.
  ASSERT_TRUE(kept.Send(Request("GET /admin HTTP/1.1", test::AuthLine() + "Content-Length: 20\r\n", console_) +
                        "GET /evil HTTP/1.1\r\n"));
  EXPECT_EQ(TRawClient::StatusOf(kept.ReadAnswer()), 200);
  EXPECT_TRUE(kept.ClosedWithin(3s));
}

TEST_F(ConsoleConnectionsTest, StopEndsPromptlyWhileConnectionsWaitAndBodiesTrickle) {
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<TRawClient>(Port()));
  auto trickling = std::make_unique<TRawClient>(Port());
  trickling->Send(Request("POST /admin/database HTTP/1.1", test::AuthLine() + "Content-Length: 1000\r\n", console_) +
                  "query=");
  std::this_thread::sleep_for(100ms);
  auto before = std::chrono::steady_clock::now();
  console_.Console().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(console_.Console().OpenConnections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->ClosedWithin(1s));
}

}  // namespace
}  // namespace courio
