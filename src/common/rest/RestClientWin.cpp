#include "common/rest/RestClientWin.hpp"

#include <windows.h>
#include <winhttp.h>

#include <climits>
#include <map>
#include <memory>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "common/di/clsDIFactory.hpp"
#include "common/di/intfDI.hpp"
#include "common/log/intfLogManager.hpp"
#include "common/rest/URLPath.hpp"
#include "common/status/StatusBoard.hpp"
#include "common/util/StopToken.hpp"
#include "common/util/StrUtils.hpp"
#include "common/util/WinText.hpp"

namespace courio {

struct TRestClientWinHttp::TOutcome {
  bool complete = false;  // a whole response was read
  int status = 0;
  std::string reason;
  std::string retryAfter;  // raw header value
  std::string entity;
  std::string failure;  // why the exchange did not complete
  bool stopped = false;  // abandoned because the calling thread is stopping
};

namespace {

bool EnvInsecureTls() {
  const char* v = std::getenv("COURIO_TLS_INSECURE");
  return v && std::string_view(v) == "1";
}

std::string WinHttpError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "Operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS certificate verification failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Invalid server response";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The request was cancelled";
    default: break;
  }
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(buffer, n)) : "WinHTTP error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Errors after which the server cannot have seen the request.
bool NeverSent(DWORD code) {
  return code == ERROR_WINHTTP_NAME_NOT_RESOLVED || code == ERROR_WINHTTP_CANNOT_CONNECT ||
         code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_INVALID_URL ||
         code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
}

std::string QueryHeader(HINTERNET request, DWORD info, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) return "";
  value.resize(size / sizeof(wchar_t));
  return Narrow(value);
}

int ParseRetryAfter(const std::string& value) {
  if (value.empty()) return -1;
  long long seconds = 0;
  if (TryParseInt64(value, seconds)) {
    if (seconds < 0) return -1;
    return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
  }
  SYSTEMTIME when{};
  if (!WinHttpTimeToSystemTime(Widen(value).c_str(), &when)) return -1;
  FILETIME whenFile{}, nowFile{};
  SystemTimeToFileTime(&when, &whenFile);
  GetSystemTimeAsFileTime(&nowFile);
  auto ticks = [](FILETIME f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  long long delta = (ticks(whenFile) - ticks(nowFile)) / 10000000LL;
  if (delta < 0) return 0;
  return delta > INT_MAX ? INT_MAX : static_cast<int>(delta);
}

// One request's progress as WinHTTP's callbacks report it. The session runs
// asynchronously so that the calling thread can wait for each step with the
// request's deadline and its stop request, and close the request when either
// comes first. The callbacks hold their own reference until the handle is
// gone (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING).
struct TAsyncRequest {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a step ended
  std::mutex mutex;
  DWORD status = 0;  // the callback status that ended the step; guarded by mutex
  DWORD error = 0;   // WINHTTP_CALLBACK_STATUS_REQUEST_ERROR's error; guarded by mutex
  DWORD bytes = 0;   // READ_COMPLETE's count; guarded by mutex
  // What WinHTTP reads from and writes into while a step runs: kept until the
  // handle is gone, as a step cut short may still touch them.
  std::string body;
  std::string buffer = std::string(64 * 1024, '\0');
  ~TAsyncRequest() { CloseHandle(done); }
};
using TAsyncRequestPtr = std::shared_ptr<TAsyncRequest>;

void CALLBACK OnRequestStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* holder = reinterpret_cast<TAsyncRequestPtr*>(context);
  if (!holder) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  TAsyncRequest& r = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      std::lock_guard lock(r.mutex);
      r.status = status;
      if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) r.bytes = length;
      if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
        r.error = static_cast<DWORD>(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      SetEvent(r.done);
      break;
    }
    default:
      break;
  }
}

