#include "console/implCourioHTTP.hpp"

#include <cxxabi.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "common/log/LogFacility.hpp"
#include "common/status/StatusBoard.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/util/ListenSocket.hpp"
#include "common/util/StrUtils.hpp"
#include "console/ConsoleBuiltIns.hpp"
#include "console/ConsolePlatform.hpp"
#include "console/ConsoleServer.hpp"
#include "console/URLTools.hpp"
#include "console/ViewRenderer.hpp"

namespace courio {
namespace {

const char* const kRealm = "Basic realm=\"TarnWebClient Service\"";
const char* const kAssetsPrefix = "/admin/assets/";

// The second path segment that selects a page, and the page. A new page is
// one more line here.
struct TPageRoute {
  const char* segment;
  std::string (TCourioHTTP::*handler)(const TConsoleRequest&);
};
const TPageRoute kPages[] = {
    {"database", &TCourioHTTP::Handle_DatabaseQuery},
    {"settings", &TCourioHTTP::Handle_Settings},
    {"status", &TCourioHTTP::Handle_Status},
};

// Headers sent with every answer: nothing of the console may be framed or
// load anything from elsewhere, and no answer is sniffed into another type.
const std::pair<const char*, const char*> kSafetyHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; form-action 'self'"},
};

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// "host[:port]" of an absolute URL or origin, lower case, without the
// scheme's default port; "" when the text names no site ("null", garbage).
std::string SiteOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string name = LowerAscii(url.substr(0, scheme));
  std::string_view rest = url.substr(scheme + 3);
  std::string site = LowerAscii(rest.substr(0, rest.find_first_of("/?#")));
  if (site.empty()) return "";
  std::string defaultPort = name == "https" ? ":443" : (name == "http" ? ":80" : "");
  if (!defaultPort.empty() && site.size() > defaultPort.size() &&
      site.compare(site.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    site.resize(site.size() - defaultPort.size());
  return site;
}

// True when the request comes from a page of another site.
bool CrossSite(const THeaderTools& headers) {
  std::string host = LowerAscii(Trim(headers.Header("Host")));
  if (host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) host.resize(host.size() - 3);
  bool hasOrigin = false;
  for (const auto& [name, value] : headers.Headers)
    if (SameText(name, "Origin")) hasOrigin = true;
  std::string from;
  if (hasOrigin) {
    from = SiteOf(headers.Header("Origin"));
  } else {
    std::string referer = headers.Header("Referer");
    if (referer.empty()) return false;  // a script or tool, not a page
    from = SiteOf(referer);
  }
  return from.empty() || host.empty() || from != host;
}

std::string ClassName(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  size_t colon = text.rfind("::");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

std::string ErrorPage(int status, const std::string& title, const std::string& message) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::to_string(status) + " " + title +
         "</title></head><body style=\"font-family:sans-serif;margin:2em\"><h1>" + std::to_string(status) + " " +
         title + "</h1><p>" + HtmlEscape(message) +
         "</p><p><a href=\"/admin\">Back to the console</a></p></body></html>";
}

std::string ContentTypeOf(const std::string& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".css", "text/css"},        {".js", "text/javascript"}, {".html", "text/html; charset=UTF-8"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},    {".txt", "text/plain; charset=UTF-8"},
      {".json", "application/json"},
  };
  std::string ext = LowerAscii(std::filesystem::path(file).extension().string());
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

// The headers as one "Name: value" line each.
std::string HeaderText(const httplib::Headers& headers) {
  std::string text;
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text;
}

// Puts a console answer into the library's.
void Answer(TConsoleResponse& response, httplib::Response& res) {
  res.status = response.status;
  for (const auto& [name, value] : kSafetyHeaders) res.set_header(name, value);
  for (const auto& [name, value] : response.headers) res.set_header(name, value);
  if (response.contentType.empty()) {
    res.body = std::move(response.body);
  } else {
    res.set_content(std::move(response.body), response.contentType.c_str());
  }
}

// The loopback connection a request handed in directly is taken to come on.
const TConnectionInfo& LoopbackConnection() {
  static const TConnectionInfo kLoopback{"127.0.0.1", "127.0.0.1", 0, 0, true};
  return kLoopback;
}

const char* const kKnownMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

}  // namespace

