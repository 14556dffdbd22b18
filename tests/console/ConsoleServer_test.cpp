// The admin console's server against real sockets: authentication, routing,
// assets, cross-site requests, its settings, and its lifecycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/log/LogFacility.hpp"
#include "console/ConsoleConfig.hpp"
#include "console/ConsoleTestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;
using test::TRunningConsole;

TEST(ConsoleServerTest, EveryRequestNeedsTheCredentialWithTheSchemeInAnyCase) {
  TRunningConsole console;
  const std::string token = Base64Encode(test::kTechUser + ":" + test::kTechPassword);
  std::string swapped = token;
  for (char& c : swapped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"no header", "", 401},
      {"wrong password", test::AuthLine(test::kTechUser + ":wrong"), 401},
      {"the user alone", test::AuthLine(test::kTechUser), 401},
      {"another scheme", "Authorization: Bearer " + token + "\r\n", 401},
      {"scheme without credential", "Authorization: Basic\r\n", 401},
      {"credential in other letter case", "Authorization: Basic " + swapped + "\r\n", 401},
      {"credential with a character more", "Authorization: Basic " + token + "x\r\n", 401},
      {"right", test::AuthLine(), 200},
      {"scheme in other letter case", "Authorization: bASIC " + token + "\r\n", 200},
      {"no blank after the colon", "Authorization:Basic " + token + "\r\n", 200},
      {"header name in lower case", "authorization: Basic " + token + "\r\n", 200},
  };
  for (const auto& c : cases) {
    auto answer = console.Get("/admin", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "Not allowed") << c.name;
      EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"TarnWebClient Service\"") << c.name;
    } else {
      EXPECT_EQ(answer.body, "[]") << c.name;
    }
  }
  // Assets and pages alike.
  EXPECT_EQ(console.Get("/admin/assets/css/site.css", "").status, 401);
  EXPECT_EQ(console.Post("/admin/database", "query=DELETE+FROM+Settings&action=exec", "").status, 401);
}

TEST(ConsoleServerTest, RoutesOnTheSecondSegmentAndServesAssetsOnlyFromTheAssetsFolder) {
  TRunningConsole console;
  const std::string files = console.Root() + "Files/";
  std::filesystem::create_directories(files + "css");
  std::filesystem::create_directories(files + "img");
  std::filesystem::create_directories(files + "admin/ASSETS");
  test::WriteFile(files + "css/site.css", "body{color:red}");
  test::WriteFile(files + "img/a b.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
  test::WriteFile(files + "app.js", "var v = 2;");
  test::WriteFile(files + "x.css", "the x.css at the top");
  test::WriteFile(files + "admin/ASSETS/x.css", "the x.css under admin/ASSETS");
  test::WriteFile(console.Root() + "secret.txt", "outside the assets");

  struct Case {
    std::string url;
    int status;
    std::string body;  // "" = not checked
  };
  const Case cases[] = {
      {"/", 200, "[]"},
      {"/admin", 200, "[]"},
      {"/admin/", 200, "[]"},
      {"/admin/unknown/page", 200, "[]"},
      {"/admin?x=settings", 200, "[]"},
      {"/admin/settings", 200, ""},
      {"/anything/settings", 200, ""},
      {"/admin/SETTINGS?x=1", 200, ""},
      {"/admin/assets/css/site.css", 200, "body{color:red}"},
      {"/admin/assets/img/a%20b.png", 200, std::string("\x89PNG\r\n\x1a\n\0\x01", 10)},
      {"/admin/assets/app.js", 200, "var v = 2;"},
      {"/admin/assets/app.js?v=2", 404, ""},
      {"/admin/ASSETS/x.css", 200, "the x.css under admin/ASSETS"},
      {"/admin/assets/", 404, ""},
      {"/admin/assets/css", 404, ""},
      {"/admin/assets/missing.css", 404, ""},
      {"/admin/assets/../secret.txt", 404, ""},
      {"/admin/assets/css/../../secret.txt", 404, ""},
      {"/admin/assets/%2e%2e/secret.txt", 404, ""},
      {"/admin/assets/..%2fsecret.txt", 404, ""},
      {"/admin/assets/../views/main.html", 404, ""},
      {"/admin/assets/css/site.css%00.png", 404, ""},
  };
  for (const auto& c : cases) {
    auto answer = console.Get(c.url);
    EXPECT_EQ(answer.status, c.status) << c.url;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.url;
    } else if (c.status == 200) {
      EXPECT_NE(answer.body.find("[Settings:WebService Account Store "), std::string::npos) << c.url << answer.body;
    }
  }
  auto css = console.Get("/admin/assets/css/site.css");
  EXPECT_EQ(css.Header("Content-Type"), "text/css");
  EXPECT_EQ(console.Get("/admin").Header("Content-Type"), "text/html; charset=UTF-8");
  // The x.css at the top of Files is not what /admin/ASSETS/x.css names.
  std::filesystem::remove(files + "admin/ASSETS/x.css");
  EXPECT_EQ(console.Get("/admin/ASSETS/x.css").status, 404);
}

