// The admin console's server against real sockets: authentication, routing,
// assets, cross-site requests, its settings, and its lifecycle.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>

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

TEST(ConsoleServerTest, TemplatesAndAssetsMissingAtHomeComeBuiltInAndABrokenOneIsA500WithAnErrorLine) {
  test::LogCapture log;
  TRunningConsole console;
  const std::string projectCss = test::ReadFile(std::string(COURIO_SOURCE_DIR) + "/HTTP/Files/css/site.css");
  const std::string projectMain = test::ReadFile(std::string(COURIO_SOURCE_DIR) + "/HTTP/views/main.html");
  // One template missing: that one is the built-in one, the others stay the site's.
  std::filesystem::remove(console.Root() + "views/settings.html");
  auto settings = console.Get("/admin/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body.rfind("[", 0), 0u) << "the site's main.html";
  EXPECT_NE(settings.body.find("<ul class=\"setting-list\">"), std::string::npos) << settings.body;
  // No HTTP/ at all (a fresh home folder): whole pages and the style sheet.
  std::filesystem::remove_all(console.Root());
  auto page = console.Get("/admin");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("site.css"), std::string::npos) << page.body;
  EXPECT_GT(page.body.size(), projectMain.size() / 2);
  auto css = console.Get("/admin/assets/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, projectCss);
  EXPECT_EQ(css.Header("Content-Type"), "text/css");
  for (const char* url : {"/admin/assets/../views/main.html", "/admin/assets/css/../../views/main.html",
                          "/admin/assets/missing.css", "/admin/assets/css/site.css?v=2"})
    EXPECT_EQ(console.Get(url).status, 404) << url;
  // A file of the site wins over the built-in one.
  std::filesystem::create_directories(console.Root() + "Files/css");
  test::WriteFile(console.Root() + "Files/css/site.css", "body{}");
  EXPECT_EQ(console.Get("/admin/assets/css/site.css").body, "body{}");
  // A template that cannot be read or parsed: 500, an error line, never an empty page.
  std::filesystem::create_directories(console.Root() + "views/main.html");
  auto unreadable = console.Get("/admin");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(log.Contains(" ERROR [TCourioHTTP.RenderView] Template " + console.Root() +
                           "views/main.html cannot be read"))
      << log.Text();
  std::filesystem::remove(console.Root() + "views/main.html");
  test::WriteFile(console.Root() + "views/main.html", "{{#Content}}never closed");
  auto broken = console.Get("/admin");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("main.html"), std::string::npos) << broken.body;
  EXPECT_TRUE(log.Contains("[TCourioHTTP.RenderView] Template " + console.Root() + "views/main.html cannot be read: "))
      << log.Text();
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

TEST(ConsoleServerTest, ARequestNamingAHostTheConsoleDoesNotServeIsRefusedBeforeAnythingRuns) {
  TRunningConsole console;
  test::AddSettingsRow(console.Store(), "Store", {{"id", 7}});
  const std::string port = std::to_string(console.Port());
  const std::string form = "id=666";
  auto post = [&](const std::string& host, const std::string& origin) {
    return test::SendRaw(console.Port(), "POST /admin/settings/Store HTTP/1.1\r\nHost: " + host + "\r\n" +
                                             test::AuthLine() + "Origin: " + origin +
                                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: " + std::to_string(form.size()) +
                                             "\r\nConnection: close\r\n\r\n" + form);
  };
  struct Case {
    std::string host;
    int status;
  };
  // DNS rebinding: evil.example now resolves to this machine, and the page
  // posts to its own origin, so Host and Origin agree.
  for (const Case& c : {Case{"evil.example:" + port, 421}, Case{"evil.example", 421},
                        Case{"127.0.0.1.evil.example:" + port, 421}, Case{"localhost:" + port, 200},
                        Case{"127.0.0.1:" + port, 200}, Case{"[::1]:" + port, 200}}) {
    std::string before = console.StoredValue("Store");
    auto answer = post(c.host, "http://" + c.host);
    EXPECT_EQ(answer.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(console.StoredValue("Store"), before) << c.host;
    }
    auto read = test::SendRaw(console.Port(), "GET /admin/settings/Store HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                                                  test::AuthLine() + "Connection: close\r\n\r\n");
    EXPECT_EQ(read.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(read.body.find("666"), std::string::npos) << c.host;
    }
  }
  EXPECT_EQ(console.StoredValue("Store"), "{\"id\":\"666\"}");
  EXPECT_EQ(test::SendRaw(console.Port(), "TRACE /admin HTTP/1.1\r\nHost: localhost\r\n" + test::AuthLine() +
                                              "Connection: close\r\n\r\n").status,
            405);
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
  EXPECT_EQ(test::SendRaw(first.Port(), "GET /admin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").status,
            401)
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

TEST_F(ConsoleLifecycleTest, WithoutACredentialTheConsoleStaysOnLoopbackAndSaysSo) {
  auto config = Config(0);
  config.credential = kBuiltInAdminCredential;
  config.builtInCredential = true;
  config.refusedBind = "0.0.0.0";
  TCourioHTTP console(dir_.Path(), config);
  EXPECT_TRUE(log_.Contains(" warn  [TCourioHTTP.Create] No console credential is configured: the admin console "
                            "listens on 127.0.0.1 only and accepts its built-in credential there (not on 0.0.0.0). "
                            "COURIO_ADMIN_AUTH, COURIO_ADMIN_AUTH_FILE or the systemd credential admin-auth "
                            "(user:password) opens it to the network"))
      << log_.Text();
  EXPECT_EQ(test::SendRaw(console.Port(), "GET /x HTTP/1.1\r\nAuthorization: Basic pQ7vTz3kLm9XwR2bNc5H\r\n"
                                          "Connection: close\r\n\r\n").status,
            200);
}

TEST_F(ConsoleLifecycleTest, TheBuiltInCredentialCountsOnlyOnALoopbackConnection) {
  // An address of this machine that is not loopback, to reach the console
  // as a neighbour on the network would.
  std::string lan;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && lan.empty(); i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      lan = text;
    }
    freeifaddrs(list);
  }
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  // Made directly with the built-in credential on every address, as no
  // configuration allows.
  auto config = Config(0);
  config.bind = "0.0.0.0";
  config.credential = kBuiltInAdminCredential;
  config.builtInCredential = true;
  TCourioHTTP console(dir_.Path(), config);
  const std::string request = std::string("GET /admin HTTP/1.1\r\nAuthorization: Basic ") + kBuiltInAdminCredential +
                              "\r\nConnection: close\r\n\r\n";
  test::TRawClient neighbour(console.Port(), lan);
  ASSERT_TRUE(neighbour.Connected()) << lan;
  neighbour.Send(request);
  EXPECT_EQ(test::TRawClient::StatusOf(neighbour.ReadAnswer()), 401) << lan;
  test::TRawClient local(console.Port());
  local.Send(request);
  EXPECT_EQ(test::TRawClient::StatusOf(local.ReadAnswer()), 200);
}

}  // namespace
}  // namespace courio
