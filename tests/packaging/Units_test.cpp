// The two units (the package's, and the one `CourioSvc install` writes) are
// the same sandbox, systemd finds nothing wrong in either, and systemd's own
// rating of their exposure stays at 2.0 or lower.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/util/StrUtils.hpp"
#include "service/SystemdUnit.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kAnalyze = "/usr/bin/systemd-analyze";

struct TRun {
  int status;
  std::string output;
};

TRun RunTool(const std::vector<std::string>& argv) {
  test::ChildProcess p(argv);
  int status = p.Wait(120s);
  return {status, p.Output()};
}

std::string WithoutComments(const std::string& text) {
  std::string out;
  for (const auto& line : test::SplitLines(text))
    if (line.empty() || line[0] != '#') out += line + "\n";
  return out;
}

// systemd's overall exposure rating of a unit file (-1 when it gave none).
double Exposure(const std::string& unitFile, const std::string& root = "") {
  std::vector<std::string> argv = {kAnalyze, "security", "--offline=true", "--no-pager"};
  if (!root.empty()) argv.push_back("--root=" + root);
  argv.push_back(unitFile);
  auto run = RunTool(argv);
  std::smatch m;
  static const std::regex kOverall("Overall exposure level for [^:]+: ([0-9.]+)");
  if (!std::regex_search(run.output, m, kOverall)) {
    ADD_FAILURE() << run.output;
    return -1;
  }
  std::cout << unitFile << ": exposure " << m[1] << "\n";
  return std::stod(m[1]);
}

const std::string kPackageUnit = std::string(COURIO_SOURCE_DIR) + "/packaging/CourioService.service";

TEST(UnitsTest, ThePackagesUnitIsTheOneInstallWritesForItsPaths) {
  EXPECT_EQ(WithoutComments(test::ReadFile(kPackageUnit)),
            WithoutComments(UnitText("/usr/bin/CourioSvc", "/var/lib/courio", "courio", "courio")));
  // A copy in a home folder under /home still reads that folder, and one
  // under /tmp keeps the machine's /tmp.
  std::string underHome = UnitText("/home/tech/courio/CourioSvc", "/home/tech/courio/", "tech");
  EXPECT_NE(underHome.find("ProtectHome=read-only\nPrivateTmp=yes\n"), std::string::npos) << underHome;
  EXPECT_NE(underHome.find("ReadWritePaths=/home/tech/courio/\n"), std::string::npos) << underHome;
  EXPECT_NE(underHome.find("User=tech\nGroup=tech\n"), std::string::npos) << underHome;
  std::string underTmp = UnitText("/opt/courio/CourioSvc", "/tmp/shop one");
  EXPECT_NE(underTmp.find("ProtectHome=yes\nPrivateDevices=yes\n"), std::string::npos) << underTmp;
  EXPECT_NE(underTmp.find("ReadWritePaths=\"/tmp/shop one\"\n"), std::string::npos) << underTmp;
  EXPECT_EQ(underTmp.find("User="), std::string::npos) << "a folder root owns: root";
}

TEST(UnitsTest, SystemdFindsNothingWrongAndRatesBothUnitsAtMostTwo) {
  if (!fs::exists(kAnalyze)) GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps.sh installs it)";
  // The package's unit, in a root holding what the unit names and the
  // machine's own systemd units (verify loads the targets it is wanted by).
  test::TempDir root;
  fs::create_directories(root.File("usr/lib/systemd"));
  fs::create_directories(root.File("usr/bin"));
  fs::copy("/usr/lib/systemd/system", root.File("usr/lib/systemd/system"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(kPackageUnit, root.File("usr/lib/systemd/system/CourioService.service"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(test::BuildDir() + "/CourioSvc", root.File("usr/bin/CourioSvc"));
  auto package = RunTool({kAnalyze, "verify", "--root=" + root.Path(), "CourioService.service"});
  EXPECT_EQ(package.status, 0) << package.output;
  EXPECT_EQ(Trim(package.output), "") << "clean: no warning either";

  // The unit install writes, for this build's executable.
  test::TempDir units, home;
  auto install = RunTool({test::BuildDir() + "/CourioSvc", "install", "--home", home.Path(), "--systemd-dir", units.Path()});
  ASSERT_EQ(install.status, 0) << install.output;
  const std::string written = units.File("CourioService.service");
  auto verify = RunTool({kAnalyze, "verify", written});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(Trim(verify.output), "") << verify.output;

  EXPECT_LE(Exposure("CourioService.service", root.Path()), 2.0);
  EXPECT_LE(Exposure(written), 2.0) << test::ReadFile(written);
  // As a service user, the way install writes it for a folder that user owns.
  test::WriteFile(units.File("AsUser.service"), UnitText(test::BuildDir() + "/CourioSvc", "/srv/courio", "courio"));
  EXPECT_LE(Exposure(units.File("AsUser.service")), 2.0);
}

}  // namespace
}  // namespace courio
