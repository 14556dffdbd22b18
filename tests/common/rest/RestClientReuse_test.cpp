// Kept-alive connections: a client sends its requests over one connection
// and closes it when it goes, a connection the server dropped is replaced,
// and a POST whose kept connection died after it went out is never sent a
// second time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rest/RestClientCurl.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

// What the server does with the n-th request it reads (counted over all
// connections).
enum class TAct {
  Answer,      // 200 with the request's target as body; the connection stays open
  Drop,        // read the whole request, then close the connection without a word
  AnswerIdle,  // answer as Answer, then close the connection while it is idle
};

// A loopback HTTP/1.1 server that follows a script and records, for every
// request, the connection it came on.
class TScriptedServer {
 public:
  explicit TScriptedServer(std::vector<TAct> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("scripted server cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();  // they end on the shutdown
    for (int c : open_) ::close(c);
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct TSeen {
    int connection;
    std::string requestLine;
  };
  std::vector<TSeen> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  // Waits until the server has closed `count` connections on its own.
  bool WaitClosed(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= count; });
  }
  // Waits until clients have closed `count` connections between requests.
  bool WaitClientClosed(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return clientClosed_ >= count; });
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      const int id = accepted_++;
      open_.push_back(c);
      connections_.emplace_back([this, c, id] { Serve(c, id); });
    }
  }

  void Serve(int c, int id) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++clientClosed_;
          changed_.notify_all();
          return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buffer.substr(0, headEnd);
      size_t length = 0;
      for (const auto& line : test::SplitLines(head))
        if (line.rfind("Content-Length:", 0) == 0) length = std::stoul(line.substr(15));
      while (buffer.size() < headEnd + 4 + length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      buffer.erase(0, headEnd + 4 + length);
      std::string requestLine = head.substr(0, head.find("\r\n"));
      TAct act;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        act = seen_.size() < script_.size() ? script_[seen_.size()] : TAct::Answer;
        seen_.push_back({id, requestLine});
      }
      if (act == TAct::Drop) {
        Close(c);
        return;
      }
      std::string target = requestLine.substr(requestLine.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(target.size()) + "\r\n\r\n" + target;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (act == TAct::AnswerIdle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client has read the answer
        Close(c);
        return;
      }
    }
  }

  void Close(int c) {
    ::shutdown(c, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }

  const std::vector<TAct> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> connections_;  // guarded by mutex_
  std::vector<int> open_;                 // guarded by mutex_
  std::vector<TSeen> seen_;               // guarded by mutex_
  int accepted_ = 0;                      // guarded by mutex_
  int closed_ = 0;                        // guarded by mutex_
  int clientClosed_ = 0;                  // guarded by mutex_
};

struct TResult {
  bool ok;
  int status;
  bool sent;
  std::string response;
};
TResult Request(TRestClientCurl& client, const std::string& method, const std::string& path) {
  TResult r{};
  r.ok = method == "POST" ? client.Post(path, "{\"n\":1}", r.response) : client.Get(path, r.response);
  r.status = client.LastStatus();
  r.sent = client.LastRequestSent();
  return r;
}

class RestClientReuseTest : public ::testing::Test {
 protected:
  void Configure(TRestClientCurl& client, const TScriptedServer& server) {
    client.SetBaseURL(server.BaseURL());
    client.SetCredentials("u", "p");
  }
};

TEST_F(RestClientReuseTest, AClientKeepsOneConnectionAndClosesItWhenItGoes) {
  TScriptedServer server({});
  {
    TRestClientCurl client;
    Configure(client, server);
    for (const char* method : {"GET", "POST", "GET"}) {
      TResult r = Request(client, method, "/api/x");
      EXPECT_TRUE(r.ok) << method << ": " << r.response;
      EXPECT_EQ(r.response, "/api/x");
    }
    EXPECT_EQ(server.Seen().size(), 3u);
    EXPECT_EQ(server.Connections(), 1);

    TRestClientCurl other;  // clients share nothing
    Configure(other, server);
    EXPECT_TRUE(Request(other, "GET", "/api/y").ok);
    EXPECT_EQ(server.Connections(), 2);
  }
  EXPECT_TRUE(server.WaitClientClosed(2));
}

TEST_F(RestClientReuseTest, WithReuseOffEveryRequestHasItsOwnConnection) {
  TScriptedServer server({});
  TRestClientCurl::SetConnectionReuse(false);
  TRestClientCurl client;
  Configure(client, server);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Request(client, "GET", "/api/x").ok);
  TRestClientCurl::SetConnectionReuse(true);
  EXPECT_EQ(server.Connections(), 3);
}

// The second request goes out on the connection the first one left open;
// the server then drops it in the way the case names.
struct TDeadConnectionCase {
  const char* name;
  const char* method;
  TAct second;
  bool ok;                 // the caller's result
  bool sent;               // LastRequestSent
  size_t requestsSeen;     // by the server, the first one included
  int connections;         // at most (a refused resend may have opened its connection already)
};

class RestClientDeadConnectionTest : public ::testing::TestWithParam<TDeadConnectionCase> {};

TEST_P(RestClientDeadConnectionTest, IsReplacedOnlyWhereNothingCanBeSentTwice) {
  const TDeadConnectionCase& c = GetParam();
  TScriptedServer server({c.second == TAct::AnswerIdle ? TAct::AnswerIdle : TAct::Answer, c.second});
  TRestClientCurl client;
  client.SetBaseURL(server.BaseURL());
  ASSERT_TRUE(Request(client, "GET", "/api/first").ok);
  if (c.second == TAct::AnswerIdle) {
    ASSERT_TRUE(server.WaitClosed(1));
  }
  TResult r = Request(client, c.method, "/api/second");
  EXPECT_EQ(r.ok, c.ok) << r.response;
  EXPECT_EQ(r.sent, c.sent);
  if (!c.ok) {
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.response.empty());
  }
  std::vector<TScriptedServer::TSeen> seen = server.Seen();
  EXPECT_EQ(seen.size(), c.requestsSeen);
  size_t posts = 0;
  for (const auto& s : seen) posts += s.requestLine.rfind("POST", 0) == 0;
  EXPECT_LE(posts, 1u) << "a POST reached the server twice";
  EXPECT_LE(server.Connections(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestClientDeadConnectionTest,
    ::testing::Values(
        // The server may have acted on the POST: it is not sent again.
        TDeadConnectionCase{"PostDroppedAfterItWentOut", "POST", TAct::Drop, false, true, 2, 2},
        // A GET changes nothing: it is asked again on a new connection.
        TDeadConnectionCase{"GetDroppedAfterItWentOut", "GET", TAct::Drop, true, true, 3, 2},
        // Closed while idle: seen before anything is sent, so the POST simply
        // takes a new connection.
        TDeadConnectionCase{"PostAfterTheServerClosedTheIdleConnection", "POST", TAct::AnswerIdle, true, true, 2,
                            2}),
    [](const ::testing::TestParamInfo<TDeadConnectionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace courio