TEST(ConsoleServerTest, MissingTemplatesRenderEmptyPagesAndABrokenOneIsAnErrorPage) {
  TRunningConsole console;
  std::filesystem::remove(console.Root() + "views/settings.html");
  EXPECT_EQ(console.Get("/admin/settings").body, "[]");
  std::filesystem::remove(console.Root() + "views/main.html");
  auto empty = console.Get("/admin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  test::WriteFile(console.Root() + "views/main.html", "{{#Content}}never closed");
  auto broken = console.Get("/admin");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("main.html"), std::string::npos) << broken.body;
}

TEST(ConsoleServerTest, TemplatesInUtf16AndWithAUtf8MarkAreReadAsUtf8) {
  TRunningConsole console;
  // "[é{{{Content}}}]" in UTF-16LE with its mark.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u"[\u00E9{{{Content}}}]")) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  test::WriteFile(console.Root() + "views/main.html", utf16);
  EXPECT_EQ(console.Get("/admin").body, "[\xC3\xA9]");
  test::WriteFile(console.Root() + "views/main.html", "\xEF\xBB\xBF<{{{Content}}}>");
  EXPECT_EQ(console.Get("/admin").body, "<>");
}

TEST(ConsoleServerTest, APostFromAPageOfAnotherSiteIsRefusedAndChangesNothing) {
  TRunningConsole console;
  test::AddSettingsRow(console.Store(), "Store", {{"id", 7}});
  const std::string self = "http://" + console.Host();
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"origin of another site", "Origin: http://evil.example\r\n", 403},
      {"origin on another port", "Origin: http://127.0.0.1:1\r\n", 403},
      {"origin null", "Origin: null\r\n", 403},
      {"referer of another site", "Referer: http://evil.example/page\r\n", 403},
      {"origin wins over a good referer", "Origin: http://evil.example\r\nReferer: " + self + "/admin\r\n", 403},
      {"own origin", "Origin: " + self + "\r\n", 200},
      {"own origin in capitals", "Origin: HTTP://" + console.Host() + "\r\n", 200},
      {"own referer", "Referer: " + self + "/admin/settings/Store\r\n", 200},
      {"neither (a tool)", "", 200},
  };
  int id = 100;
  for (const auto& c : cases) {
    std::string before = console.StoredValue("Store");
    auto answer = console.Post("/admin/settings/Store", "id=" + std::to_string(++id), test::AuthLine() + c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(console.StoredValue("Store"), before) << c.name;
    } else {
      EXPECT_EQ(console.StoredValue("Store"), "{\"id\":\"" + std::to_string(id) + "\"}") << c.name;
    }
  }
  // Reading is allowed from anywhere that has the credential (links, bookmarks).
  EXPECT_EQ(console.Get("/admin/settings/Store", test::AuthLine() + "Referer: http://evil.example/\r\n").status, 200);
}

TEST(ConsoleServerTest, RequestsBeforeInitialiseFindNoStoreAndFailWithoutHarm) {
  TRunningConsole console(TRunningConsole::TTemplates::PageData, /*initialise=*/false);
  EXPECT_EQ(console.Get("/admin").status, 200);
  auto answer = console.Get("/admin/settings/Store");
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("not open"), std::string::npos) << answer.body;
  console.Console().Initialise(std::shared_ptr<ICourioDataStore>(&console.Store(), [](ICourioDataStore*) {}));
  test::AddSettingsRow(console.Store(), "Store", {{"id", 7}});
  EXPECT_EQ(console.Get("/admin/settings/Store").status, 200);
}

class ConsoleLifecycleTest : public ::testing::Test {
 protected:
  test::LogCapture log_;
  test::TempDir dir_;
  TConsoleConfig Config(int port) {
    TConsoleConfig config;
    config.bind = "127.0.0.1";
    config.port = port;
    config.credential = Base64Encode("a:b");
    config.builtInCredential = false;
    return config;
  }
};

