#pragma once
// A running admin console for tests: a real TCourioHTTP listening on a free
// loopback port, over a local store in a temporary folder, with either the
// project's own templates (HTTP/ of the source tree) or small test templates
// that print the page data. Requests go over a plain socket exactly as
// written, so paths such as "../" reach the server unchanged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/util/StrUtils.hpp"
#include "console/implCourioHTTP.hpp"
#include "store/clsCourioData.hpp"
#include "support/StoreSupport.hpp"
#include "support/TestSupport.hpp"

namespace courio::test {

inline const std::string kTechUser = "tech";
inline const std::string kTechPassword = "s3cret:pass";

inline std::string AuthLine(const std::string& userPassword = kTechUser + ":" + kTechPassword) {
  return "Authorization: Basic " + Base64Encode(userPassword) + "\r\n";
}

struct THttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(LowerAscii(name));
    return it == headers.end() ? "" : it->second;
  }
};

// Sends `raw` (a whole request) and reads the answer until the server closes.
inline THttpAnswer SendRaw(int port, const std::string& raw) {
  THttpAnswer answer;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answer;  // status 0: nothing listens
  }
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(in.substr(9, 3));
  for (const auto& line : Split(in.substr(0, end), '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    answer.headers[LowerAscii(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  answer.body = in.substr(end + 4);
  return answer;
}

// A client connection that sends and receives exactly what it is told, when
// it is told: for slow, partial and pipelined requests.
class TRawClient {
 public:
  explicit TRawClient(int port, const std::string& address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TRawClient() {
    if (fd_ >= 0) close(fd_);
  }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return connected_; }
  // False when the server no longer takes bytes.
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until an answer's header and its Content-Length of body are in,
  // the server closes, or `wait` passes; returns everything read.
  std::string ReadAnswer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!AnswerComplete() && !closed_ && std::chrono::steady_clock::now() < until) ReadSome(until);
    std::string answer = TakeAnswer();
    return answer;
  }
  // True when the server closed the connection within `wait` (what it sent
  // before is kept for ReadAnswer).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < until) ReadSome(until);
    return closed_;
  }
  // The status of an answer text (0 when there is none).
  static int StatusOf(const std::string& answer) {
    return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  static std::string BodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

 private:
  void ReadSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    timeval tv{static_cast<time_t>(std::max<long long>(left.count(), 1) / 1000),
               static_cast<suseconds_t>(std::max<long long>(left.count(), 1) % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
  }
  // Length of the first whole answer in in_, or 0.
  size_t AnswerLength() const {
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = LowerAscii(in_.substr(0, end));
    size_t length = 0;
    size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    return in_.size() >= end + 4 + length ? end + 4 + length : 0;
  }
  bool AnswerComplete() const { return AnswerLength() > 0; }
  std::string TakeAnswer() {
    size_t n = AnswerLength();
    if (n == 0) n = in_.size();
    std::string answer = in_.substr(0, n);
    in_.erase(0, n);
    return answer;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// The test templates: each prints the keys of its page data.
inline void WriteDataTemplates(const std::string& root) {
  std::filesystem::create_directories(root + "views");
  WriteFile(root + "views/main.html", "[{{{Content}}}]");
  WriteFile(root + "views/settings.html",
            "Settings:{{#Settings}}{{.}} {{/Settings}}\n"
            "{{#Setting}}Setting:{{Setting}}\n{{/Setting}}"
            "{{#NewValue}}NewValue:id={{id}};note={{note}};empty=({{empty}})\n{{/NewValue}}"
            "{{#Row}}Row:{{ID}}|{{Name}}|{{Value}}\n{{/Row}}"
            "{{#Values}}Values:id={{id}}\n{{/Values}}"
            "{{#FormData}}FormData:{{Name}}={{Value}}\n{{/FormData}}");
  WriteFile(root + "views/databasequery.html",
            "Query:{{Query}}\n"
            "{{#Rows}}Row:{{ID}}\n{{/Rows}}"
            "{{#ResultData}}ResultData:{{{ResultData}}}{{/ResultData}}");
}

// A console over a fresh store; templates: the test ones or the project's.
class TRunningConsole {
 public:
  enum class TTemplates { PageData, Project };

  explicit TRunningConsole(TTemplates templates = TTemplates::PageData, bool initialise = true,
                           TConnectionLimits limits = {})
      : store_(std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"))) {
    std::string root = dir_.File("HTTP/");
    if (templates == TTemplates::Project) {
      std::filesystem::copy(std::string(COURIO_SOURCE_DIR) + "/HTTP", root, std::filesystem::copy_options::recursive);
    } else {
      WriteDataTemplates(root);
    }
    TConsoleConfig config;
    config.bind = "127.0.0.1";
    config.port = 0;
    config.credential = Base64Encode(kTechUser + ":" + kTechPassword);
    config.builtInCredential = false;
    config.limits = limits;
    console_ = std::make_unique<TCourioHTTP>(root, config);
    if (initialise) console_->Initialise(store_);
    console_->Start();
  }
  ~TRunningConsole() {
    if (console_) console_->Stop();
  }

  THttpAnswer Get(const std::string& url, const std::string& extraHeaders = AuthLine()) const {
    return SendRaw(Port(), "GET " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extraHeaders +
                               "Connection: close\r\n\r\n");
  }
  THttpAnswer Post(const std::string& url, const std::string& body, const std::string& extraHeaders = AuthLine()) const {
    return SendRaw(Port(), "POST " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extraHeaders +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  int Port() const { return console_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Root() const { return dir_.File("HTTP/"); }
  TCourioDataStore& Store() { return *store_; }
  TCourioHTTP& Console() { return *console_; }
  // The stored Value text of a settings row ("" when there is none).
  std::string StoredValue(const std::string& name) {
    TJson rows;
    TryParseJson(store_->GetDatabase().ExecuteJSON("SELECT Value FROM Settings WHERE Name = " + QuotedStr(name)), rows);
    return rows.is_array() ? JsonAsText(JsonGet(rows[0], "Value")) : "";
  }

 private:
  TempDir dir_;
  std::shared_ptr<TCourioDataStore> store_;
  std::unique_ptr<TCourioHTTP> console_;
};

}  // namespace courio::test
