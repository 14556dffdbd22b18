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

// systemctl as the maintainer scripts see it: records every call and keeps
// the unit's enabled and running state in files.
const char* const kSystemctlStandIn = R"(#!/bin/sh
state="$SYSTEMCTL_STATE"
echo "$*" >> "$state/calls"
for a in "$@"; do
  case "$a" in
    -*) ;;
    *) set -- "$a" ; break ;;
  esac
done
case "$1" in
  enable) touch "$state/enabled" ;;
  disable) rm -f "$state/enabled" ;;
  start) touch "$state/active"; echo start >> "$state/starts" ;;
  restart) touch "$state/active"; echo restart >> "$state/starts" ;;
  try-restart) if [ -f "$state/active" ]; then echo restart >> "$state/starts"; fi ;;
  stop) rm -f "$state/active" ;;
  is-enabled) [ -f "$state/enabled" ] || exit 1 ;;
  is-active) [ -f "$state/active" ] || exit 3 ;;
esac
exit 0
)";

class TSystemctl {
 public:
  TSystemctl() {
    test::WriteFile(bin_.File("systemctl"), kSystemctlStandIn);
    chmod(bin_.File("systemctl").c_str(), 0755);
    fs::create_directories(State());
  }
  std::vector<std::string> Env() const {
    return {"PATH=" + bin_.Path() + ":/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMCTL_STATE=" + State()};
  }
  // The calls since the last look, one per line.
  std::string NewCalls() {
    std::string all = fs::exists(State() + "calls") ? test::ReadFile(State() + "calls") : "";
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  std::string Starts() const { return fs::exists(State() + "starts") ? test::ReadFile(State() + "starts") : ""; }
  bool Enabled() const { return fs::exists(State() + "enabled"); }
  bool Active() const { return fs::exists(State() + "active"); }
  // What the administrator does between package operations.
  void Set(bool enabled, bool active) {
    for (auto [name, on] : {std::pair{"enabled", enabled}, std::pair{"active", active}}) {
      if (on) test::WriteFile(State() + name, "");
      else fs::remove(State() + name);
    }
  }

 private:
  std::string State() const { return state_.Path(); }
  test::TempDir bin_, state_;
  size_t seen_ = 0;
};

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
  // systemd "runs" in the root: the scripts call the stand-in.
  fs::create_directories(root + "/run/systemd/system");
  TSystemctl systemctl;
  auto dpkg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                                     "--log=/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, systemctl.Env());
  };
  const std::string unitName = "CourioService.service";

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
  // A first installation enables the unit; without Plinth.reg it does not start it.
  EXPECT_EQ(systemctl.NewCalls(), "daemon-reload\nenable " + unitName + "\n");
  EXPECT_TRUE(systemctl.Enabled());
  EXPECT_FALSE(systemctl.Active());
  auto help = RunTool({root + "/usr/bin/CourioSvc", "--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find("Usage: CourioSvc"), std::string::npos);
  EXPECT_NE(help.output.find("  status "), std::string::npos);

  // Upgrade of a running service: it runs on, restarted once with the new
  // program; nothing stops it in between and nothing enables it again.
  systemctl.Set(/*enabled=*/true, /*active=*/true);
  test::WriteFile(root + "/var/lib/courio/CourioSvc.db3", "the shop's events");
  auto upgrade = dpkg({"-i", v2});
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_EQ(systemctl.NewCalls(), "daemon-reload\ntry-restart " + unitName + "\n");
  EXPECT_TRUE(systemctl.Active());
  EXPECT_EQ(systemctl.Starts(), "restart\n");
  EXPECT_NE(RunTool({"/usr/bin/dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "courio-svc"}).output.find("-2"),
            std::string::npos);
  EXPECT_EQ(UserLine(test::ReadFile(root + "/etc/passwd"), "courio"), user) << "the same user, once";
  EXPECT_EQ(test::ReadFile(root + "/var/lib/courio/CourioSvc.db3"), "the shop's events");
  EXPECT_EQ(RunTool({root + "/usr/bin/CourioSvc", "--help"}).status, 0);

  // An upgrade of a service the administrator stopped and disabled leaves it so.
  systemctl.Set(/*enabled=*/false, /*active=*/false);
  auto again = dpkg({"-i", v2});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(systemctl.NewCalls(), "daemon-reload\ntry-restart " + unitName + "\n");
  EXPECT_FALSE(systemctl.Enabled());
  EXPECT_FALSE(systemctl.Active());
  EXPECT_EQ(systemctl.Starts(), "restart\n") << "nothing started";

  // Removal stops and disables; installing again enables and starts what was enabled.
  systemctl.Set(/*enabled=*/true, /*active=*/true);
  auto removed = dpkg({"--remove", "courio-svc"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(systemctl.NewCalls(), "--quiet is-enabled " + unitName + "\nstop " + unitName + "\ndisable " + unitName +
                                      "\ndaemon-reload\n");
  EXPECT_FALSE(systemctl.Enabled());
  EXPECT_FALSE(systemctl.Active());
  test::WriteFile(root + "/var/lib/courio/Plinth.reg", "REGEDIT4\n");
  auto reinstall = dpkg({"-i", v2});
  ASSERT_EQ(reinstall.status, 0) << reinstall.output;
  EXPECT_EQ(systemctl.NewCalls(), "daemon-reload\nenable " + unitName + "\nstart " + unitName + "\n");
  EXPECT_TRUE(systemctl.Enabled());
  EXPECT_TRUE(systemctl.Active());
  EXPECT_FALSE(fs::exists(root + "/var/lib/courio/.courio-svc-was-enabled"));

  // Removal takes the program and keeps the data; purge takes the user too.
  systemctl.Set(/*enabled=*/false, /*active=*/false);
  auto remove = dpkg({"--remove", "courio-svc"});
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_FALSE(fs::exists(root + "/var/lib/courio/.courio-svc-was-enabled")) << "it was not enabled";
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
