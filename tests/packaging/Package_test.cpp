// The Debian package: built with CPack from this build folder, then
// installed, upgraded, removed and purged with dpkg in a throw-away root
// (dpkg --root; the maintainer scripts honour $DPKG_ROOT), so this machine's
// own installation, users and units stay untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/util/StrUtils.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TRun {
  int status;
  std::string output;
};

TRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  test::ChildProcess p(argv, env);
  int status = p.Wait(180s);
  return {status, p.Output()};
}

// A root that dpkg accepts: its database and the account files the
// scripts' useradd --prefix edits.
void MakeRoot(const std::string& root) {
  fs::create_directories(root + "/var/lib/dpkg/info");
  fs::create_directories(root + "/var/lib/dpkg/updates");
  fs::create_directories(root + "/etc");
  test::WriteFile(root + "/var/lib/dpkg/status", "");
  test::WriteFile(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  test::WriteFile(root + "/etc/group", "root:x:0:\n");
  test::WriteFile(root + "/etc/shadow", "root:*:19000:0:99999:7:::\n");
  test::WriteFile(root + "/etc/gshadow", "root:*::\n");
  chmod((root + "/etc/shadow").c_str(), 0640);
  chmod((root + "/etc/gshadow").c_str(), 0640);
  if (fs::exists("/etc/login.defs")) fs::copy_file("/etc/login.defs", root + "/etc/login.defs");
}

std::string Deb(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".deb") return e.path().string();
  return "";
}

std::string UserLine(const std::string& passwd, const std::string& user) {
  for (const auto& line : test::SplitLines(passwd))
    if (line.rfind(user + ":", 0) == 0) return line;
  return "";
}

TEST(PackageTest, InstallsRunsUpgradesAndRemovesCleanlyInAThrowAwayRoot) {
  if (!fs::exists("/usr/bin/dpkg") || !fs::exists("/usr/bin/cpack")) GTEST_SKIP() << "dpkg or cpack is not installed";
  test::TempDir work;
  const std::string config = test::BuildDir() + "/CPackConfig.cmake";
  ASSERT_TRUE(fs::exists(config));
  auto first = RunTool({"/usr/bin/cpack", "-G", "DEB", "--config", config, "-B", work.File("v1")});
  ASSERT_EQ(first.status, 0) << first.output;
  auto second = RunTool({"/usr/bin/cpack", "-G", "DEB", "--config", config, "-B", work.File("v2"), "-D", "CPACK_DEBIAN_PACKAGE_RELEASE=2"});
  ASSERT_EQ(second.status, 0) << second.output;
  const std::string v1 = Deb(work.File("v1")), v2 = Deb(work.File("v2"));
  ASSERT_FALSE(v1.empty());
  ASSERT_FALSE(v2.empty());
  ASSERT_NE(fs::path(v1).filename(), fs::path(v2).filename());

  auto contents = RunTool({"/usr/bin/dpkg-deb", "--contents", v1});
  for (const char* path : {"./usr/bin/CourioSvc", "./usr/bin/courio-settings", "./usr/lib/systemd/system/CourioService.service",
                           "./usr/share/courio/HTTP/views/status.html", "./usr/share/doc/courio-svc/GUIDE.md",
                           "./usr/share/doc/courio-svc/Plinth.reg"})
    EXPECT_NE(contents.output.find(path), std::string::npos) << path << contents.output;

  const std::string hostPasswd = test::ReadFile("/etc/passwd");
  const bool hostUnit = fs::exists("/usr/lib/systemd/system/CourioService.service");
  const std::string root = work.File("root");
  MakeRoot(root);
  auto dpkg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                                     "--log=/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  };

  // Install: the user, its home folder, the unit, the console's files.
  auto install = dpkg({"-i", v1});
  ASSERT_EQ(install.status, 0) << install.output;
  std::string user = UserLine(test::ReadFile(root + "/etc/passwd"), "courio");
  ASSERT_FALSE(user.empty()) << test::ReadFile(root + "/etc/passwd");
  EXPECT_NE(user.find(":/var/lib/courio:/usr/sbin/nologin"), std::string::npos) << user;
  struct stat home {};
  ASSERT_EQ(stat((root + "/var/lib/courio").c_str(), &home), 0);
  EXPECT_EQ(std::to_string(home.st_uid), test::SplitLines(ReplaceAll(user, ":", "\n"))[2]) << "owned by the user";
  EXPECT_EQ(home.st_mode & 0777, 0750u);
  EXPECT_EQ(fs::read_symlink(root + "/var/lib/courio/HTTP"), "/usr/share/courio/HTTP");
  std::string unit = test::ReadFile(root + "/usr/lib/systemd/system/CourioService.service");
  for (const char* line : {"Type=notify\n", "User=courio\n", "ExecStart=/usr/bin/CourioSvc --home /var/lib/courio\n",
                           "WatchdogSec=120\n", "Restart=on-failure\n", "UMask=0077\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  auto help = RunTool({root + "/usr/bin/CourioSvc", "--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find("Usage: CourioSvc"), std::string::npos);
  EXPECT_NE(help.output.find("  status "), std::string::npos);

  // Upgrade: the store and the user stay as they were.
  test::WriteFile(root + "/var/lib/courio/CourioSvc.db3", "the shop's events");
  auto upgrade = dpkg({"-i", v2});
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_NE(RunTool({"/usr/bin/dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "courio-svc"}).output.find("-2"),
            std::string::npos);
  EXPECT_EQ(UserLine(test::ReadFile(root + "/etc/passwd"), "courio"), user) << "the same user, once";
  EXPECT_EQ(test::ReadFile(root + "/var/lib/courio/CourioSvc.db3"), "the shop's events");
  EXPECT_EQ(RunTool({root + "/usr/bin/CourioSvc", "--help"}).status, 0);

  // Removal takes the program and keeps the data; purge takes the user too.
  auto remove = dpkg({"--remove", "courio-svc"});
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_FALSE(fs::exists(root + "/usr/bin/CourioSvc"));
  EXPECT_FALSE(fs::exists(root + "/usr/lib/systemd/system/CourioService.service"));
  EXPECT_FALSE(fs::exists(root + "/usr/share/courio/HTTP"));
  EXPECT_EQ(test::ReadFile(root + "/var/lib/courio/CourioSvc.db3"), "the shop's events");
  auto purge = dpkg({"--purge", "courio-svc"});
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_TRUE(UserLine(test::ReadFile(root + "/etc/passwd"), "courio").empty());
  EXPECT_FALSE(fs::is_symlink(root + "/var/lib/courio/HTTP"));
  EXPECT_EQ(test::ReadFile(root + "/var/lib/courio/CourioSvc.db3"), "the shop's events") << "the data is never deleted";
  EXPECT_NE(purge.output.find("the store and the logs stay in /var/lib/courio"), std::string::npos) << purge.output;

  // Nothing of this machine changed.
  EXPECT_EQ(test::ReadFile("/etc/passwd"), hostPasswd);
  EXPECT_EQ(fs::exists("/usr/lib/systemd/system/CourioService.service"), hostUnit);
}

}  // namespace
}  // namespace courio
