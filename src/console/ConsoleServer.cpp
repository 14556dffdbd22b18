#include "console/ConsoleServer.hpp"

#include <algorithm>

#include "common/util/StrUtils.hpp"
#include "console/ConsoleConfig.hpp"
#include "console/ConsolePlatform.hpp"

namespace courio {
namespace {

using Clock = std::chrono::steady_clock;

// Chunk lines and their line ends on top of the body itself.
constexpr size_t kFramingAllowance = 64 * 1024;

// The socket of one request, read first from what the gate has already
// received. Reads and writes wait at most until their deadline and end at
// once when the gate shuts down; the body may be no longer than its budget.
class TGateStream final : public httplib::Stream {
 public:
  TGateStream(TConnection& connection, const TConnectionLimits& limits, TSocketHandle stopFd)
      : connection_(connection),
        limits_(limits),
        stopFd_(stopFd),
        buffer_(std::move(connection.buffer)),
        readDeadline_(Clock::now() + limits.header) {}

  // The header has been read: the body's deadline and budget start.
  void StartBody() {
    readDeadline_ = Clock::now() + limits_.body;
    bodyBudget_ = limits_.maxBodyBytes + kFramingAllowance;
    inBody_ = true;
  }
  bool TimedOut() const { return timedOut_; }
  bool OverBudget() const { return overBudget_; }
  // What was received beyond this request.
  std::string Leftover() { return buffer_.substr(position_); }

  bool is_readable() const override { return position_ < buffer_.size() || Wait(false, readDeadline_); }
  bool is_writable() const override { return Wait(true, Clock::now()); }

