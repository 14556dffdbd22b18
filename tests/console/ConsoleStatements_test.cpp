// The console's statements stay inside the store and leave nothing behind:
// what they may not do is refused before it runs, and the connection the
// trackers and the uploader share never sees any of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "console/ConsoleStatements.hpp"
#include "store/clsCourioData.hpp"
#include "support/StoreSupport.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// Fixture with the store in one temporary folder and a console-statement runner on that store's
// database. A second, empty folder shows by its listing whether any statement wrote a file outside
// the store. Members are built in declaration order, so both folders exist before store_, and
// store_ before statements_ takes its database.
class ConsoleStatementsTest : public ::testing::Test {
 protected:
  // The runner gets the store's database, the stopping flag (left false here) and a five-second
  // limit. The seeded "Store" row with id 7 gives the later UPDATE and DELETE exactly one row to
  // hit.
  ConsoleStatementsTest()
      : store_(dir_.File("CourioSvc.db3")), statements_(store_.GetDatabase(), stopping_, 5s) {
    test::AddSettingsRow(store_, "Store", {{"id", 7}});
  }
  // The store's own connection (the trackers') still reads and writes.
  void ExpectTheStoreWorks(const std::string& what) {
    TSQLSettings row;
    row.Name = "Probe";
    // Each probe takes a new number from probes_, so repeated calls add distinct rows rather than
    // identical ones.
    row.Value = {{"n", ++probes_}};
    EXPECT_NO_THROW(store_.GetORM().Add(row)) << what;
    TSQLSettings back;
    // Reading back by the ID that Add filled in shows the write reached the store's own
    // connection.
    EXPECT_TRUE(store_.GetORM().Retrieve("Name = ? AND ID = ?", {std::string("Probe"), std::to_string(row.ID)}, back))
        << what;
    EXPECT_EQ(store_.GetDatabase().ExecuteJSON("PRAGMA query_only"), R"([{"query_only":0}])") << what;
  }
  // Lists every entry in outside_. An empty list after a case means no ATTACH, VACUUM INTO,
  // temp_store_directory or load_extension left a file there.
  std::vector<std::string> FilesOutside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside_.Path())) names.push_back(e.path().string());
    return names;
  }
  test::TempDir dir_;
  test::TempDir outside_;
  std::atomic<bool> stopping_{false};
  TCourioDataStore store_;
  TConsoleStatements statements_;
  // Counter behind the distinct probe values.
  int probes_ = 0;
};

TEST_F(ConsoleStatementsTest, WhatReachesOutsideTheStoreOrOutlivesTheStatementIsRefusedBeforeItRuns) {
  const std::string out = outside_.Path();
  struct Case {
    std::string sql;
    // Matched with find, so several cases can share one phrase such as "ATTACH and VACUUM INTO".
    std::string reason;  // part of the error
  };
  const Case cases[] = {
      {"ATTACH DATABASE '" + out + "x.db' AS x", "ATTACH and VACUUM INTO"},
      {"ATTACH '' AS scratch", "ATTACH and VACUUM INTO"},
      {"ATTACH ':memory:' AS m", "ATTACH and VACUUM INTO"},
      {"VACUUM INTO '" + out + "copy.db'", "ATTACH and VACUUM INTO"},
      {"VACUUM main INTO '" + out + "copy2.db'", "ATTACH and VACUUM INTO"},
      {"DETACH DATABASE main", "DETACH"},
      {"PRAGMA query_only=1", "PRAGMA query_only with a value"},
      {"PRAGMA query_only = ON", "PRAGMA query_only with a value"},
      {"PRAGMA journal_mode=DELETE", "PRAGMA journal_mode with a value"},
      {"PRAGMA main.synchronous=OFF", "PRAGMA synchronous with a value"},
      {"PRAGMA writable_schema=1", "PRAGMA writable_schema with a value"},
      {"PRAGMA temp_store_directory='" + out + "'", "with a value"},
      {"PRAGMA busy_timeout(0)", "PRAGMA busy_timeout with a value"},
      {"CREATE TEMP TRIGGER gone AFTER INSERT ON Settings BEGIN DELETE FROM Settings; END", "TEMP"},
      {"CREATE TEMP TABLE keep(x)", "TEMP"},
      {"CREATE TEMPORARY VIEW v AS SELECT 1", "TEMP"},
      {"CREATE TRIGGER wipe AFTER INSERT ON Settings BEGIN DELETE FROM Settings; END", "Triggers"},
      {"SELECT load_extension('" + out + "evil.so')", "load_extension() is not allowed"},
      {"SELECT length(randomblob(20000000))", "too big"},
  };
  for (const auto& c : cases) {
    // Each case goes through both Execute and ExecuteJSON, so neither entry point may skip the
    // check.
    for (bool json : {false, true}) {
      try {
        if (json) statements_.ExecuteJSON(c.sql);
        else statements_.Execute(c.sql);
        // Reaching this line means the statement ran. Only an EConsoleStatement counts as a
        // refusal; any other exception leaves the test as a failure.
        ADD_FAILURE() << c.sql << ": ran";
      } catch (const EConsoleStatement& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.sql << ": " << e.what();
      }
      // Checked after every attempt, not once at the end, so the failing statement is named.
      EXPECT_TRUE(FilesOutside().empty()) << c.sql;
      ExpectTheStoreWorks(c.sql);
    }
  }
  // Statements run one after the other: the one before a refused one stays done.
  EXPECT_THROW(statements_.Execute("UPDATE Settings SET Value = '{}' WHERE Name = 'Store'; ATTACH '" + out +
                                   "y.db' AS y"),
               EConsoleStatement);
  EXPECT_TRUE(FilesOutside().empty());
  // The UPDATE ran before the ATTACH was refused, so Value now reads back as "{}".
  EXPECT_EQ(statements_.ExecuteJSON("SELECT Value FROM Settings WHERE Name = 'Store'"), R"([{"Value":"{}"}])");
  // Nothing stayed behind on either connection.
  EXPECT_EQ(statements_.ExecuteJSON("SELECT name FROM sqlite_temp_master"), "{}");
  // "{}" is what ExecuteJSON returns when there are no rows, the same as for a bare comment below.
  EXPECT_EQ(statements_.ExecuteJSON("SELECT name FROM sqlite_master WHERE type = 'trigger'"), "{}");
  EXPECT_EQ(statements_.ExecuteJSON("PRAGMA query_only"), R"([{"query_only":0}])");
  // Only main and temp remain listed, so no attachment survived.
  EXPECT_EQ(statements_.ExecuteJSON("SELECT name FROM pragma_database_list WHERE name NOT IN ('main', 'temp')"), "{}");
  // The "Store" row is still there and writable: exactly one row changed.
  EXPECT_EQ(statements_.Execute("UPDATE Settings SET Value = '{\"id\":8}' WHERE Name = 'Store'"), 1);
}