TCourioHTTP::TCourioHTTP() : rootFolder_(HomeFolder() + "HTTP/") {
  TConsoleConfig config;
  try {
    config = ConsoleConfig();
  } catch (const std::exception& e) {
    Log(TLogLevel::Error, "[TCourioHTTP.Create] The admin console is off: %", {e.what()});
    return;
  }
  Listen(config);
}

TCourioHTTP::TCourioHTTP(std::string rootFolder, const TConsoleConfig& config) : rootFolder_(std::move(rootFolder)) {
  if (!rootFolder_.empty() && rootFolder_.back() != '/') rootFolder_ += '/';
  Listen(config);
}

TCourioHTTP::~TCourioHTTP() { Stop(); }

void TCourioHTTP::Listen(const TConsoleConfig& config) {
  credential_ = config.credential;
  builtInCredential_ = config.builtInCredential;
  hosts_ = TServedHosts(config.bind, config.hostNames);
  if (config.builtInCredential)
    Log(TLogLevel::Warning,
        "[TCourioHTTP.Create] No console credential is configured: the admin console listens on % only and accepts "
        "its built-in credential there%. COURIO_ADMIN_AUTH, COURIO_ADMIN_AUTH_FILE or the systemd credential % "
        "(user:password) opens it to the network",
        {config.bind, config.refusedBind.empty() ? "" : " (not on " + config.refusedBind + ")", kAdminCredentialName});

  TConnectionLimits limits = config.limits;
  // Well inside the descriptors the process may open, which the rest of the
  // service needs too.
  if (size_t files = DescriptorLimit(); files != SIZE_MAX)
    limits.maxConnections = std::clamp<size_t>(files / 4, 16, limits.maxConnections);
  server_ = std::make_unique<TConsoleServer>(limits);
  auto running = std::make_shared<std::promise<void>>();
  auto runningFuture = running->get_future();
  // listen_after_bind asks for its task queue (once) when it counts as
  // running; from then on a Stop reaches it. The queue (the connection gate)
  // is made before the owner goes on.
  auto makeQueue = server_->new_task_queue;
  server_->new_task_queue = [running, makeQueue] {
    httplib::TaskQueue* queue = makeQueue();
    running->set_value();
    return queue;
  };
  // Address reuse only: the library's default (SO_REUSEPORT) would let a
  // second service bind the same port without an error and share its
  // connections.
  server_->set_socket_options([](auto sock) { ReserveListenAddress(static_cast<intptr_t>(sock)); });
  // Stop joins the accept loop: where closing the listening socket does not
  // wake a blocked accept, the loop looks up now and then.
  server_->set_idle_interval(0, AcceptWaitMicroseconds());
  // Headers and body go out in separate writes: without this each answer on
  // a kept-alive connection waits for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(limits.maxBodyBytes);
  server_->SetAdmission([this](const httplib::Request& req, const TConnectionInfo& connection, httplib::Response& res) {
    TConsoleRequest head{req.target, req.method, HeaderText(req.headers), ""};
    TConsoleResponse refusal;
    if (Admit(head, connection, refusal)) return true;
    Answer(refusal, res);
    return false;
  });

  auto serve = [this](const httplib::Request& req, httplib::Response& res, std::string body) {
    TConsoleRequest request{req.target, req.method, HeaderText(req.headers), std::move(body)};
    TConsoleResponse response;
    try {
      HandleRequest(request, response, TConsoleServer::CurrentConnection());
    } catch (const ETemplateError& e) {
      // Not the request's fault: the page cannot be shown at all.
      Log(TLogLevel::Error, "[TCourioHTTP.RenderView] %", {e.what()});
      response = TConsoleResponse{};
      response.status = 500;
      response.contentType = "text/html; charset=UTF-8";
      response.body = ErrorPage(500, "Internal Server Error", e.what());
    } catch (const std::exception& e) {
      Log(TLogLevel::Exception, "[TCourioHTTP.HandleRequest] Error : %", {e.what()});
      response = TConsoleResponse{};
      response.status = 400;
      response.contentType = "text/html; charset=UTF-8";
      response.body = ErrorPage(400, "Bad Request", ClassName(e) + ": " + e.what());
    }
    if (!response.file.empty()) {
      std::error_code ec;
      std::ifstream in(response.file, std::ios::binary);
      std::optional<std::string_view> builtIn;
      if (!std::filesystem::is_regular_file(response.file, ec) || !in) {
        if (!response.builtInFile.empty()) builtIn = BuiltInConsoleFile(response.builtInFile);
      }
      if (builtIn) {
        response.body.assign(builtIn->begin(), builtIn->end());
        response.contentType = ContentTypeOf(response.builtInFile);
      } else if (!std::filesystem::is_regular_file(response.file, ec) || !in) {
        response.status = 404;
        response.contentType = "text/html; charset=UTF-8";
        response.body = ErrorPage(404, "Not Found", "There is no such file.");
      } else {
        response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        response.contentType = ContentTypeOf(response.file);
      }
    }
    Answer(response, res);
  };
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, ""); };
  auto withBody = [serve](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    if (!TConsoleServer::ReadBody(read, body, res)) return;  // refused: no page runs
    serve(req, res, std::move(body));
  };
  server_->Get(".*", plain);
  server_->Options(".*", plain);
  server_->Delete(".*", withBody);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);

  errno = 0;
  port_ = server_->Bind(config.bind, config.port);
  if (port_ <= 0) {
    int error = errno;
    port_ = 0;
    Log(TLogLevel::Error,
        "[TCourioHTTP.Create] The admin console cannot listen on %:%: %. The service runs on without it; "
        "--http-port or COURIO_HTTP_PORT chooses another port",
        {config.bind, config.port, error ? std::strerror(error) : "the address is in use or not available"});
    server_.reset();
    return;
  }
  acceptThread_ = std::thread([this] { server_->listen_after_bind(); });
  runningFuture.wait();
  listening_ = true;
  Log(TLogLevel::Info, "[TCourioHTTP.Create] Admin console listening on http://%:%/admin", {config.bind, port_});
}