// The process's WinHTTP session and its connection handles, one per server
// (scheme, host, port), shared by every transport: WinHTTP keeps the
// connections to a server alive and reuses them for any request through the
// same handle. They live until the process ends: closing an asynchronous
// session waits for WinHTTP's own threads, which must not hold up a stop.
struct TSharedSession {
  std::mutex mutex;
  HINTERNET session = nullptr;                      // guarded by mutex
  std::map<std::string, HINTERNET> connections;     // guarded by mutex
};

TSharedSession& SharedSession() {
  static TSharedSession* shared = new TSharedSession;  // never destroyed, see above
  return *shared;
}

// The connection handle for a server, made on first use; nullptr (with the
// error in GetLastError) when WinHTTP refuses.
HINTERNET ConnectionTo(const std::string& key, const std::wstring& host, INTERNET_PORT port) {
  TSharedSession& shared = SharedSession();
  std::lock_guard lock(shared.mutex);
  if (!shared.session) {
    shared.session = WinHttpOpen(Widen("CourioSvc/" COURIO_VERSION).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!shared.session) return nullptr;
  }
  auto it = shared.connections.find(key);
  if (it != shared.connections.end()) return it->second;
  HINTERNET connection = WinHttpConnect(shared.session, host.c_str(), port, 0);
  if (connection) shared.connections[key] = connection;
  return connection;
}

}  // namespace

TRestClientWinHttp::TRestClientWinHttp() : allowInsecureTls_(EnvInsecureTls()) {}

TRestClientWinHttp::~TRestClientWinHttp() = default;

int TRestClientWinHttp::AddHeader(const std::string& line) {
  headers_.push_back(line);
  return static_cast<int>(headers_.size()) - 1;
}