TEST_F(ConsoleStatementsTest, LookingAndOrdinaryWorkInsideTheStoreStillRun) {
  EXPECT_NE(statements_.ExecuteJSON("PRAGMA table_info(Settings)").find(R"("name":"Value")"), std::string::npos);
  EXPECT_NE(statements_.ExecuteJSON("SELECT name FROM pragma_table_info('Settings')").find("Value"), std::string::npos);
  // Without a value, journal_mode just reports the store's mode, wal.
  EXPECT_EQ(statements_.ExecuteJSON("PRAGMA journal_mode"), R"([{"journal_mode":"wal"}])");
  EXPECT_EQ(statements_.ExecuteJSON("PRAGMA integrity_check"), R"([{"integrity_check":"ok"}])");
  // The count is 2, matching the two inserted rows; the CREATE and DROP in the same batch add
  // nothing to it.
  EXPECT_EQ(statements_.Execute("CREATE TABLE Notes(x); INSERT INTO Notes VALUES (1), (2); DROP TABLE Notes"), 2);
  EXPECT_EQ(statements_.Execute("CREATE VIEW StoreRow AS SELECT * FROM Settings WHERE Name = 'Store'"), 0);
  EXPECT_NE(statements_.ExecuteJSON("SELECT * FROM StoreRow").find("Store"), std::string::npos);
  EXPECT_EQ(statements_.Execute("DROP VIEW StoreRow"), 0);
  // Only VACUUM INTO is refused. A bare VACUUM writes nothing outside the store.
  EXPECT_NO_THROW(statements_.Execute("VACUUM")) << "a plain VACUUM rebuilds the store in place";
  EXPECT_EQ(statements_.Execute("DELETE FROM Settings WHERE Name = 'Store'"), 1);
  ExpectTheStoreWorks("after the work");
  // A text with no statement in it returns the same "{}" as an empty result.
  EXPECT_EQ(statements_.ExecuteJSON("-- nothing but a comment"), "{}");
}

TEST_F(ConsoleStatementsTest, AResultLargerThanTheLimitFailsInsteadOfFillingTheMemory) {
  try {
    // 3000 rows of a 10000-byte zeroblob come to about 30 MB, well past the 16 MB named in the
    // error.
    statements_.ExecuteJSON(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000) SELECT x, zeroblob(10000) FROM c");
    ADD_FAILURE() << "a 30 MB result was returned";
  } catch (const EConsoleStatement& e) {
    EXPECT_NE(std::string(e.what()).find("The result is larger than 16 MB"), std::string::npos) << e.what();
  }
  // A small result under the limit still comes back.
  EXPECT_NE(statements_.ExecuteJSON("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300) "
                                    "SELECT count(*) AS n FROM c"),
            "");
}

TEST_F(ConsoleStatementsTest, TheConsoleConnectionIsTheStoresFileAndNeverMakesOne) {
  test::TempDir other;
  std::atomic<bool> stopping{false};
  std::string missing = other.File("CourioSvc.db3");
  {
    // Opening the store creates the file. Removing it together with its -wal and -shm files leaves
    // the path empty.
    TCourioDataStore store(missing);
    std::filesystem::remove(missing);
    std::filesystem::remove(missing + "-wal");
    std::filesystem::remove(missing + "-shm");
    // The console connection refuses a missing file with ESQLiteError instead of creating a new,
    // empty database.
    EXPECT_THROW(TConsoleStatements(store.GetDatabase(), stopping, 1s), ESQLiteError);
  }
  // Even after the store is destroyed at the end of the block, no file has reappeared at the path.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace courio