void TCourioHTTP::Initialise(ICourioDataStorePtr dataStore) {
  IStatusBoardPtr board = FindStatusBoard();
  std::lock_guard lock(storeMutex_);
  dataStore_ = std::move(dataStore);
  statements_.reset();
  if (board) board_ = std::move(board);
}

void TCourioHTTP::Start() {}

void TCourioHTTP::Stop() {
  stopping_ = true;  // a running statement ends at its next progress check
  if (server_) server_->stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  listening_ = false;
}

size_t TCourioHTTP::OpenConnections() const { return server_ ? server_->OpenConnections() : 0; }

ICourioDataStorePtr TCourioHTTP::Store() const {
  std::lock_guard lock(storeMutex_);
  if (!dataStore_) throw std::runtime_error("The local store is not open yet");
  return dataStore_;
}

TConsoleStatements& TCourioHTTP::Statements() {
  std::lock_guard lock(storeMutex_);
  if (!dataStore_) throw std::runtime_error("The local store is not open yet");
  if (!statements_)
    statements_ = std::make_unique<TConsoleStatements>(dataStore_->GetDatabase(), stopping_, kStatementTimeLimit);
  return *statements_;
}

bool TCourioHTTP::IsAuthorised(const std::string& headers) const {
  THeaderTools tools;
  tools.Parse(headers);
  std::string value = tools.Header("Authorization");
  // The scheme word in any letter case, then the credential exactly.
  if (value.size() < 6 || !SameText(value.substr(0, 5), "Basic") || (value[5] != ' ' && value[5] != '\t'))
    return false;
  return SameSecret(Trim(std::string_view(value).substr(6)), credential_);
}

