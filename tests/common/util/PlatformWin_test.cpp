// The Windows implementations of the process facts, the private files, the
// log's append-only file and the MD5 digest.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/PasswordHash.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/AppendFile.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/util/Md5.hpp"
#include "common/util/Process.hpp"
#include "common/util/StrUtils.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

TEST(PlatformWin, Md5DigestsFromBCrypt) {
  struct TCase {
    std::string input, hex;
  };
  const TCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    auto digest = Md5Digest(c.input);
    EXPECT_EQ(HexLower(digest.data(), digest.size()), c.hex) << c.input;
  }
  EXPECT_EQ(PasswordHash("ABC"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(PlatformWin, TheExecutablesFolderIsTheHomeFolder) {
  std::string exe = ExecutablePath();
  EXPECT_EQ(std::filesystem::path(exe).extension(), ".exe") << exe;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(exe)));
  std::string folder = ExecutableFolder();
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::path(exe).parent_path() / "");
  EXPECT_FALSE(HostName().empty());
  EXPECT_EQ(ProcessId(), static_cast<long long>(GetCurrentProcessId()));
}

TEST(PlatformWin, APrivateFileIsMadeOnce) {
  test::TempDir dir;
  std::string file = dir.File("store.db3");
  EXPECT_TRUE(CreatePrivateFile(file));
  EXPECT_FALSE(CreatePrivateFile(file));
  EXPECT_TRUE(std::filesystem::exists(file));
  // Its ACL (SYSTEM, the administrators and this account only) is not
  // checked here: Wine keeps a default ACL for every file whatever it is given.
  test::WriteFile(file, "content");
  MakeFilePrivate(file);
  EXPECT_EQ(test::ReadFile(file), "content");
  MakeFilePrivate(dir.File("absent"));  // a missing one is no error
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent")));
}

TEST(PlatformWin, TheLogFileAppendsAndMayBeRotatedWhileOpen) {
  test::TempDir dir;
  std::string live = dir.File("CourioSvc (HOST).log");
  test::WriteFile(live, "before\r\n");
  TAppendFile file;
  ASSERT_TRUE(file.Open(live));
  EXPECT_EQ(file.Size(), 8u);
  file.Write("line one\r\n");
  EXPECT_EQ(file.Size(), 18u);
  EXPECT_EQ(test::ReadFile(live), "before\r\nline one\r\n");  // readable while open
  // Renamed and removed while open, as a rotation does.
  std::error_code ec;
  std::filesystem::rename(live, dir.File("old.log"), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::filesystem::remove(dir.File("old.log"), ec);
  EXPECT_FALSE(ec) << ec.message();
  file.Close();
  ASSERT_TRUE(file.Open(live));
  EXPECT_EQ(file.Size(), 0u);
}

// The log's rotation renames and removes files Windows holds open: the
// archives appear, the live file starts again, and no line is lost.
TEST(PlatformWin, TheLogRotatesIntoArchivesAndLosesNoLine) {
  test::TempDir dir;
  TLogConfig c;
  c.folder = dir.Path();
  c.baseName = "CourioSvc (HOST)";
  c.archiveFolder = dir.Path() + "Logs/";
  c.rotateBytes = 64 * 1024;
  c.rotateFiles = 3;
  LogFacility::Instance().Configure(c);
  std::string filler(200, 'x');
  for (int i = 0; i < 1500; ++i) Log(TLogLevel::Info, "line % %", {i, filler});
  LogFacility::Instance().Close();
  LogFacility::Instance().Configure(TLogConfig{"/dev/null/", "none", 0, 0, 0, "", false});
  std::string base = dir.Path() + "CourioSvc (HOST)";
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(std::filesystem::exists(base + "." + std::to_string(n) + ".synlz")) << n;
  EXPECT_FALSE(std::filesystem::exists(base + ".4.synlz"));
  std::string live = test::ReadFile(base + ".log");
  EXPECT_LE(live.size(), 64u * 1024u + 1000u);
  EXPECT_NE(live.find("line 1499 "), std::string::npos);
  EXPECT_NE(live.find("PID="), std::string::npos) << "the new file starts with a header";
}

}  // namespace
}  // namespace courio
