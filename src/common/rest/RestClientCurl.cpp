#include "common/status/StatusBoard.hpp"
#include "common/rest/RestClientCurl.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "common/rest/URLPath.hpp"
#include "common/util/StopToken.hpp"
#include "common/util/StrUtils.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/di/intfDI.hpp"
#include "common/log/intfLogManager.hpp"

namespace courio {

struct TRestClientCurl::TOutcome {
  bool complete = false;  // a whole response was read
  int status = 0;         // from the last status line seen, even when incomplete
  std::string reason;
  std::string retryAfter;  // raw header value of the last response
  std::string entity;
  std::string failure;     // why the exchange did not complete
  size_t cap = 0;
  bool overflow = false;
  bool stopped = false;    // abandoned because the calling thread is stopping
};

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// $COURIO_TLS_CA_FILE: a PEM file of the certificates to trust instead of
// the system's (a cloud, or a proxy in front of it, with a private CA).
std::string EnvCaFile() {
  const char* v = std::getenv("COURIO_TLS_CA_FILE");
  return v ? std::string(v) : std::string();
}

bool EnvInsecureTls() {
  const char* v = std::getenv("COURIO_TLS_INSECURE");
  return v && std::string_view(v) == "1";
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<TRestClientCurl::TOutcome*>(user);
  size_t len = size * count;
  if (out->entity.size() + len > out->cap) {
    out->overflow = true;
    return len == 0 ? 1 : 0;  // any count other than len aborts the transfer
  }
  out->entity.append(data, len);
  return len;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<TRestClientCurl::TOutcome*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (StartsWithText(line, "HTTP/")) {
    // A new response begins (an interim 1xx answer may come first).
    out->status = 0;
    out->reason.clear();
    out->retryAfter.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      long long code = 0;
      if (TryParseInt64(rest.substr(0, sp2), code) && code >= 0 && code < 1000) out->status = static_cast<int>(code);
      if (sp2 != std::string_view::npos) out->reason = std::string(rest.substr(sp2 + 1));
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameText(Trim(line.substr(0, colon)), "Retry-After"))
      out->retryAfter = Trim(line.substr(colon + 1));
  }
  return len;
}

// libcurl with CURLOPT_NOSIGNAL (needed in threads) leaves SIGPIPE alone; a
// write to a connection the server dropped must not end the process. The
// signal is blocked for this thread during the exchange and a SIGPIPE raised
// meanwhile is taken back before the mask is restored.
class TSigPipeGuard {
 public:
  TSigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~TSigPipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

// The libcurl handles of one client, kept for its life. The multi handle
// holds the pool of kept-alive connections and the easy handle the TLS
// session cache, so a worker that keeps its client sends its requests over
// one connection instead of paying a TCP and a TLS handshake every time. A
// transfer that fails or is abandoned closes its connection (libcurl never
// pools a connection it could not finish with).
class TRestClientCurl::THandles {
 public:
  THandles() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~THandles() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);  // closes the pooled connections
  }
  THandles(const THandles&) = delete;
  THandles& operator=(const THandles&) = delete;

  bool Ok() const { return multi_ && easy_; }
  CURLM* Multi() const { return multi_; }
  // The easy handle with every option back at its default; the connection
  // pool and the TLS sessions stay.
  CURL* Easy() const {
    curl_easy_reset(easy_);
    return easy_;
  }

 private:
  CURLM* multi_;
  CURL* easy_;
};