bool TCourioHTTP::Admit(const TConsoleRequest& request, const TConnectionInfo& connection,
                        TConsoleResponse& refusal) const {
  auto refuse = [&](int status, const std::string& text) {
    refusal = TConsoleResponse{};
    refusal.status = status;
    refusal.contentType = "text/plain; charset=UTF-8";
    refusal.body = text + "\n";
    return false;
  };
  bool known = false;
  for (const char* method : kKnownMethods) known = known || request.method == method;
  if (!known) return refuse(405, "The console does not answer this method");
  THeaderTools headers;
  headers.Parse(request.headers);
  // DNS rebinding: a page of another site reaching this address under its
  // own name still names that site here.
  if (!hosts_.Serves(headers.Header("Host"), connection.localAddress))
    return refuse(421, "The console does not answer to this host name");
  TURLTools url;
  url.Parse(request.url);
  // A probe of a load balancer or a monitor: no credential, no detail.
  if (url.Segments.size() == 1 && url.Segments[0] == "healthz" && (request.method == "GET" || request.method == "HEAD"))
    return true;
  // The built-in credential is published: it is worth something only on
  // this machine.
  if (!IsAuthorised(request.headers) || (builtInCredential_ && !connection.loopback)) {
    refusal = TConsoleResponse{};
    refusal.status = 401;
    refusal.body = "Not allowed";
    refusal.headers.emplace_back("WWW-Authenticate", kRealm);
    return false;
  }
  if (request.method != "GET" && request.method != "HEAD" && CrossSite(headers)) {
    refusal = TConsoleResponse{};
    refusal.status = 403;
    refusal.contentType = "text/html; charset=UTF-8";
    refusal.body = ErrorPage(403, "Forbidden", "A page of another site may not change anything here.");
    return false;
  }
  return true;
}

int TCourioHTTP::HandleRequest(const TConsoleRequest& request, TConsoleResponse& response,
                               const TConnectionInfo* connection) {
  if (!Admit(request, connection ? *connection : LoopbackConnection(), response)) return response.status;
  TJson data = {{"Content", ""}};
  TURLTools url;
  url.Parse(request.url);
  if (url.Segments.size() == 1 && url.Segments[0] == "healthz" &&
      (SameText(request.method, "GET") || SameText(request.method, "HEAD"))) {
    Handle_Health(response);
    return response.status;
  }
  if (url.Segments.size() == 1 && url.Segments[0] == "metrics") {
    Handle_Metrics(response);
    return response.status;
  }
  if (url.Segments.size() >= 2) {
    const std::string& section = url.Segments[1];
    if (SameText(section, "assets")) {
      std::string path = URLDecode(ReplaceAll(request.url, kAssetsPrefix, ""));
      response.status = 200;
      // A path that leaves the assets folder is answered like a missing file.
      bool leaves = path.find('\0') != std::string::npos;
      for (const auto& piece : Split(path, '/'))
        if (piece == "..") leaves = true;
      response.file = leaves ? rootFolder_ + "Files/.missing/" : rootFolder_ + "Files/" + path;
      if (!leaves) response.builtInFile = "Files/" + path;
      return response.status;
    }
    for (const auto& page : kPages)
      if (SameText(section, page.segment)) data["Content"] = (this->*page.handler)(request);
  }
  response.status = 200;
  response.contentType = "text/html; charset=UTF-8";
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = RenderView("main.html", data);
  return response.status;
}

std::string TCourioHTTP::RenderView(const std::string& name, const TJson& data) const {
  const std::string file = rootFolder_ + "views/" + name;
  if (std::optional<std::string> text = ReadTemplateFile(file)) return RenderTemplate(*text, data, file);
  std::optional<std::string_view> builtIn = BuiltInConsoleFile("views/" + name);
  if (!builtIn) throw ETemplateError("Template " + name + " is neither in " + rootFolder_ + "views/ nor built in");
  return RenderTemplate(TemplateText(*builtIn), data, name + " (built in)");
}

}  // namespace courio
