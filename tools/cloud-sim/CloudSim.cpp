// cloud-sim's plumbing: start and stop, the API routes behind recording,
// failure modes and Basic authentication, and its output lines.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "CloudSim.hpp"
#include "SimHttp.hpp"
#include "common/util/StrUtils.hpp"

namespace courio::sim {
namespace {

// The local port of socket `fd`, or -1 when it is no TCP socket.
int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

// httplib's stop() ends the accepting loop but leaves a client's kept-alive
// connection open until its idle time-out (and the stop waits for it). Like
// a server going down, the stand-in closes its clients' connections itself,
// so a stop or a refusal takes effect at once.
void ShutClientConnections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    long long fd = -1;
    if (!TryParseInt64(entry.path().filename().string(), fd) || LocalPort(static_cast<int>(fd)) != port) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Only connected sockets: the listener has no peer.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
}

bool IsInternalHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

TCloudSim::TCloudSim(TCloudSimOptions options) : options_(std::move(options)) {}

TCloudSim::~TCloudSim() { Stop(); }

int TCloudSim::Start() {
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
    if (!tls->is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Like a cloud's front server, keep a client's connection for many
  // requests (the library's default closes it after 5).
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(30);
  // An answer's headers and body go out in separate writes: as front servers
  // do, send each at once, or every answer on a kept connection would wait
  // for the client's delayed acknowledgement (40 ms).
  server_->set_tcp_nodelay(true);
  // Held answers ("hold" mode) each keep a thread: enough of them that the
  // control API is still served while the client side piles up requests.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  Routes();
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.bind);
    if (port <= 0) throw std::runtime_error("cannot bind " + options_.bind);
  } else if (!server_->bind_to_port(options_.bind, port)) {
    throw std::runtime_error("cannot bind " + options_.bind + ":" + std::to_string(port));
  }
  port_ = port;
  Listen();
  if (options_.autoProgressSeconds > 0) progressThread_ = std::thread([this] { AutoProgressLoop(); });
  if (options_.driverCycleSeconds > 0) driverThread_ = std::thread([this] { DriverCycleLoop(); });
  return port;
}

void TCloudSim::Listen() {
  serverThread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() only ends a server that already runs, so this returns
  // once it does (a matter of microseconds).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TCloudSim::RefuseFor(int ms) {
  // Let the control request that asked for this be answered first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard listen(listenMutex_);
    if (server_->is_running()) server_->stop();
    ShutClientConnections(port_);
    if (serverThread_.joinable()) serverThread_.join();
  }
  Say("refusing connections for " + std::to_string(ms) + " ms");
  {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
    if (stopping_) return;
  }
  {
    std::lock_guard listen(listenMutex_);
    // The port was ours a moment ago; SO_REUSEADDR lets it be taken again.
    for (int attempt = 0; attempt < 100 && !server_->bind_to_port(options_.bind, port_); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Listen();
  }
  {
    std::lock_guard lock(mutex_);
    refusing_ = false;
    if (failure_.mode == "refuse") failure_ = TFailure{};
  }
  Say("accepting connections again");
}

void TCloudSim::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard lock(refuseMutex_);
    if (refuseThread_.joinable()) refuseThread_.join();
  }
  {
    std::lock_guard listen(listenMutex_);
    if (server_) server_->stop();
    ShutClientConnections(port_);
    if (serverThread_.joinable()) serverThread_.join();
  }
  {
    // A refusal asked for while stopping started after the first join; no
    // request runs any more, so none can start another.
    std::lock_guard lock(refuseMutex_);
    if (refuseThread_.joinable()) refuseThread_.join();
  }
  if (progressThread_.joinable()) progressThread_.join();
  if (driverThread_.joinable()) driverThread_.join();
}

void TCloudSim::Say(const std::string& line) {
  if (!options_.out) return;
  std::lock_guard lock(outMutex_);
  std::fprintf(options_.out, "%s %s\n", FormatDateTime("hh:nn:ss", Now()).c_str(), line.c_str());
  std::fflush(options_.out);
}