TEST_F(ConsoleLifecycleTest, APortInUseIsOneErrorLineAndTheConsoleStaysOff) {
  TCourioHTTP first(dir_.Path(), Config(0));
  ASSERT_TRUE(first.Listening());
  TCourioHTTP second(dir_.Path(), Config(first.Port()));
  EXPECT_FALSE(second.Listening());
  EXPECT_EQ(log_.Count("[TCourioHTTP.Create] The admin console cannot listen on 127.0.0.1:" +
                       std::to_string(first.Port()) + ": Address already in use."),
            1u)
      << log_.Text();
  second.Start();
  second.Stop();  // harmless when off
  EXPECT_EQ(test::SendRaw(first.Port(), "GET /admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 401)
      << "the first console still answers alone";
  EXPECT_TRUE(log_.Contains("[TCourioHTTP.Create] Admin console listening on http://127.0.0.1:" +
                            std::to_string(first.Port()) + "/admin"));
}

TEST_F(ConsoleLifecycleTest, StopEndsPromptlyWithAnIdleConnectionOpenAndClosesThePort) {
  TCourioHTTP console(dir_.Path(), Config(0));
  int port = console.Port();
  // A browser-like connection that sends nothing holds a request thread.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::this_thread::sleep_for(50ms);
  auto before = std::chrono::steady_clock::now();
  console.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  close(idle);
  EXPECT_EQ(test::SendRaw(port, "GET / HTTP/1.1\r\n\r\n").status, 0) << "nothing listens any more";
}

TEST_F(ConsoleLifecycleTest, TheBuiltInCredentialIsTheDefaultWithAWarningAndTheEnvironmentReplacesIt) {
  struct Case {
    const char* auth;
    std::string credential;
    bool builtIn;
  };
  const Case cases[] = {
      {nullptr, "pQ7vTz3kLm9XwR2bNc5H", true},
      {"tech:pa:ss", Base64Encode("tech:pa:ss"), false},
  };
  for (const auto& c : cases) {
    if (c.auth) setenv("COURIO_ADMIN_AUTH", c.auth, 1);
    else unsetenv("COURIO_ADMIN_AUTH");
    auto config = ConsoleConfig();
    EXPECT_EQ(config.credential, c.credential);
    EXPECT_EQ(config.builtInCredential, c.builtIn);
  }
  for (const char* bad : {"nocolon", ":pass", "user:"}) {
    setenv("COURIO_ADMIN_AUTH", bad, 1);
    EXPECT_THROW(ConsoleConfig(), std::invalid_argument) << bad;
  }
  unsetenv("COURIO_ADMIN_AUTH");

  auto config = Config(0);
  config.credential = kBuiltInAdminCredential;
  config.builtInCredential = true;
  TCourioHTTP console(dir_.Path(), config);
  EXPECT_NE(log_.Text().find(" warn  [TCourioHTTP.Create] The admin console accepts its built-in credential. Set "
                             "COURIO_ADMIN_AUTH=user:password"),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(test::SendRaw(console.Port(), "GET /x HTTP/1.1\r\nAuthorization: Basic pQ7vTz3kLm9XwR2bNc5H\r\n"
                                          "Connection: close\r\n\r\n").status,
            200);
}

TEST_F(ConsoleLifecycleTest, PortAndAddressComeFromTheCommandLineThenTheEnvironment) {
  setenv("COURIO_HTTP_PORT", "9123", 1);
  setenv("COURIO_HTTP_BIND", "127.0.0.2", 1);
  auto fromEnv = ConsoleConfig();
  EXPECT_EQ(fromEnv.port, 9123);
  EXPECT_EQ(fromEnv.bind, "127.0.0.2");
  SetConsoleEndpoint("0", "127.0.0.1");
  auto fromLine = ConsoleConfig();
  EXPECT_EQ(fromLine.port, 0);
  EXPECT_EQ(fromLine.bind, "127.0.0.1");
  EXPECT_THROW(SetConsoleEndpoint("70000", ""), std::invalid_argument);
  SetConsoleEndpoint("", "");
  setenv("COURIO_HTTP_PORT", "http", 1);
  EXPECT_THROW(ConsoleConfig(), std::invalid_argument);
  unsetenv("COURIO_HTTP_PORT");
  unsetenv("COURIO_HTTP_BIND");
  auto defaults = ConsoleConfig();
  EXPECT_EQ(defaults.port, 9889);
  EXPECT_EQ(defaults.bind, "0.0.0.0");
}

}  // namespace
}  // namespace courio
