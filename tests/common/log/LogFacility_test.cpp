/*
 * Exercises the process-wide log singleton through Configure, Log and Close, pointing it at a
 * fresh temporary folder and then reading the files it leaves there. The checks cover the layout
 * of each line, the header written at each start, and masking of secrets in lines and in the
 * environment listing. They also cover size-based rotation into numbered gzip archives, the
 * back-off when an archive cannot be written, and moving old log files into month folders on
 * Close. The singleton outlives every test, so the fixture's TearDown reconfigures it after each
 * one.
 */
#include "common/log/LogFacility.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>

#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace courio {
namespace {

// Reads a whole gzip file into memory through zlib, 64 KiB per gzread, so a test can compare what
// an archive holds; a read of zero or less ends the loop.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Shared config: live files go in the temp folder and archives under its Logs/ subfolder. The base
// name holds a blank and parentheses, so the live file is "<folder>CourioSvc (host).log".
TLogConfig ConfigIn(const test::TempDir& dir) {
  TLogConfig c;
  c.folder = dir.Path();
  c.baseName = "CourioSvc (host)";
  c.archiveFolder = dir.Path() + "Logs/";
  return c;
}

class LogFacilityTest : public ::testing::Test {
 protected:
  // Replaces the config before dir_ is destroyed, so the singleton no longer names this test's
  // folder when the next test starts.
  void TearDown() override { LogFacility::Instance().Configure(TLogConfig{"/dev/null/", "none", 0, 0, 0, "", false}); }
  test::TempDir dir_;
};

TEST_F(LogFacilityTest, LineLayoutIsStampTagTextCrLf) {
  LogFacility::Instance().Configure(ConfigIn(dir_));
  Log(TLogLevel::Info, "[TA.B] plain");
  Log(TLogLevel::Exception, "[TA.B] Error : %", {"went wrong"});
  Log(TLogLevel::Error, "[TA.B] % and %", {1, "two"});
  Log(TLogLevel::Debug, "[TA.B] debug");
  std::string text = test::ReadFile(dir_.Path() + "CourioSvc (host).log");
  // Groups: an eight-digit date, the time to the second, a two-digit fraction, the level tag
  // padded to one width with its blanks, then the text. The pattern ends in \r, which is appended
  // to each split line before matching.
  std::regex line(R"((\d{8}) (\d{6})(\d{2})( info  | EXC   | ERROR | debug )(.*)\r)");
  std::vector<std::string> messages;
  for (const auto& raw : test::SplitLines(text)) {
    // Only stamped lines are checked. Anything shorter than nine characters, not starting with a
    // digit, or without a blank after the eight-digit date (header lines, for instance) is
    // skipped.
    if (raw.size() < 9 || !std::isdigit(static_cast<unsigned char>(raw[0])) || raw[8] != ' ') continue;
    std::smatch m;
    std::string withCr = raw + "\r";
    ASSERT_TRUE(std::regex_match(withCr, m, line)) << raw;
    // The fraction is the millisecond count divided by 16, so its largest value is 999 / 16 = 62
    // in integer division.
    EXPECT_LE(std::stoi(m[3]), 62) << "milliseconds / 16";
    messages.push_back(m[4].str() + m[5].str());
  }
  // Each % takes the next argument in order, numbers and strings alike. The Debug line is present,
  // so this config writes Debug level.
  EXPECT_EQ(messages, (std::vector<std::string>{" info  [TA.B] plain", " EXC   [TA.B] Error : went wrong",
                                                " ERROR [TA.B] 1 and two", " debug [TA.B] debug"}));
  EXPECT_NE(text.find("[TA.B] plain\r\n"), std::string::npos) << "lines end with CR LF";
}

TEST_F(LogFacilityTest, RestartAppendsAfterANewHeader) {
  LogFacility::Instance().Configure(ConfigIn(dir_));
  Log(TLogLevel::Info, "first run");
  LogFacility::Instance().Close();
  LogFacility::Instance().Configure(ConfigIn(dir_));
  Log(TLogLevel::Info, "second run");
  std::string text = test::ReadFile(dir_.Path() + "CourioSvc (host).log");
  size_t first = text.find("first run"), second = text.find("second run");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // Searching for "PID=" only after the first message finds the header of the second run, so the
  // restart added to the same file and kept the earlier line.
  size_t secondHeader = text.find("PID=", first);
  EXPECT_TRUE(secondHeader != std::string::npos && secondHeader < second);
}

TEST_F(LogFacilityTest, SecretsAreMaskedInEveryLine) {
  LogFacility::Instance().Configure(ConfigIn(dir_));
  Log(TLogLevel::Info, R"(Request : {"driver_external_id":"PLINTH_1","password_hash":"0cc175b9c0f1b6a831c399e269772661"})");
  Log(TLogLevel::Info, "Connecting Driver=FreeTDS;Server=pos;UID=sa;PWD=s3cret;Database=Plinth");
  std::string text = test::ReadFile(dir_.Path() + "CourioSvc (host).log");
  // Both shapes are masked in place: the JSON value of "password_hash" and the PWD= field of a
  // connection string, with the rest of each line kept.
  EXPECT_EQ(text.find("0cc175b9"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find(R"("password_hash":"***")"), std::string::npos);
  EXPECT_NE(text.find("PWD=***;Database=Plinth"), std::string::npos);
}

TEST_F(LogFacilityTest, RotationKeepsAtMostNineCompressedArchivesNumberedFromOne) {
  TLogConfig c = ConfigIn(dir_);
  // 2048 * 1024 = 2,097,152 bytes per live file. Each line carries 1000 filler characters plus
  // stamp and tag, so about 2100 lines fill one file.
  c.rotateBytes = 2048 * 1024;
  LogFacility::Instance().Configure(c);
  std::string filler(1000, 'x');
  // A little over ten rotations' worth of lines.
  for (int i = 0; i < 2100 * 11; ++i) Log(TLogLevel::Info, "line % %", {i, filler});
  std::string base = dir_.Path() + "CourioSvc (host)";
  for (int n = 1; n <= 9; ++n) EXPECT_TRUE(fs::exists(base + "." + std::to_string(n) + ".synlz")) << n;
  EXPECT_FALSE(fs::exists(base + ".10.synlz"));
  // The live file may pass the limit by at most about one line, hence the 2000-byte allowance.
  EXPECT_LE(fs::file_size(base + ".log"), 2048u * 1024u + 2000u);
  // Archive 1 holds the newest rotated content, readable by zcat.
  std::string newest = Gunzip(base + ".1.synlz");
  EXPECT_NE(newest.find("PID="), std::string::npos) << "each file starts with a header";
  size_t lastLine = newest.rfind("line ");
  ASSERT_NE(lastLine, std::string::npos);
  // Adding 5 skips "line " to reach the counter.
  int lastInArchive = std::stoi(newest.substr(lastLine + 5));
  std::string live = test::ReadFile(base + ".log");
  size_t firstLive = live.find("line ");
  ASSERT_NE(firstLive, std::string::npos);
  // The first counter in the live file must follow the last one in archive 1, so the line that
  // triggered the rotation landed on one side or the other.
  EXPECT_EQ(std::stoi(live.substr(firstLive + 5)), lastInArchive + 1) << "no line is lost at a rotation";
}

// A full disk during a rotation: RLIMIT_FSIZE makes every write beyond 1 KB
// fail as ENOSPC would, so the archive cannot be written. The archives and
// the live file stay as they were, and the rotation is not tried again (and
// again) on every line.
TEST_F(LogFacilityTest, ARotationThatCannotWriteItsArchiveKeepsTheArchivesAndBacksOff) {
  TLogConfig c = ConfigIn(dir_);
  c.rotateBytes = 64 * 1024;
  const std::string base = dir_.Path() + "CourioSvc (host)";
  auto archive = [&](int n) { return base + "." + std::to_string(n) + ".synlz"; };
  for (int n = 1; n <= 9; ++n) test::WriteFile(archive(n), "archive " + std::to_string(n));
  // A live file above the limit, of text that does not compress below 1 KB.
  std::mt19937 random(7);
  std::string noise;
  // The seed 7 gives the same noise on every run. The 70000 characters pass the 64 KiB =
  // 65536-byte limit, and random hex digits with a newline every 100 characters do not compress
  // below the 1 KB write limit.
  for (int i = 0; i < 70000; ++i) noise += (i % 100 == 99) ? '\n' : "0123456789abcdef"[random() % 16];
  test::WriteFile(base + ".log", noise);
  LogFacility::Instance().Configure(c);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // makes the write call fail instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit full = old;
  // Only the soft limit changes; the hard limit stays as it was, so restoring the old soft limit
  // afterwards is allowed.
  full.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  // Twenty lines, each a chance to retry the rotation under the 1 KB limit.
  for (int i = 0; i < 20; ++i) Log(TLogLevel::Info, "line %", {i});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  for (int n = 1; n <= 9; ++n) EXPECT_EQ(test::ReadFile(archive(n)), "archive " + std::to_string(n)) << n;
  EXPECT_FALSE(fs::exists(archive(10)));
  EXPECT_FALSE(fs::exists(archive(1) + ".tmp")) << "a half-written archive is removed";
  EXPECT_EQ(test::ReadFile(base + ".log"), noise);
  // Room again: lines are written at once; the rotation waits for its back-off.
  Log(TLogLevel::Info, "room again");
  std::string live = test::ReadFile(base + ".log");
  EXPECT_EQ(live.compare(0, noise.size(), noise), 0);
  EXPECT_NE(live.find("room again"), std::string::npos);
  EXPECT_EQ(test::ReadFile(archive(1)), "archive 1");
}

// The header lists the service's environment; values whose names say they
// are secrets (in any case) are masked.
TEST_F(LogFacilityTest, TheHeaderMasksSecretEnvironmentValues) {
  const std::pair<const char*, const char*> vars[] = {
      {"COURIO_ADMIN_AUTH", "tech:s3cr3t-a"}, {"COURIO_CLOUD_TOKEN", "s3cr3t-b"}, {"COURIO_Api_Key", "s3cr3t-c"},
      {"COURIO_DB_PASSWORD", "s3cr3t-d"},     {"COURIO_SECRET", "s3cr3t-e"},      {"COURIO_HOME", "/srv/courio"}};
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  LogFacility::Instance().Configure(ConfigIn(dir_));
  Log(TLogLevel::Info, "started");
  for (const auto& [name, value] : vars) ::unsetenv(name);
  std::string text = test::ReadFile(dir_.Path() + "CourioSvc (host).log");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  for (const char* masked : {"COURIO_ADMIN_AUTH=***", "COURIO_CLOUD_TOKEN=***", "COURIO_Api_Key=***",
                             "COURIO_DB_PASSWORD=***", "COURIO_SECRET=***"})
    EXPECT_NE(text.find(masked), std::string::npos) << masked;
  EXPECT_NE(text.find("COURIO_HOME=/srv/courio"), std::string::npos);
}

TEST_F(LogFacilityTest, CloseArchivesLogFilesTwoOrMoreDaysOldIntoTheirMonthFolder) {
  LogFacility::Instance().Configure(ConfigIn(dir_));
  Log(TLogLevel::Info, "current");
  std::string old = dir_.Path() + "CourioSvc (other).log";
  std::string recent = dir_.Path() + "recent.log";
  test::WriteFile(old, "old content\r\n");
  test::WriteFile(recent, "recent content\r\n");
  // 2024-02-10 12:00 local time for the old file, one day ago for the recent one.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from zero, so 124 and 1 mean February 2024. A tm_isdst of
  // -1 lets mktime decide daylight saving.
  tm.tm_year = 124, tm.tm_mon = 1, tm.tm_mday = 10, tm.tm_hour = 12, tm.tm_isdst = -1;
  // utimes takes the access time, then the modification time; both get the same instant.
  timeval times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);
  timeval dayAgo[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
  ASSERT_EQ(utimes(recent.c_str(), dayAgo), 0);
  LogFacility::Instance().Close();
  // The file goes under Logs/log/ in a YYYYMM folder taken from its modification time, with
  // ".synlz" appended to its full name.
  std::string archived = dir_.Path() + "Logs/log/202402/CourioSvc (other).log.synlz";
  ASSERT_TRUE(fs::exists(archived));
  EXPECT_EQ(Gunzip(archived), "old content\r\n");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  // The one-day-old file and the live file stay in place; only the file dated 2024 was moved.
  EXPECT_TRUE(fs::exists(dir_.Path() + "CourioSvc (host).log"));
}

}  // namespace
}  // namespace courio
