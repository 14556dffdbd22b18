#pragma once
// TRestClientCurl: IRestClient on libcurl (OpenSSL). Speaks HTTP/1.1,
// follows no redirects, uses no proxy and verifies the server certificate
// unless insecure TLS was allowed explicitly.
//
// An instance keeps its connection alive between requests (and resumes its
// TLS session on a new one), so a worker that keeps its client pays one
// handshake, not one per request. A kept connection the server closed while
// idle is replaced before the request goes out; when one dies after a POST
// went out, that POST is not sent again: the request fails as one that may
// have reached the server (LastRequestSent). Destruction closes the
// connection.
//
// Thread-safety: one thread at a time; no locks.
// Ownership: holds configuration, the outcome of the last request and its
// libcurl handles (with the kept connection).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/rest/intfRestClient.hpp"

namespace courio {

class TRestClientCurl final : public IRestClient {
 public:
  // Default cap on the response body kept in memory; a longer answer fails
  // the call.
  static constexpr size_t kDefaultMaxResponseBytes = 16u * 1024u * 1024u;
  static constexpr int32_t kDefaultTimeoutMs = 90000;

  TRestClientCurl();
  ~TRestClientCurl() override;
  TRestClientCurl(const TRestClientCurl&) = delete;
  TRestClientCurl& operator=(const TRestClientCurl&) = delete;

  void SetBaseURL(const std::string& url) override { baseURL_ = url; }
  void SetTimeout(int32_t milliseconds) override { timeout_ = milliseconds; }
  void SetContentType(const std::string& contentType) override { contentType_ = contentType; }
  void SetCredentials(const std::string& user, const std::string& password) override {
    user_ = user;
    password_ = password;
  }
  int AddHeader(const std::string& line) override;

  bool Get(const std::string& resource, std::string& response, const std::vector<std::string>& params = {},
           uint8_t paramKind = 0) override;
  bool Post(const std::string& resource, const std::string& body, std::string& response,
            const std::vector<std::string>& params = {}, uint8_t paramKind = 0) override;

  void SetAllowInsecureTls(bool allow) override { allowInsecureTls_ = allow; }
  int LastStatus() const override { return lastStatus_; }
  std::string LastReason() const override { return lastReason_; }
  int LastRetryAfter() const override { return lastRetryAfter_; }
  bool LastRequestSent() const override { return lastRequestSent_; }

  // One exchange's result (defined in the implementation file).
  struct TOutcome;
  class THandles;

  void SetMaxResponseBytes(size_t bytes) { maxResponseBytes_ = bytes; }
  // Process-wide: false makes every request open and close its own
  // connection (benchmarks compare the two).
  static void SetConnectionReuse(bool reuse);
  // The full URL a request for `resource` would go to.
  std::string BuildURL(const std::string& resource, const std::vector<std::string>& params,
                       uint8_t paramKind) const;

 private:
  // Performs one exchange (a POST when `body` is given) and records its
  // outcome in the Last* fields.
  void Perform(const std::string& url, const std::string* body, TOutcome& outcome);
  // Tells the status board whether the cloud answered.
  static void ReportCloud(bool reachable, const std::string& error);
  // Logs "Using SSL" / insecure TLS and the URL under the method's name.
  std::string PrepareRequest(const char* method, const std::string& resource,
                             const std::vector<std::string>& params, uint8_t paramKind);

  std::vector<std::string> headers_;
  std::string contentType_;
  std::string baseURL_;
  std::string user_;
  std::string password_;
  std::string caFile_;  // empty: the system's certificate store
  int32_t timeout_ = 0;
  bool allowInsecureTls_ = false;
  size_t maxResponseBytes_ = kDefaultMaxResponseBytes;

  int lastStatus_ = 0;
  std::string lastReason_;
  int lastRetryAfter_ = -1;
  bool lastRequestSent_ = false;

  std::unique_ptr<THandles> handles_;  // made at the first request
};

}  // namespace courio