namespace {

std::atomic<bool> gReuseConnections{true};

// A request body handed to libcurl piece by piece. libcurl asks to rewind it
// only to send the request again on a fresh connection after a kept-alive
// one died under it. Once any of the body has gone out the server may hold the
// whole request and have acted on it, so the rewind is refused: the request
// fails as one that may have been delivered, and is never sent twice.
struct TBodySource {
  const std::string* body = nullptr;
  size_t offset = 0;
  bool refusedResend = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<TBodySource*>(user);
  size_t n = std::min(size * count, src->body->size() - src->offset);
  std::memcpy(buffer, src->body->data() + src->offset, n);
  src->offset += n;
  return n;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<TBodySource*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (src->offset > 0) {
    src->refusedResend = true;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// Runs the transfer on a multi handle so that a stop request of the calling
// thread wakes the wait and abandons the transfer at once, whatever the
// network does (a server that accepts and never answers would otherwise hold
// the thread for the whole time-out).
CURLcode Transfer(CURLM* m, CURL* easy, TRestClientCurl::TOutcome& out) {
  if (curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    std::stop_token stop = CurrentStopToken();
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        break;
      }
      if (stop.stop_requested()) {
        out.stopped = true;
        break;
      }
      // Network activity, curl's own timers and a wake-up (also one sent
      // before the call) end the wait at once; the second is only an upper bound.
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, easy);
  return result;
}

int ParseRetryAfter(const std::string& value) {
  if (value.empty()) return -1;
  long long seconds = 0;
  if (TryParseInt64(value, seconds)) {
    if (seconds < 0) return -1;
    return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return -1;
  long long delta = static_cast<long long>(when) - static_cast<long long>(std::time(nullptr));
  if (delta < 0) return 0;
  return delta > INT_MAX ? INT_MAX : static_cast<int>(delta);
}

}  // namespace

TRestClientCurl::TRestClientCurl() : caFile_(EnvCaFile()), allowInsecureTls_(EnvInsecureTls()) { GlobalInit(); }

TRestClientCurl::~TRestClientCurl() = default;

int TRestClientCurl::AddHeader(const std::string& line) {
  headers_.push_back(line);
  return static_cast<int>(headers_.size()) - 1;
}

std::string TRestClientCurl::BuildURL(const std::string& resource, const std::vector<std::string>& params,
                                      uint8_t paramKind) const {
  TURLPath url;
  url.SetBase(baseURL_);
  url.AddSegment(resource);
  if (paramKind == 0)
    url.AddSegments(params);
  else if (paramKind == 1)
    url.AddParams(params);
  return url.GetURL();
}

std::string TRestClientCurl::PrepareRequest(const char* method, const std::string& resource,
                                            const std::vector<std::string>& params, uint8_t paramKind) {
  lastStatus_ = 0;
  lastReason_.clear();
  lastRetryAfter_ = -1;
  lastRequestSent_ = false;
  bool https = StartsWithText(baseURL_, "https");
  if (https) ManagerLog(std::string("[TRestClientSynapse.") + method + "] Using SSL");
  if (https && allowInsecureTls_)
    ManagerLog(std::string("[TRestClientSynapse.") + method + "] TLS certificate verification is OFF");
  std::string url = BuildURL(resource, params, paramKind);
  ManagerLogFmt(std::string("[TRestClientSynapse.") + method + "] Connecting to : %s", {url});
  return url;
}

void TRestClientCurl::ReportCloud(bool reachable, const std::string& error) {
  if (IStatusBoardPtr board = FindStatusBoard()) board->PeerAnswered("cloud", reachable, reachable ? "" : error);
}

void TRestClientCurl::Perform(const std::string& url, const std::string* body, TOutcome& out) {
  out.cap = maxResponseBytes_;
  // The client's kept handles, or (connection reuse off) handles of this
  // request alone.
  std::unique_ptr<THandles> ownHandles;
  THandles* handles;
  if (gReuseConnections.load(std::memory_order_relaxed)) {
    if (!handles_) handles_ = std::make_unique<THandles>();
    handles = handles_.get();
  } else {
    ownHandles = std::make_unique<THandles>();
    handles = ownHandles.get();
  }
  if (!handles->Ok()) {
    out.failure = "Could not create an HTTP client";
    return;
  }
  CURL* h = handles->Easy();

  std::vector<std::string> lines = headers_;
  auto add = [&](std::string line) { lines.push_back(std::move(line)); };
  if (body) {
    // libcurl would add a form content type and Expect on its own; the body
    // goes out exactly as given, typed only as configured.
    if (!contentType_.empty() && !body->empty())
      add("Content-Type: " + contentType_);
    else
      add("Content-Type:");
    if (body->empty()) add("Content-Length:");
    add("Expect:");
  }
  if (!user_.empty()) add("Authorization: Basic " + Base64Encode(user_ + ":" + password_));

  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      out.failure = "Out of memory building the request headers";
      return;
    }
    list = next;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, &curl_slist_free_all);

  char errors[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "CourioSvc/" COURIO_VERSION);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ > 0 ? timeout_ : kDefaultTimeoutMs));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxResponseBytes_));
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (allowInsecureTls_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  TBodySource source;
  if (body) {
    source.body = body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc;
  {
    TSigPipeGuard guard;
    rc = Transfer(handles->Multi(), h, out);
  }
  // Bytes of request headers written to the connection: none means the
  // server cannot have seen the request.
  long sentBytes = 0;
  lastRequestSent_ = curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sentBytes) != CURLE_OK || sentBytes > 0;
  if (out.stopped) {
    out.entity.clear();
    out.failure = "The request was abandoned: the service is stopping";
    return;
  }
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.complete = true;
    out.status = static_cast<int>(code);
    lastStatus_ = out.status;
    lastReason_ = out.reason;
    lastRetryAfter_ = ParseRetryAfter(out.retryAfter);
    // A server error counts as not reachable: the cloud is there but not working.
    ReportCloud(out.status < 500, "the cloud answered " + std::to_string(out.status) + " " + out.reason);
    return;
  }
  out.entity.clear();
  if (out.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    out.failure = "Response body larger than " + std::to_string(maxResponseBytes_) + " bytes";
  else if (source.refusedResend)
    out.failure = "The connection closed after the request was sent, without an answer";
  else
    out.failure = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc));
  ReportCloud(false, out.failure);
}

bool TRestClientCurl::Get(const std::string& resource, std::string& response, const std::vector<std::string>& params,
                          uint8_t paramKind) {
  std::string url = PrepareRequest("Get", resource, params, paramKind);
  TOutcome out;
  Perform(url, nullptr, out);
  if (!out.complete) {
    response = out.failure;
    return false;
  }
  response = std::move(out.entity);
  return true;
}

bool TRestClientCurl::Post(const std::string& resource, const std::string& body, std::string& response,
                           const std::vector<std::string>& params, uint8_t paramKind) {
  std::string url = PrepareRequest("Post", resource, params, paramKind);
  TOutcome out;
  Perform(url, &body, out);
  if (!out.complete) {
    ManagerLogFmt("[TRestClientSynapse.Post] Error POST %d : %s", {out.status ? out.status : 500, out.failure});
    response = out.failure;
    return false;
  }
  response = std::move(out.entity);
  return out.status < 300;
}

void TRestClientCurl::SetConnectionReuse(bool reuse) { gReuseConnections.store(reuse); }

void RegisterRestClient(IPlinthDI& di) { di.AddFactory(IRestClient::IID, MakeFactory<TRestClientCurl>()); }

void UnregisterRestClient(IPlinthDI& di) { di.RemoveFactory(IRestClient::IID); }

}  // namespace courio
