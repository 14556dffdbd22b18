/*
 * Runs the Unix-socket action server end to end. A TActionSocketServer sends each decoded request
 * through DispatchAction over CourioActionRoutes, which are built on a recording
 * ICourioServiceActions. Raw clients then check the exact answer bytes, the error answers, when
 * connections close and the timeouts. TRecordingActions counts calls per action and the highest
 * number running at once, and can be made slow or failing. The fixture builds routes_ from
 * actions_ at construction, and StartServer must run before clients connect. Later tests cover
 * Stop, a stale socket file, a second server on the same path and the service's own server in a
 * home folder.
 */
#include "actions/ActionSocketServer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "actions/ActionClient.hpp"
#include "actions/ActionRoutes.hpp"
#include "actions/implCourioSvcActionServer.hpp"
#include "actions/intfCourioSvcActions.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/util/StopToken.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// Same little-endian helpers as the frame tests: lowest byte first.
std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }

const char* const kDrivers = "service/CourioServiceActions.UploadAllDrivers";
const char* const kPasswords = "service/CourioServiceActions.UploadAllPasswords";

// An encoded request with empty headers; by default it is a POST with the no-argument body [].
std::string Call(const std::string& url, const std::string& method = "POST", const std::string& body = "[]") {
  return EncodeRequest({url, method, "", body});
}

