// The service as a real process on the stand-ins: its start and stop lines,
// and stopping while the POS is unreachable.
#include <gtest/gtest.h>

#include "integration/IntegrationSupport.hpp"
#include "support/SilentListener.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// Keeps only the log lines that carry the fixed 24-character prefix (a digit first, a space at
// index 8) and returns their text after it. Any other line, whether shorter or of another shape,
// is dropped.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : test::SplitLines(log))
    if (line.size() >= 24 && line[8] == ' ' && std::isdigit(static_cast<unsigned char>(line[0])))
      out.push_back(line.substr(24));
  return out;
}

size_t IndexOf(const std::vector<std::string>& m, const std::string& line) {
  // Returns the index of the first exact match, or m.size() when there is none, which is why
  // callers compare the result with m.size().
  return static_cast<size_t>(std::find(m.begin(), m.end(), line) - m.begin());
}

// Whether the log holds the message `line`, from one reading of the growing log.
bool Logged(const std::string& log, const std::string& line) {
  // Compares whole messages, so a line that merely contains `line` does not count.
  auto m = Messages(log);
  return IndexOf(m, line) < m.size();
}

TEST(ServiceLifecycleTest, ANormalStartAndStopLogsTheLinesInOrderAndCreatesTheStore) {
  test::TServiceOnStandIns env;
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("[TCourioBackend.Start] Starting Backend") != std::string::npos; }, 20s))
      << env.Log();
  // Times the stop alone: StopService must return 0 within 1.5 s of being asked.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(env.StopService(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  auto m = Messages(env.Log());
  std::vector<std::string> order = {
      "--------- COURIO SERVICE ---------",
      "[TsvcCourio.NtServiceStart] Starting Service",
      "[TsvcCourio.NtServiceExecute] Starting Execute",
      "[TCourioBackend.Initialise] Initialising Backend",
      "[TCourioBackend.Initialise] Make sure we can connect to the DB",
      "[TCourioBackend.Initialise] Connecting to local DB",
      "[TCourioBackend.Initialise] Create the Event Trackers",
      "[TCourioBackend.Initialise] Creating Event Tracker : NewInvoice",
      "[TCourioBackend.Start] Starting Backend",
      "[TsvcCourio.NtServiceStop] Stopping Service",
      "[TsvcCourio.NtServiceStop] Stopping Backend",
      "[TCourioBackend.Stop] Stopping Backend",
      "[TsvcCourio.NtServiceStop] Finalising Backend",
      "[TCourioBackend.Finalise] Finalising Backend",
      "[TsvcCourio.NtServiceExecute] Stopping Execute",
      "Courio Service Ending",
  };
  // Each line's first occurrence must exist and come no earlier than the one before. ASSERT_LT
  // ends the test at the first missing line, so the order check never runs on the m.size()
  // sentinel.
  size_t last = 0;
  for (const auto& line : order) {
    size_t at = IndexOf(m, line);
    ASSERT_LT(at, m.size()) << "missing: " << line;
    EXPECT_GE(at, last) << "out of order: " << line;
    last = at;
  }
  // sqlite_sequence is left out because SQLite adds it itself for AUTOINCREMENT tables. Sorted by
  // name, the rest must be exactly these five.
  auto tables = env.StoreRows("SELECT name FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence' ORDER BY name");
  EXPECT_EQ(JsonDump(tables), R"([{"name":"DriverEvent"},{"name":"InvoiceEvent"},{"name":"RemoteEvent"},{"name":"Settings"},{"name":"SkippedInvoice"}])");
}

TEST(ServiceLifecycleTest, APausedServiceKeepsItsWorkersRunningAndStillStops) {
  test::TServiceOnStandIns env;
  env.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("[TCourioBackend.Start] Starting Backend") != std::string::npos; }, 20s));
  env.Signal(SIGUSR1);  // pause: only the service thread waits
  std::this_thread::sleep_for(200ms);
  // The invoice is rung only after the pause has had 200 ms to take effect, so its arrival shows
  // the workers run on while paused.
  possim::RingInvoice(env.PosPath());
  ASSERT_TRUE(test::WaitUntil([&] { return env.Received("POST", "/api/delivery/json").size() == 1; }, 40s))
      << "the tracker and the uploader went on while paused\n" << env.Log();
  env.Signal(SIGUSR2);  // continue
  env.Signal(SIGUSR1);  // and pause again: a stop request still ends the service
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(env.StopService(), 0);
  EXPECT_NE(env.Log().find("[TsvcCourio.NtServiceExecute] Stopping Execute"), std::string::npos);
}

// rfind with position 0 looks only at the start, so this is a prefix test. It returns m.size()
// when no message starts with prefix.
size_t IndexStarting(const std::vector<std::string>& m, const std::string& prefix) {
  return static_cast<size_t>(
      std::find_if(m.begin(), m.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) - m.begin());
}

