// Where the console listens, which credential it takes and from where, and
// which host names it answers to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/util/StrUtils.hpp"
#include "console/ConsoleConfig.hpp"
#include "console/ServedHosts.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

// The console's environment variables, cleared for the test and restored.
class ConsoleConfigTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"COURIO_ADMIN_AUTH", "COURIO_ADMIN_AUTH_FILE", "CREDENTIALS_DIRECTORY",
                                           "COURIO_HTTP_PORT",  "COURIO_HTTP_BIND",       "COURIO_HTTP_HOSTS"};
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    SetConsoleEndpoint("", "");
  }
  void TearDown() override {
    SetConsoleEndpoint("", "");
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  std::string File(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_.File(name);
    test::WriteFile(path, text);
    chmod(path.c_str(), mode);
    return path;
  }
  test::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConsoleConfigTest, AConfiguredCredentialOpensTheAddressAndWithoutOneOnlyLoopbackIsUsed) {
  std::string credentials = dir_.File("credentials");
  std::filesystem::create_directories(credentials);
  File("credentials/admin-auth", "sd:from-systemd\n", 0400);
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string bind;
    std::string credential;  // "" = the built-in one
    std::string refusedBind;
  };
  const Case cases[] = {
      {"nothing", {}, "127.0.0.1", "", ""},
      {"an address without a credential", {{"COURIO_HTTP_BIND", "0.0.0.0"}}, "127.0.0.1", "", "0.0.0.0"},
      {"a LAN address without a credential", {{"COURIO_HTTP_BIND", "192.168.1.5"}}, "127.0.0.1", "", "192.168.1.5"},
      {"another loopback address", {{"COURIO_HTTP_BIND", "127.0.0.2"}}, "127.0.0.2", "", ""},
      {"IPv6 loopback", {{"COURIO_HTTP_BIND", "::1"}}, "::1", "", ""},
      {"the environment's credential", {{"COURIO_ADMIN_AUTH", "tech:pa:ss"}}, "0.0.0.0", "tech:pa:ss", ""},
      {"credential and address", {{"COURIO_ADMIN_AUTH", "a:b"}, {"COURIO_HTTP_BIND", "10.0.0.7"}}, "10.0.0.7", "a:b",
       ""},
      {"a private file", {{"COURIO_ADMIN_AUTH_FILE", File("auth", "file:pw\n", 0600)}}, "0.0.0.0", "file:pw", ""},
      {"the systemd credential", {{"CREDENTIALS_DIRECTORY", credentials}}, "0.0.0.0", "sd:from-systemd", ""},
      {"the environment wins over a file",
       {{"COURIO_ADMIN_AUTH", "env:pw"}, {"COURIO_ADMIN_AUTH_FILE", File("auth2", "file:pw", 0600)}}, "0.0.0.0",
       "env:pw", ""},
      {"a systemd folder without the credential", {{"CREDENTIALS_DIRECTORY", dir_.Path()}}, "127.0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    TConsoleConfig config = ConsoleConfig();
    EXPECT_EQ(config.bind, c.bind) << c.name;
    EXPECT_EQ(config.builtInCredential, c.credential.empty()) << c.name;
    EXPECT_EQ(config.credential, c.credential.empty() ? kBuiltInAdminCredential : Base64Encode(c.credential))
        << c.name;
    EXPECT_EQ(config.refusedBind, c.refusedBind) << c.name;
  }
}

TEST_F(ConsoleConfigTest, ACredentialOthersMayReadOrThatIsNotUserAndPasswordIsRefused) {
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"readable by the group", File("group", "a:b\n", 0640), "may be read by others"},
      {"readable by everyone", File("all", "a:b\n", 0644), "may be read by others"},
      {"missing", dir_.File("none"), "cannot be read"},
      {"a folder", dir_.Path(), "not a regular file"},
      {"no colon", File("nocolon", "ab\n", 0600), "user:password"},
      {"no password", File("nopass", "a:\n", 0600), "user:password"},
      {"two lines", File("twolines", "a:b\nc:d\n", 0600), "one line"},
  };
  for (const auto& c : cases) {
    setenv("COURIO_ADMIN_AUTH_FILE", c.path.c_str(), 1);
    try {
      ConsoleConfig();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
  unsetenv("COURIO_ADMIN_AUTH_FILE");
  for (const char* bad : {"nocolon", ":pass", "user:"}) {
    setenv("COURIO_ADMIN_AUTH", bad, 1);
    EXPECT_THROW(ConsoleConfig(), std::invalid_argument) << bad;
  }
}

TEST_F(ConsoleConfigTest, PortAndAddressComeFromTheCommandLineThenTheEnvironment) {
  setenv("COURIO_ADMIN_AUTH", "a:b", 1);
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
  setenv("COURIO_HTTP_HOSTS", "Console.Shop.example, pos-back;10.1.2.3", 1);
  EXPECT_EQ(ConsoleConfig().hostNames, (std::vector<std::string>{"console.shop.example", "pos-back", "10.1.2.3"}));
}

TEST(ServedHostsTest, ServesItsOwnNamesAndAddressesWithOrWithoutAPortAndNothingElse) {
  char machine[256] = "";
  gethostname(machine, sizeof machine - 1);
  std::string name = machine;
  TServedHosts hosts("192.168.1.5", {"console.shop.example"});
  struct Case {
    std::string host;
    std::string local;  // the address the request reached
    bool served;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", true},
      {"LOCALHOST:9889", "127.0.0.1", true},
      {"localhost.:9889", "127.0.0.1", true},
      {"127.0.0.1:9889", "127.0.0.1", true},
      {"[::1]:9889", "::1", true},
      {"[::1]", "127.0.0.1", true},
      {"192.168.1.5:9889", "192.168.1.5", true},
      {"192.168.1.5", "127.0.0.1", true},  // the bound address
      {"10.0.0.9:9889", "10.0.0.9", true},  // the address the client typed
      {"[fe80::1]:9889", "fe80::1", true},
      {"console.shop.example", "10.0.0.9", true},
      {"Console.Shop.Example:8443", "10.0.0.9", true},
      {name, "10.0.0.9", true},
      {name + ":9889", "10.0.0.9", true},
      {"", "10.0.0.9", true},  // no Host header: no browser
      {"evil.example", "127.0.0.1", false},
      {"evil.example:9889", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"10.0.0.8:9889", "10.0.0.9", false},
      {"127.0.0.2", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"localhost:http", "127.0.0.1", false},
      {"local host", "127.0.0.1", false},
      {"::1", "::1", false},  // an IPv6 Host needs its brackets
      {"console.shop.example@evil.example", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts.Serves(c.host, c.local), c.served) << c.host << " on " << c.local;
}

TEST(ServedHostsTest, LoopbackAddressesAreRecognisedInEveryForm) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "localhost", "[::1]"})
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "10.0.0.1", "::ffff:10.0.0.1", "128.0.0.1", "localhost.example", ""})
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

}  // namespace
}  // namespace courio