// A client that writes raw bytes and reads what comes back.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process started during the test.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    // A failed connect is recorded rather than asserted, so each test decides what to do with
    // Connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL makes a send on a closed socket return an error instead of raising SIGPIPE, so
  // the assertion reports it rather than the process ending.
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // Exactly `n` bytes, or fewer when the server closed or `limit` passed.
  std::string Read(size_t n, std::chrono::milliseconds limit = 5s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      // Milliseconds left before the deadline; each poll waits only that long, so the whole read
      // is bounded by limit.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      // Asks for no more than the bytes still wanted, so bytes of a following answer stay unread.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // 0 means the peer closed and a negative value means an error; either one ends the read with
      // what has arrived.
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server closed the connection within `limit` (nothing else arrives).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // Nothing readable within limit means the connection is still open.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    // If a data byte arrives instead of a close, it is consumed and the result is false.
    return ::recv(fd_, &c, 1, 0) <= 0;  // end of stream or reset
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Counts calls and how many ran at the same time; can be slow or fail.
class TRecordingActions final : public ICourioServiceActions {
 public:
  // Atomics, because the server runs the actions on its own thread while the test reads the
  // counts.
  std::atomic<int> drivers{0}, passwords{0}, active{0}, maxActive{0};
  std::chrono::milliseconds duration{0};
  bool fail = false;

  int32_t UploadAllDrivers() override { return Run(drivers); }
  int32_t UploadAllPasswords() override { return Run(passwords); }

 private:
  int32_t Run(std::atomic<int>& counter) {
    int now = ++active;
    // Raises maxActive to now: a failed compare-exchange reloads seen, and the loop ends once
    // maxActive is at least now.
    for (int seen = maxActive; now > seen && !maxActive.compare_exchange_weak(seen, now);) {
    }
    // Sleeping while counted as active lets overlapping calls show up in maxActive.
    std::this_thread::sleep_for(duration);
    ++counter;
    --active;
    // The call is counted before the throw, so a failing call still counts as run. Its message
    // becomes the errorText of the 500 answer.
    if (fail) throw std::runtime_error("The cloud's driver list could not be read (HTTP status 0)");
    return 0;
  }
};

class ActionSocketServerTest : public ::testing::Test {
 protected:
  void StartServer(TActionSocketOptions options = {}) {
    // Every request goes through DispatchAction with the fixture's routes, so routing and error
    // answers come from the real route table.
    server_ = std::make_unique<TActionSocketServer>(
        path_, [this](const TActionRequest& r) { return DispatchAction(routes_, r); }, options);
    ASSERT_TRUE(server_->Start());
  }

  test::TempDir dir_;
  std::string path_ = dir_.File("CourioSvc.sock");
  TRecordingActions actions_;
  std::vector<TActionRoute> routes_ = CourioActionRoutes(actions_);
  std::unique_ptr<TActionSocketServer> server_;
};

const std::string kJsonHeaders = "Content-Type: application/json; charset=UTF-8";
// The answer the server must write for a successful call: status 200, state 0, the JSON
// content-type header and the result body.
const std::string kOkAnswer = U32(200) + U32(0) + Str(kJsonHeaders) + Str("{\"result\":[0]}");

TEST_F(ActionSocketServerTest, ACallIsAnsweredWithTheExactAnswerBytesOnASocketOnlyItsUserCanOpen) {
  StartServer();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0600: only the owner may read and write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RawClient client(path_);
  ASSERT_TRUE(client.Connected());
  client.Send(std::string("\xAB\xA5\xAB\xA5", 4) + Str(kDrivers) + Str("POST") + Str("") + Str("[]"));
  // Asking for one byte more than the answer, with a 2 s limit, shows that nothing follows it.
  EXPECT_EQ(client.Read(kOkAnswer.size() + 1, 2s), kOkAnswer) << "one answer, nothing more";
  EXPECT_EQ(actions_.drivers, 1);
}

TEST_F(ActionSocketServerTest, OneConnectionCarriesSeveralRequestsAnsweredInOrder) {
  StartServer();
  RawClient client(path_);
  // Two requests in one write, then a third on its own, split in two writes.
  client.Send(Call(kDrivers) + Call(kPasswords, "POST", ""));
  EXPECT_EQ(client.Read(2 * kOkAnswer.size()), kOkAnswer + kOkAnswer);
  // A leading slash still reaches the password action, as the final count of 2 shows.
  std::string third = Call("/" + std::string(kPasswords));
  client.Send(third.substr(0, 10));
  // The pause makes the two halves arrive as separate reads on the server.
  std::this_thread::sleep_for(50ms);
  client.Send(third.substr(10));
  EXPECT_EQ(client.Read(kOkAnswer.size()), kOkAnswer);
  EXPECT_EQ(actions_.drivers, 1);
  EXPECT_EQ(actions_.passwords, 2);
}

TEST_F(ActionSocketServerTest, RequestsThatAreNotCallsGetErrorAnswersAndTheConnectionGoesOn) {
  StartServer();
  // Any action that runs now throws, so only the case that reaches an action yields 500.
  actions_.fail = true;
  struct Case {
    std::string request;
    uint32_t status;
    std::string errorText;
  } cases[] = {
      {Call("service/CourioServiceActions.UploadNothing"), 404,
       "Unknown URL service/CourioServiceActions.UploadNothing"},
      {Call(kDrivers, "GET"), 405, "Method GET not allowed here"},
      {Call(kDrivers, "POST", "[1]"), 400, "This call takes no arguments: send the body []"},
      {Call(kPasswords), 500, "The cloud's driver list could not be read (HTTP status 0)"},
  };
  RawClient client(path_);
  for (const auto& c : cases) {
    // An error answer uses the same layout as a success: the status in the frame, state 0, the
    // JSON headers, and a body whose errorCode equals that status and carries the error text.
    std::string body = "{\"errorCode\":" + std::to_string(c.status) + ",\"errorText\":\"" + c.errorText + "\"}";
    std::string expected = U32(c.status) + U32(0) + Str(kJsonHeaders) + Str(body);
    // All cases share one connection, so each error answer must leave it open for the next
    // request.
    client.Send(c.request);
    EXPECT_EQ(client.Read(expected.size()), expected) << c.errorText;
  }
  EXPECT_EQ(actions_.drivers, 0) << "only the failing password call ran";
  EXPECT_EQ(actions_.passwords, 1);
}

TEST_F(ActionSocketServerTest, AMalformedOrAbandonedFrameClosesOnlyItsOwnConnection) {
  TActionSocketOptions options;
  // A short frame timeout makes the half-sent frame close well within the 2 s check.
  options.frameTimeout = 300ms;
  StartServer(options);
  RawClient bystander(path_);
  bystander.Send(Call(kDrivers));
  ASSERT_EQ(bystander.Read(kOkAnswer.size()), kOkAnswer);

  const std::string magic = U32(kActionRequestMagic);
  // Wrong magic, a url length of 2u << 20 and plain HTTP text must each be closed at once.
  for (std::string bad : {U32(0xDEADBEEF) + Str(kDrivers), magic + U32(2u << 20),
                          std::string("GET / HTTP/1.1\r\n\r\n")}) {
    RawClient client(path_);
    client.Send(bad);
    EXPECT_TRUE(client.ClosedWithin(2s));
  }
  {
    RawClient halfway(path_);
    // Twenty bytes end inside the url string, so the frame is still valid as far as it goes.
    halfway.Send(Call(kDrivers).substr(0, 20));
    EXPECT_FALSE(halfway.ClosedWithin(100ms)) << "it may still finish the frame";
    EXPECT_TRUE(halfway.ClosedWithin(2s)) << "closed once the frame is overdue";
  }
  {
    // The client closes its end mid-frame when this scope ends, and the server must drop that
    // connection without disturbing the others.
    RawClient quits(path_);
    quits.Send(magic + U32(1000) + "only a little");  // then goes away
  }
  // The bystander's connection was opened first and outlived every bad client.
  bystander.Send(Call(kPasswords));
  EXPECT_EQ(bystander.Read(kOkAnswer.size()), kOkAnswer) << "the other client is served as before";
  EXPECT_EQ(actions_.drivers, 1);
}

TEST_F(ActionSocketServerTest, AQuietConnectionIsClosedAfterTheIdleTime) {
  TActionSocketOptions options;
  // After an answer the connection waits for the next frame; if no bytes come, it is closed once
  // idleTimeout passes.
  options.idleTimeout = 400ms;
  StartServer(options);
  RawClient client(path_);
  client.Send(Call(kDrivers));
  ASSERT_EQ(client.Read(kOkAnswer.size()), kOkAnswer);
  // 150 ms is well inside the 400 ms idle time, so the connection must still be open.
  EXPECT_FALSE(client.ClosedWithin(150ms));
  EXPECT_TRUE(client.ClosedWithin(3s));
}

TEST_F(ActionSocketServerTest, TwoConcurrentCallsRunOneAfterTheOther) {
  actions_.duration = 300ms;
  StartServer();
  TActionAnswer first, second;
  // Each thread opens its own connection; the 300 ms actions would overlap if they ran in
  // parallel.
  std::thread a([&] { first = CallActionSocket(path_, {kDrivers, "POST", "", "[]"}, 10s); });
  std::thread b([&] { second = CallActionSocket(path_, {kPasswords, "POST", "", "[]"}, 10s); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  // A maxActive of 1 shows the second call waited for the first.
  EXPECT_EQ(actions_.maxActive, 1);
  EXPECT_EQ(actions_.drivers + actions_.passwords, 2);
}

TEST_F(ActionSocketServerTest, StopEndsServingAtOnceAndRemovesTheSocket) {
  StartServer();
  RawClient idle(path_);
  RawClient halfway(path_);
  // Seven bytes end inside the url length, so Stop has to close connections left mid-frame as well
  // as idle ones.
  halfway.Send(Call(kDrivers).substr(0, 7));
  auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_TRUE(halfway.ClosedWithin(1s));
  // Stop also removes the socket file it created.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_THROW(CallActionSocket(path_, {kDrivers, "POST", "", "[]"}, 1s), std::runtime_error);
}

// A call waiting for the network (here for its thread's stop token, as a
// cloud request does) is abandoned by Stop, not waited for until it times out.
TEST_F(ActionSocketServerTest, StopAbandonsTheWaitOfTheCallInProgress) {
  std::atomic<bool> inCall{false};
  server_ = std::make_unique<TActionSocketServer>(path_, [&](const TActionRequest&) {
    inCall = true;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only through the stop token or after 60 s.
    never.wait_for(lock, CurrentStopToken(), 60s, [] { return false; });
    return TActionAnswer{503, 0, "", ""};
  });
  ASSERT_TRUE(server_->Start());
  std::thread caller([&] {
    try {
      CallActionSocket(path_, {kDrivers, "POST", "", "[]"}, 10s);
    } catch (const std::exception&) {
      // the connection closes with the server
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return inCall.load(); }, 5s));
  auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "not the call's 60 s";
  caller.join();
}

TEST_F(ActionSocketServerTest, ASecondServerFindsTheSocketServedAndAStaleSocketIsReplaced) {
  // A socket file left behind by a process that ended without removing it.
  {
    // Binding and closing without unlink leaves a socket file that nothing listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  StartServer();
  TActionSocketServer second(path_, [](const TActionRequest&) { return ErrorAnswer(500, "second"); });
  // The path is already being served by the first server, so the second's Start fails, whereas the
  // stale file did not stop the first.
  EXPECT_FALSE(second.Start());
  second.Stop();  // serves nothing and must not remove the first one's socket
  EXPECT_EQ(CallActionSocket(path_, {kDrivers, "POST", "", "[]"}, 5s).status, 200u);
  server_->Stop();
  TActionSocketServer after(path_, [](const TActionRequest&) { return JsonAnswer("{}"); });
  EXPECT_TRUE(after.Start()) << "free again once the first stopped";
}

TEST(ActionServerComponentTest, ServesTheHomeFoldersSocketOncePerHomeFolder) {
  test::TempDir home;
  // SetHomeFolder decides where SocketPath points; it is reset to "" at the end so later tests do
  // not inherit this folder.
  SetHomeFolder(home.Path());
  TCourioServiceActionServer first, second;
  EXPECT_EQ(TCourioServiceActionServer::SocketPath(), home.File("CourioSvc.sock"));
  EXPECT_TRUE(first.Start());
  EXPECT_FALSE(second.Start());
  second.Stop();
  // A url with no route gets 404, showing the call reached a routing server despite the second
  // server's failed start.
  TActionAnswer answer = CallActionSocket(home.File("CourioSvc.sock"), {"service/Nothing", "POST", "", "[]"}, 5s);
  EXPECT_EQ(answer.status, 404u);
  first.Stop();
  // Only the first server's Stop removes the socket; the call above still connected after the
  // second's Stop.
  EXPECT_FALSE(std::filesystem::exists(home.File("CourioSvc.sock")));
  SetHomeFolder("");
}

}  // namespace
}  // namespace courio