std::string TRestClientWinHttp::BuildURL(const std::string& resource, const std::vector<std::string>& params,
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

std::string TRestClientWinHttp::PrepareRequest(const char* method, const std::string& resource,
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

void TRestClientWinHttp::ReportCloud(bool reachable, const std::string& error) {
  if (IStatusBoardPtr board = FindStatusBoard()) board->PeerAnswered("cloud", reachable, reachable ? "" : error);
}

void TRestClientWinHttp::Perform(const std::string& url, const std::string* body, TOutcome& out) {
  using TClock = std::chrono::steady_clock;
  auto deadline = TClock::now() + std::chrono::milliseconds(timeout_ > 0 ? timeout_ : kDefaultTimeoutMs);
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return static_cast<int>(left < 1 ? 1 : (left > INT_MAX ? INT_MAX : left));
  };
  DWORD failedWith = 0;  // the WinHTTP error that ended the exchange, if one did
  auto fail = [&](DWORD code) {
    failedWith = code;
    out.failure = WinHttpError(code);
    ReportCloud(false, out.failure);
  };

  std::wstring wideUrl = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
    out.failure = "URL using bad/illegal format or missing URL: " + url;
    ReportCloud(false, out.failure);
    return;
  }
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::string key = (secure ? "https://" : "http://") + Narrow(host) + ":" + std::to_string(parts.nPort);
  HINTERNET connection = ConnectionTo(key, host, parts.nPort);
  if (!connection) return fail(GetLastError());

  // The path is sent as built (already percent-encoded).
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0);
  HINTERNET h = WinHttpOpenRequest(connection, body ? L"POST" : L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!h) return fail(GetLastError());
  auto state = std::make_shared<TAsyncRequest>();
  auto* holder = new TAsyncRequestPtr(state);  // the callbacks' reference, freed when the handle closes
  WinHttpSetStatusCallback(h, OnRequestStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                           0);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  // Closed on every way out; a step still running is cancelled with it.
  std::unique_ptr<void, decltype(&WinHttpCloseHandle)> closer(h, &WinHttpCloseHandle);

  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  if (allowInsecureTls_) {
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }
  int budget = msLeft();
  WinHttpSetTimeouts(h, budget, budget, budget, budget);

  std::wstring headers;
  for (const auto& line : headers_) headers += Widen(line) + L"\r\n";
  if (body && !contentType_.empty() && !body->empty()) headers += Widen("Content-Type: " + contentType_) + L"\r\n";
  if (!user_.empty()) headers += Widen("Authorization: Basic " + Base64Encode(user_ + ":" + password_)) + L"\r\n";

  // A stop request of the calling thread ends the wait at once.
  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::unique_ptr<void, decltype(&CloseHandle)> stopGuard(stopEvent, &CloseHandle);
  std::stop_callback onStop(CurrentStopToken(), [stopEvent] { SetEvent(stopEvent); });

  // Waits for the step just started; false when it failed, timed out or was
  // stopped (out says which).
  auto awaitStep = [&](DWORD wanted) {
    HANDLE waits[] = {state->done, stopEvent};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(msLeft()));
    if (r == WAIT_OBJECT_0 + 1) {
      out.stopped = true;
      out.failure = "The request was abandoned: the service is stopping";
      return false;
    }
    if (r != WAIT_OBJECT_0) {
      fail(ERROR_WINHTTP_TIMEOUT);
      return false;
    }
    std::lock_guard lock(state->mutex);
    if (state->status == wanted) return true;
    fail(state->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ? state->error : ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    return false;
  };
  auto started = [&](BOOL ok) {
    if (ok) return true;
    fail(GetLastError());
    return false;
  };

  if (body) state->body = *body;
  DWORD bodySize = static_cast<DWORD>(state->body.size());
  if (!started(WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  headers.empty() ? 0 : static_cast<DWORD>(-1),
                                  bodySize ? state->body.data() : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize, 0)) ||
      !awaitStep(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) {
    // Only an error that comes before any byte leaves proves it never went
    // out; a time-out or a stop in the middle may have delivered it.
    lastRequestSent_ = !NeverSent(failedWith);
    return;
  }
  lastRequestSent_ = true;
  if (!started(WinHttpReceiveResponse(h, nullptr)) || !awaitStep(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) return;

  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                      &size, WINHTTP_NO_HEADER_INDEX);
  out.status = static_cast<int>(status);
  out.reason = QueryHeader(h, WINHTTP_QUERY_STATUS_TEXT);
  out.retryAfter = Trim(QueryHeader(h, WINHTTP_QUERY_CUSTOM, L"Retry-After"));

  while (true) {
    if (!started(WinHttpReadData(h, state->buffer.data(), static_cast<DWORD>(state->buffer.size()), nullptr)) ||
        !awaitStep(WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) {
      out.entity.clear();
      return;
    }
    DWORD got = 0;
    {
      std::lock_guard lock(state->mutex);
      got = state->bytes;
    }
    if (got == 0) break;
    if (out.entity.size() + got > maxResponseBytes_) {
      out.entity.clear();
      out.failure = "Response body larger than " + std::to_string(maxResponseBytes_) + " bytes";
      ReportCloud(false, out.failure);
      return;
    }
    out.entity.append(state->buffer.data(), got);
  }
  out.complete = true;
  lastStatus_ = out.status;
  lastReason_ = out.reason;
  lastRetryAfter_ = ParseRetryAfter(out.retryAfter);
  // A server error counts as not reachable: the cloud is there but not working.
  ReportCloud(out.status < 500, "the cloud answered " + std::to_string(out.status) + " " + out.reason);
}

bool TRestClientWinHttp::Get(const std::string& resource, std::string& response,
                             const std::vector<std::string>& params, uint8_t paramKind) {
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

bool TRestClientWinHttp::Post(const std::string& resource, const std::string& body, std::string& response,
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

void RegisterRestClient(IPlinthDI& di) { di.AddFactory(IRestClient::IID, MakeFactory<TRestClientWinHttp>()); }

void UnregisterRestClient(IPlinthDI& di) { di.RemoveFactory(IRestClient::IID); }

}  // namespace courio