// Counts every message that starts with prefix, using the same prefix test.
size_t CountStarting(const std::vector<std::string>& m, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(m.begin(), m.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(ServiceLifecycleTest, WithThePosUnreachableTheErrorIsFoldedAndSigtermStillStopsWithinASecond) {
  test::TServiceOnStandIns env;
  std::filesystem::remove(env.PosPath());  // the registry names a database that is not there
  env.StartService();
  // Waits for two errors: the first one alone, then the line that folds its repeats.
  ASSERT_TRUE(test::WaitUntil([&] {
    return CountStarting(Messages(env.Log()), "[TCourioBackend.Initialise] Error : ") >= 2;
  }, 20s)) << env.Log();
  std::this_thread::sleep_for(2s);  // retries at 0.1, 0.3, 0.7, 1.5 s ... the same error each time
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(env.StopService(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  auto m = Messages(env.Log());
  size_t wait = IndexOf(m, "[TCourioBackend.Initialise] Make sure we can connect to the DB");
  ASSERT_LT(wait, m.size());
  // The POS database line, naming the registry file and the database it points at, must come
  // before the wait for the connection.
  EXPECT_LT(IndexStarting(m, "[TCourioBackend.Initialise] POS database : " + env.HomeFile("Plinth.reg") +
                                ": database " + env.PosPath() + " (Driver=SQLite3;Database=" + env.PosPath() + ";"),
            wait)
      << env.Log();
  std::vector<std::string> errors;
  // Only errors after the wait are collected. There must be just two, the first and then a count
  // of the repeats, however many retries ran in the 2 s.
  for (size_t i = wait; i < m.size(); ++i)
    if (m[i].rfind("[TCourioBackend.Initialise] Error : ", 0) == 0) errors.push_back(m[i]);
  ASSERT_EQ(errors.size(), 2u) << "the first, then the count of its repeats\n" << env.Log();
  EXPECT_NE(errors[1].find(" more times)"), std::string::npos) << errors[1];
  EXPECT_EQ(IndexOf(m, "[TCourioBackend.Initialise] Connecting to local DB"), m.size()) << "nothing else was built";
  EXPECT_LT(IndexOf(m, "Courio Service Ending"), m.size());
  EXPECT_FALSE(std::filesystem::exists(env.StorePath() + "-wal"));
}

// A registry file without the connection string: the start says which file it
// read and what is missing; the technician fixes the file and the waiting
// service connects, without a restart.
TEST(ServiceLifecycleTest, AFixedRegistryFileIsPickedUpWithoutARestart) {
  test::TServiceOnStandIns env;
  // The file holds only a Path value, so the start must report that this file has no
  // MSDE-ConnectionString and log an empty connection string.
  const std::string reg = env.HomeFile("Plinth.reg");
  test::WriteFile(reg, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Plinth]\r\n\"Path\"=\"C:\\\\Plinth\"\r\n");
  env.StartService();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Logged(env.Log(), "[TCourioBackend.Initialise] Error : The connection string is empty"); }, 20s))
      << env.Log();
  EXPECT_TRUE(Logged(env.Log(), "[TCourioBackend.Initialise] POS database : " + reg + " holds no MSDE-ConnectionString"))
      << env.Log();
  std::this_thread::sleep_for(1s);
  // The fixed text goes to a new file that is then renamed over the old one, so the waiting
  // service never reads a half-written file.
  test::WriteFile(reg + ".new", possim::RegFileText(env.PosPath()));
  std::filesystem::rename(reg + ".new", reg);
  ASSERT_TRUE(test::WaitUntil([&] {
    return env.Log().find("[TCourioBackend.Start] Starting Backend") != std::string::npos;
  }, 20s)) << env.Log();
  auto m = Messages(env.Log());
  // The database line naming the fixed file comes before the connection to the local store,
  // showing that the same running service connected.
  EXPECT_LT(IndexStarting(m, "[TCourioBackend.Initialise] POS database : " + reg + ": database " + env.PosPath() +
                                " (Driver=SQLite3;Database=" + env.PosPath() + ";"),
            IndexOf(m, "[TCourioBackend.Initialise] Connecting to local DB"))
      << env.Log();
  EXPECT_EQ(env.StopService(), 0);
}

// The cloud accepts the connections and never answers: the remote trackers'
// requests hang (for the 90 s time-out, were nothing done). A stop abandons
// them; the process ends within a second and logs its last line.
TEST(ServiceLifecycleTest, SigtermEndsTheServiceWithinASecondWhileRequestsHangOnASilentCloud) {
  test::TSilentListener silent;
  test::TServiceOnStandIns env;
  // The WebService setting in the store is pointed at the silent listener before the start, so the
  // service reads it when it starts.
  TSQLiteDatabase(env.StorePath())
      .Execute("UPDATE Settings SET Value = '{\"Url\":\"" + silent.BaseURL() + "\"}' WHERE Name = 'WebService'");
  env.StartService();
  // Two accepted connections mean at least two requests now hang.
  ASSERT_TRUE(test::WaitUntil([&] { return silent.Accepted() >= 2; }, 40s)) << env.Log();
  std::this_thread::sleep_for(500ms);  // the requests are out, their answers awaited
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(env.StopService(), 0);
  // The stop must end within a second despite the hanging requests, and the last message must
  // still be the ending line.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  auto m = Messages(env.Log());
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "Courio Service Ending") << env.Log();
}

}  // namespace
}  // namespace courio