void TCloudSim::Api(const char* method, const char* pattern, Handler handler) {
  auto wrapped = [this, handler](const Request& req, Response& res) {
    Record(req);
    if (ApplyFailure(req, res, false)) return;
    if (!Authorized(req)) {
      res.set_header("WWW-Authenticate", "Basic realm=\"Courio\"");
      ReplyError(res, 401, "authentication required");
      return;
    }
    // A failure "after": the request is carried out, its answer is replaced.
    const bool after = FailsAfterHandling(req);
    Response handled;
    Response& out = after ? handled : res;
    (this->*handler)(req, out);
    if (req.method == "POST" && out.status >= 200 && out.status < 300) {
      std::lock_guard lock(mutex_);
      ++acceptedPosts_[req.path + "\n" + req.body];
    }
    if (after && !ApplyFailure(req, res, true)) {  // the mode changed meanwhile
      res.status = handled.status;
      res.set_content(handled.body, "application/json");
    }
  };
  if (std::string_view(method) == "GET")
    server_->Get(pattern, wrapped);
  else
    server_->Post(pattern, wrapped);
}

void TCloudSim::Record(const Request& req) {
  TJson headers = TJson::object();
  for (const auto& [name, value] : req.headers) {
    if (IsInternalHeader(name)) continue;
    if (headers.contains(name))
      headers[name] = headers[name].get<std::string>() + ", " + value;
    else
      headers[name] = value;
  }
  size_t q = req.target.find('?');
  TJson entry = TJson::object();
  entry["method"] = req.method;
  entry["target"] = req.target;
  entry["path"] = req.target.substr(0, q);
  entry["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
  entry["version"] = req.version;
  entry["headers"] = std::move(headers);
  entry["body"] = req.body;
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
}

bool TCloudSim::Authorized(const Request& req) const {
  std::string header = req.get_header_value("Authorization");
  return header == "Basic " + Base64Encode(options_.user + ":" + options_.password);
}

void TCloudSim::Routes() {
  server_->set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ReplyError(res, 500, what);
  });
  Api("GET", R"(/api/client/json/)", &TCloudSim::Clients);
  Api("GET", R"(/api/client/json/(-?\d+))", &TCloudSim::Client);
  Api("GET", R"(/api/store/json/)", &TCloudSim::Stores);
  Api("POST", R"(/api/store/json/(-?\d+))", &TCloudSim::StoreSetExternalId);
  Api("GET", R"(/api/driver/json/)", &TCloudSim::Drivers);
  Api("POST", R"(/api/driver/json)", &TCloudSim::DriverAdd);
  Api("POST", R"(/api/driver/updatepassword/(-?\d+))", &TCloudSim::DriverUpdatePassword);
  Api("POST", R"(/api/storedrivers/json/)", &TCloudSim::StoreDriversAdd);
  Api("POST", R"(/api/driver/(clockin|leavestore|atstore))", &TCloudSim::DriverEvent);
  Api("POST", R"(/api/delivery/json)", &TCloudSim::OrderAdd);
  Api("GET", R"(/api/delivery/changes/(-?\d+))", &TCloudSim::DeliveryChanges);
  Api("POST", R"(/api/delivery/assignexternal/(-?\d+))", &TCloudSim::DeliveryAssign);
  Api("POST", R"(/api/delivery/updatestatus/(-?\d+))", &TCloudSim::DeliveryStatus);
  Api("GET", R"(/api/driver/changes/(-?\d+))", &TCloudSim::DriverChanges);
  Api("GET", R"(/api/deliverypayment/changes/(-?\d+))", &TCloudSim::PaymentChanges);

  ControlRoutes();

  // Anything else: recorded and answered 404 (after the same checks).
  Api("GET", R"(/.*)", &TCloudSim::NotFound);
  Api("POST", R"(/.*)", &TCloudSim::NotFound);
}

}  // namespace courio::sim
