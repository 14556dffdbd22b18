// The driver-sync endpoint on Windows: the message-mode named pipe, with the
// frames and the rules for hostile clients of the Unix socket.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "actions/ActionClient.hpp"
#include "actions/ActionSocketServer.hpp"
#include "actions/implCourioSvcActionServer.hpp"
#include "common/util/StopToken.hpp"
#include "common/util/WinText.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

const char* const kDrivers = "service/CourioServiceActions.UploadAllDrivers";

// The process id plus a counter gives each call a distinct name, so tests in one process, or in
// parallel test processes, do not share a pipe.
std::string PipeName() {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\courio-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

// A client that writes raw bytes to the pipe and reads what comes back.
class RawPipe {
 public:
  explicit RawPipe(const std::string& name) {
    // Opens the existing pipe for read and write with no sharing; on failure pipe_ is
    // INVALID_HANDLE_VALUE, which is what Connected reports.
    pipe_ = CreateFileW(Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~RawPipe() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool Connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
  bool Send(const std::string& bytes) {
    DWORD written = 0;
    // A partial write counts as a failure, so a test cannot go on unaware that only part of a
    // frame was sent.
    return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }
  // One message (what one answer wrote), or "" when the server closed the pipe.
  std::string ReadMessage() {
    std::string out;
    char chunk[4096];
    while (true) {
      DWORD got = 0;
      // In message mode ReadFile fails with ERROR_MORE_DATA while the message is larger than the
      // buffer. The loop appends each 4096-byte piece until a read completes. Any other failure,
      // such as a closed pipe, returns what was gathered so far.
      if (ReadFile(pipe_, chunk, sizeof chunk, &got, nullptr)) return out.append(chunk, got);
      if (GetLastError() != ERROR_MORE_DATA) return out;
      out.append(chunk, got);
    }
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// Echoes method, url and body so each answer shows which request produced it; {"a","GET","","1"}
// gives "GET a 1".
TActionAnswer Echo(const TActionRequest& r) { return {200, 0, "", r.method + " " + r.url + " " + r.body}; }

TEST(ActionPipeWin, AnswersEveryRequestOfAConnectionInOrder) {
  std::string name = PipeName();
  TActionSocketServer server(name, Echo);
  ASSERT_TRUE(server.Start());
  TActionAnswer answer = CallActionSocket(name, {kDrivers, "POST", "", "[]"}, 5s);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, std::string("POST ") + kDrivers + " []");

  // Two frames in one write, and a frame split over two writes.
  RawPipe client(name);
  ASSERT_TRUE(client.Connected());
  std::string one = EncodeRequest({"a", "GET", "", "1"}), two = EncodeRequest({"b", "GET", "", "2"});
  // Cutting the second frame at byte 7 ends it inside its url length prefix, so the server must
  // keep a partial frame across reads.
  ASSERT_TRUE(client.Send(one + two.substr(0, 7)));
  ASSERT_TRUE(client.Send(two.substr(7)));
  std::string bytes;
  // Both echo answers have the same size, so twice one encoded answer is the byte count to wait
  // for; the answers may come as separate messages.
  while (bytes.size() < EncodeAnswer(Echo({"a", "GET", "", "1"})).size() * 2) {
    std::string message = client.ReadMessage();
    ASSERT_FALSE(message.empty());
    bytes += message;
  }
  TActionAnswer first, second;
  size_t used = 0, used2 = 0;
  ASSERT_EQ(DecodeAnswer(bytes, first, used), TFrameResult::Complete);
  // The second answer is decoded from where the first ended, which checks the answers come back in
  // request order.
  ASSERT_EQ(DecodeAnswer(std::string_view(bytes).substr(used), second, used2), TFrameResult::Complete);
  EXPECT_EQ(first.body, "GET a 1");
  EXPECT_EQ(second.body, "GET b 2");
}

TEST(ActionPipeWin, HostileFramesCloseTheConnectionAndTheServerGoesOn) {
  std::string name = PipeName();
  TActionSocketOptions options;
  // A short frame timeout lets the unfinished-frame case end well within the five-second bound
  // below.
  options.frameTimeout = 300ms;
  TActionSocketServer server(name, Echo, options);
  ASSERT_TRUE(server.Start());
  struct TCase {
    const char* what;
    std::string bytes;
  };
  // Wrong magic and an oversized length are refused from the bytes alone; the truncated frame is
  // closed only when the frame timeout passes.
  const TCase cases[] = {
      {"wrong magic number", std::string("\x01\x02\x03\x04", 4) + EncodeRequest({"a", "GET", "", ""}).substr(4)},
      {"a length beyond the frame limit", EncodeRequest({"a", "GET", "", ""}).substr(0, 4) + "\xff\xff\xff\x7f"},
      {"a frame never finished", EncodeRequest({"a", "GET", "", "body"}).substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPipe client(name);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.bytes));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ReadMessage(), "");  // closed without an answer
    // The bound shows the pipe was closed by the server rather than the read stalling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A normal call after the hostile clients shows the server still accepts connections.
  EXPECT_EQ(CallActionSocket(name, {kDrivers, "POST", "", "[]"}, 5s).status, 200u);
}

TEST(ActionPipeWin, OneServerPerPipeAndNothingServedAfterStop) {
  std::string name = PipeName();
  TActionSocketServer first(name, Echo);
  ASSERT_TRUE(first.Start());
  TActionSocketServer second(name, [](const TActionRequest&) { return TActionAnswer{500, 0, "", "second"}; });
  // The name is already served, so the second server cannot start, and calls keep getting the
  // first server's 200 rather than the second's 500.
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(CallActionSocket(name, {kDrivers, "POST", "", "[]"}, 5s).status, 200u);
  first.Stop();
  // After Stop nothing answers on the name, so the client call throws.
  EXPECT_THROW(CallActionSocket(name, {kDrivers, "POST", "", "[]"}, 1s), std::runtime_error);
  // The name is free again.
  TActionSocketServer third(name, Echo);
  EXPECT_TRUE(third.Start());
}

TEST(ActionPipeWin, CallsRunOneAtATime) {
  std::string name = PipeName();
  std::atomic<int> inside{0}, most{0};
  TActionSocketServer server(name, [&](const TActionRequest& r) {
    // Records the highest number of handlers inside at once; the 100 ms sleep widens the window in
    // which overlapping calls would be seen.
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(100ms);
    --inside;
    return Echo(r);
  });
  ASSERT_TRUE(server.Start());
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] {
      try {
        if (CallActionSocket(name, {kDrivers, "POST", "", "[]"}, 10s).status == 200) ++answered;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 3);
  // All three clients were answered, yet no two handlers ran at the same time.
  EXPECT_EQ(most, 1);
}

TEST(ActionPipeWin, StopEndsACallThatWaitsForTheCloud) {
  std::string name = PipeName();
  std::atomic<bool> entered{false};
  TActionSocketServer server(name, [&](const TActionRequest&) {
    entered = true;
    // Stands in for a cloud request: it ends when the serving thread stops.
    std::stop_token stop = CurrentStopToken();
    // Up to 300 waits of 10 ms, about 3 s, unless a stop is requested first.
    for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    return TActionAnswer{stop.stop_requested() ? 503u : 200u, 0, "", ""};
  });
  ASSERT_TRUE(server.Start());
  std::thread client([&] {
    try {
      CallActionSocket(name, {kDrivers, "POST", "", "[]"}, 10s);
    } catch (const std::exception&) {
      // The pipe closes under the call.
    }
  });
  // Stop is timed only once the handler is inside its wait, so the measurement covers ending a
  // running call.
  ASSERT_TRUE(test::WaitUntil([&] { return entered.load(); }, 5s));
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  // Well under the roughly 3 s the handler would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  client.join();
}

TEST(ActionPipeWin, TheServiceServesItsNamedPipe) {
  // Pins the exact pipe name clients connect to on Windows.
  EXPECT_EQ(TCourioServiceActionServer::SocketPath(), "\\\\.\\pipe\\mORMot_CourioSvc");
}

}  // namespace
}  // namespace courio
