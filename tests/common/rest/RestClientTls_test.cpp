// HTTPS against a local server with a certificate made here (self-signed,
// for 127.0.0.1): verification on refuses it, the explicit insecure option
// (or COURIO_TLS_INSECURE=1) accepts it and says so in the log.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "cloud/CloudTestSupport.hpp"
#include "common/rest/RestClientCurl.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

class TSelfSignedServer {
 public:
  TSelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // Version field 2 means X.509 v3, which extensions such as subjectAltName need.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // The certificate is valid from 60 seconds before now until 3600 seconds after.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Making the issuer the subject itself is what makes the certificate self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());

    server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    // Echoes the Authorization header, so a test can see which credentials the client sent.
    server_->Get("/api/client/json/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("[{\"id\":42,\"auth\":\"" + req.get_header_value("Authorization") + "\"}]",
                      "application/json");
    });
    // Echoes the request body unchanged.
    server_->Post("/api/driver/clockin", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that already runs.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() ends listen_after_bind so the join can return. The certificate and key are freed only
  // after the server thread is gone.
  ~TSelfSignedServer() {
    server_->stop();
    thread_.join();
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  // Fails when the server could not be built from the key and certificate, or when no port was
  // bound.
  bool Valid() const { return server_->is_valid() && port_ > 0; }
  // The certificate as a PEM file, to be trusted as its own authority.
  void WriteCertificate(const std::string& path) const {
    // The deleter closes the file, and the ASSERT covers a failed fopen before anything is
    // written.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), &std::fclose);
    ASSERT_TRUE(f && PEM_write_X509(f.get(), cert_) == 1);
  }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

class RestClientTlsTest : public ::testing::Test {
 protected:
  // server_ is already listening by now, being a member. The variables are cleared so a setting
  // left by one test cannot reach the next one's clients.
  void SetUp() override {
    ASSERT_TRUE(server_.Valid());
    unsetenv("COURIO_TLS_INSECURE");
    unsetenv("COURIO_TLS_CA_FILE");
  }
  void TearDown() override {
    unsetenv("COURIO_TLS_INSECURE");
    unsetenv("COURIO_TLS_CA_FILE");
  }

  TSelfSignedServer server_;
  test::TCapturedManagerLog log_;
};

TEST_F(RestClientTlsTest, VerificationRefusesASelfSignedCertificate) {
  TRestClientCurl client;
  client.SetBaseURL(server_.BaseURL());
  std::string response;
  EXPECT_FALSE(client.Get("/api/client/json/", response));
  // Status 0 means no HTTP response arrived, because the handshake failed.
  EXPECT_EQ(client.LastStatus(), 0);
  EXPECT_NE(response.find("certificate"), std::string::npos) << response;
  EXPECT_FALSE(client.Post("/api/driver/clockin", "{}", response));
  // Even a refused TLS request logs that SSL is in use, under the TRestClientSynapse.Get tag.
  EXPECT_TRUE(log_->Has("[TRestClientSynapse.Get] Using SSL"));
}

TEST_F(RestClientTlsTest, InsecureOptionAcceptsItAndSaysSo) {
  TRestClientCurl client;
  client.SetBaseURL(server_.BaseURL());
  client.SetCredentials("u", "p");
  // Turns off verification for this one client only.
  client.SetAllowInsecureTls(true);
  std::string response;
  ASSERT_TRUE(client.Get("/api/client/json/", response)) << response;
  // The header carries the Basic scheme with the "u"/"p" credentials in base64.
  EXPECT_EQ(response, "[{\"id\":42,\"auth\":\"Basic dTpw\"}]");
  ASSERT_TRUE(client.Post("/api/driver/clockin", "{\"a\":1}", response)) << response;
  EXPECT_EQ(response, "{\"a\":1}");
  EXPECT_TRUE(log_->Has("[TRestClientSynapse.Get] TLS certificate verification is OFF"));
  EXPECT_TRUE(log_->Has("[TRestClientSynapse.Post] TLS certificate verification is OFF"));
}

// before is built ahead of setenv and still verifies, so the variable is read only when a client
// is constructed.
TEST_F(RestClientTlsTest, EnvironmentSwitchAppliesToNewClientsOnly) {
  TRestClientCurl before;
  setenv("COURIO_TLS_INSECURE", "1", 1);
  TRestClientCurl after;
  before.SetBaseURL(server_.BaseURL());
  after.SetBaseURL(server_.BaseURL());
  std::string response;
  EXPECT_FALSE(before.Get("/api/client/json/", response));
  EXPECT_TRUE(after.Get("/api/client/json/", response)) << response;
  setenv("COURIO_TLS_INSECURE", "yes", 1);  // only "1" switches it on
  TRestClientCurl other;
  other.SetBaseURL(server_.BaseURL());
  // With "yes", the new client verifies again and refuses the certificate.
  EXPECT_FALSE(other.Get("/api/client/json/", response));
}

TEST_F(RestClientTlsTest, ACertificateAuthorityFileIsTrustedWithVerificationOn) {
  test::TempDir dir;
  // The server's own certificate acts as the authority that vouches for it.
  server_.WriteCertificate(dir.File("ca.pem"));
  setenv("COURIO_TLS_CA_FILE", dir.File("ca.pem").c_str(), 1);
  TRestClientCurl trusting;
  trusting.SetBaseURL(server_.BaseURL());
  std::string response;
  ASSERT_TRUE(trusting.Get("/api/client/json/", response)) << response;
  // Trust through the file leaves verification on, so the insecure message is never logged.
  EXPECT_FALSE(log_->Has("TLS certificate verification is OFF"));

  // Only the named authorities: the system's do not vouch for this server,
  // and a file that cannot be read trusts nothing.
  setenv("COURIO_TLS_CA_FILE", dir.File("missing.pem").c_str(), 1);
  TRestClientCurl missing;
  missing.SetBaseURL(server_.BaseURL());
  // With an unreadable authority file, the request fails just as the default verification did.
  EXPECT_FALSE(missing.Get("/api/client/json/", response));
  EXPECT_EQ(missing.LastStatus(), 0);
}

}  // namespace
}  // namespace courio