  ssize_t read(char* ptr, size_t size) override {
    if (position_ == buffer_.size()) {
      buffer_.clear();
      position_ = 0;
      if (!Fill()) return -1;
    }
    size_t n = std::min(size, buffer_.size() - position_);
    std::copy_n(buffer_.data() + position_, n, ptr);
    position_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (writeDeadline_ == Clock::time_point::max()) writeDeadline_ = Clock::now() + limits_.write;
    while (true) {
      long n = SendSome(connection_.fd, ptr, size);
      if (n >= 0) return n;
      if (n == kSocketError || !Wait(true, writeDeadline_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.info.remoteAddress;
    port = connection_.info.remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.info.localAddress;
    port = connection_.info.localPort;
  }
  socket_t socket() const override { return static_cast<socket_t>(connection_.fd); }

 private:
  // Receives more bytes into the empty buffer; false on end, error,
  // time-out, shutdown or a body over its budget.
  bool Fill() {
    while (true) {
      if (!Wait(false, readDeadline_)) return false;
      char buf[16 * 1024];
      long n = ReceiveSome(connection_.fd, buf, sizeof buf);
      if (n == 0 || n == kSocketError) return false;
      if (n == kWouldBlock) continue;
      if (inBody_) {
        if (static_cast<size_t>(n) > bodyBudget_) {
          overBudget_ = true;
          return false;
        }
        bodyBudget_ -= static_cast<size_t>(n);
      }
      buffer_.assign(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // Waits until the socket is ready for `events`, the deadline passes or the
  // gate shuts down.
  bool Wait(bool forWriting, Clock::time_point deadline) const {
    while (true) {
      std::vector<TSocketWait> waits = {{connection_.fd, forWriting}, {stopFd_}};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (!WaitSockets(waits, std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(60000))) ||
          waits[1].ready)
        return false;
      if (waits[0].ready) return true;
      if (Clock::now() >= deadline) {
        if (!forWriting) timedOut_ = true;
        return false;
      }
    }
  }

  TConnection& connection_;
  const TConnectionLimits& limits_;
  TSocketHandle stopFd_;
  std::string buffer_;
  size_t position_ = 0;
  bool inBody_ = false;
  size_t bodyBudget_ = 0;
  bool overBudget_ = false;
  mutable bool timedOut_ = false;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_ = Clock::time_point::max();
};

// The request being handled on this thread.
struct TRequestContext {
  TConnection* connection = nullptr;
  TGateStream* stream = nullptr;
  size_t bodyLimit = 0;
  bool checked = false;  // its header was read and checked
  bool refused = false;
  httplib::Response refusal;
  bool close = false;  // close the connection after the answer
};
thread_local TRequestContext* tCurrent = nullptr;

// Hands the accepted sockets to the gate, on the accepting thread.
class TGateQueue final : public httplib::TaskQueue {
 public:
  explicit TGateQueue(TConnectionGate& gate) : gate_(gate) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { gate_.Shutdown(); }

 private:
  TConnectionGate& gate_;
};

void Refuse(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=UTF-8");
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COURIO_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(COURIO_THREAD_SANITIZER)
// cpp-httplib is the system's build, without ThreadSanitizer: the guard of a
// function-local static it initialises on one request thread is read by the
// next without an acquire ThreadSanitizer can see, and the library's memcmp on
// that static is then reported as a race. Calls the library makes are not
// checked (its own code never is); ours still are.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

TConsoleServer::TConsoleServer(TConnectionLimits limits) : limits_(limits) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    gate_ = std::make_unique<TConnectionGate>(limits_, [this](TConnection& c) { return Serve(c); });
    return new TGateQueue(*gate_);
  };
  set_pre_routing_handler([](const httplib::Request&, httplib::Response& response) {
    if (!tCurrent || !tCurrent->refused) return HandlerResponse::Unhandled;
    response.status = tCurrent->refusal.status;
    response.headers = tCurrent->refusal.headers;
    response.body = tCurrent->refusal.body;
    return HandlerResponse::Handled;
  });
}

TConsoleServer::~TConsoleServer() {
  if (gate_) gate_->Shutdown();
}

int TConsoleServer::Bind(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) LengthenListenQueue(static_cast<TSocketHandle>(svr_sock_.load()));
  return bound;
}

bool TConsoleServer::process_and_close_socket(socket_t sock) {
  auto handle = static_cast<TSocketHandle>(sock);
  MakeNonBlocking(handle);
  gate_->Admit(handle, ConnectionInfoOf(handle));
  return true;
}

TAfterRequest TConsoleServer::Serve(TConnection& connection) {
  TGateStream stream(connection, limits_, gate_->StopFd());
  TRequestContext context;
  context.connection = &connection;
  context.stream = &stream;
  context.bodyLimit = limits_.maxBodyBytes;
  tCurrent = &context;
  bool closedByClient = false;
  bool written = false;
  try {
    written = process_request(stream, false, closedByClient, [this](httplib::Request& request) { Check(request); });
  } catch (...) {
    written = false;
  }
  tCurrent = nullptr;
  if (!written || stream.TimedOut()) return TAfterRequest::Close;
  // A request that was not understood, or whose body was left unread: the
  // client may still be sending, and must see the answer.
  if (!context.checked || context.close || stream.OverBudget()) return TAfterRequest::DrainAndClose;
  if (closedByClient) return TAfterRequest::Close;
  connection.buffer = stream.Leftover();
  return TAfterRequest::Keep;
}

void TConsoleServer::Check(httplib::Request& request) {
  TRequestContext& context = *tCurrent;
  context.checked = true;
  context.stream->StartBody();

  // How long the body is: a length or chunks, never both, never guessed.
  size_t codings = request.get_header_value_count("Transfer-Encoding");
  size_t lengths = request.get_header_value_count("Content-Length");
  bool chunked = codings > 0;
  long long length = 0;
  bool hasBody = chunked;
  if (codings > 1 || (chunked && !SameText(Trim(request.get_header_value("Transfer-Encoding")), "chunked"))) {
    Refuse(context.refusal, 501, "Only the chunked transfer coding is understood");
    context.refused = true;
  } else if (chunked && lengths > 0) {
    Refuse(context.refusal, 400, "A request has a length or chunks, not both");
    context.refused = true;
  } else if (lengths > 1 || (lengths == 1 && (!TryParseInt64(request.get_header_value("Content-Length"), length) ||
                                              length < 0))) {
    Refuse(context.refusal, 400, "The request's length is not one number");
    context.refused = true;
    hasBody = true;
  } else if (lengths == 0 && !chunked) {
    // No length and no chunks: no body (the library would read until the
    // client closes).
    request.set_header("Content-Length", "0");
  }
  hasBody = hasBody || length > 0;

  if (!context.refused && admission_ && !admission_(request, context.connection->info, context.refusal))
    context.refused = true;
  if (!context.refused && static_cast<unsigned long long>(length) > limits_.maxBodyBytes) {
    Refuse(context.refusal, 413, "The request's body is larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
    context.refused = true;
  }
  if (!context.refused && hasBody && request.is_multipart_form_data()) {
    Refuse(context.refusal, 415, "Forms are sent as application/x-www-form-urlencoded");
    context.refused = true;
  }

  const std::string& m = request.method;
  bool bodyIsRead = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
  // A body that will not be read would be taken for the next request.
  if (hasBody && (context.refused || !bodyIsRead)) context.close = true;
  if (context.refused) {
    // No "100 Continue": the client need not send the body at all.
    request.headers.erase("Expect");
  }
  if (context.close) {
    request.headers.erase("Connection");
    request.set_header("Connection", "close");
  }
}

bool TConsoleServer::ReadBody(const httplib::ContentReader& read, std::string& body, httplib::Response& response) {
  TRequestContext* context = tCurrent;
  const size_t limit = context ? context->bodyLimit : 1024 * 1024;
  bool tooLarge = false;
  bool ok = read([&](const char* data, size_t size) {
    if (body.size() + size > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (ok) return true;
  bool slow = context && context->stream->TimedOut();
  tooLarge = tooLarge || (context && context->stream->OverBudget());
  if (context) context->close = true;
  if (tooLarge) {
    Refuse(response, 413, "The request's body is larger than " + std::to_string(limit) + " bytes");
  } else if (slow) {
    Refuse(response, 408, "The request's body came too slowly");
  } else {
    Refuse(response, 400, "The request's body was cut off or malformed");
  }
  response.set_header("Connection", "close");
  return false;
}

const TConnectionInfo* TConsoleServer::CurrentConnection() {
  return tCurrent ? &tCurrent->connection->info : nullptr;
}

}  // namespace courio
