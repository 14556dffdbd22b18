/*
 * Exercises TCourioDataStore against a real SQLite file in a temporary folder. The cases cover the
 * exact table statements on first start, WAL mode and indexes, upgrading older tables, collations,
 * whole-second times, the raw statement API, sync modes, error reporting, transactions, file
 * permissions and concurrent checked adds. Query and Exec open their own plain connection on each
 * call and close it afterwards, so they see only what the store has committed to the file. Each
 * test gets a fresh folder, and a store is built per test or per block, so no state carries
 * between tests.
 */
#include "store/clsCourioData.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/util/Json.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

// Runs SQL on the file with a separate plain connection (as an old version or
// a technician's sqlite3 would).
std::vector<std::vector<std::string>> Query(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::vector<std::vector<std::string>> rows;
  // sqlite3_exec calls the lambda once per result row, passing the rows vector through its void*
  // argument.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        auto* r = static_cast<std::vector<std::vector<std::string>>*>(out);
        r->emplace_back();
        // A NULL column becomes "<null>", so a test can tell NULL apart from empty text.
        for (int i = 0; i < n; ++i) r->back().push_back(values[i] ? values[i] : "<null>");
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

void Exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  char* err = nullptr;
  // An ASSERT inside a helper returns only from the helper, not from the calling test; SQLite's
  // error text is streamed into the failure message.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

class DataStoreTest : public ::testing::Test {
 protected:
  // Every test uses the same file name inside its own temporary folder.
  std::string File() const { return dir_.File("CourioSvc.db3"); }
  test::TempDir dir_;
};

TEST_F(DataStoreTest, FirstStartCreatesTheTablesWithTheirExactStatementsAndNoRows) {
  { TCourioDataStore store(File()); }
  // The store in the braces above is destroyed first, so its connection is closed. sqlite_sequence
  // is excluded because AUTOINCREMENT creates it, and rowid order is creation order.
  auto rows = Query(File(), "SELECT name, sql FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence' ORDER BY rowid");
  std::vector<std::vector<std::string>> expected = {
      {"Settings", "CREATE TABLE Settings(ID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT COLLATE SYSTEMNOCASE, Value TEXT COLLATE NOCASE)"},
      {"InvoiceEvent", "CREATE TABLE InvoiceEvent(ID INTEGER PRIMARY KEY AUTOINCREMENT, InvoiceNum INTEGER, Timestamp TEXT COLLATE ISO8601, EventType INTEGER, EventData TEXT COLLATE NOCASE, UploadStatus INTEGER, UploadTimestamp TEXT COLLATE ISO8601, FailingSince TEXT COLLATE ISO8601)"},
      {"RemoteEvent", "CREATE TABLE RemoteEvent(ID INTEGER PRIMARY KEY AUTOINCREMENT, InvoiceNum INTEGER, Timestamp TEXT COLLATE ISO8601, EventType INTEGER, EventData TEXT COLLATE NOCASE, AppliedStatus INTEGER, AppliedTimestamp TEXT COLLATE ISO8601)"},
      {"DriverEvent", "CREATE TABLE DriverEvent(ID INTEGER PRIMARY KEY AUTOINCREMENT, EmpNum TEXT COLLATE SYSTEMNOCASE, Timestamp TEXT COLLATE ISO8601, EventType INTEGER, EventData TEXT COLLATE NOCASE, UploadStatus INTEGER, UploadTimestamp TEXT COLLATE ISO8601, FailingSince TEXT COLLATE ISO8601)"},
      {"SkippedInvoice", "CREATE TABLE SkippedInvoice(ID INTEGER PRIMARY KEY AUTOINCREMENT, InvoiceNum INTEGER, Reason TEXT COLLATE NOCASE, FirstSeen TEXT COLLATE ISO8601, LastTried TEXT COLLATE ISO8601, NextTry TEXT COLLATE ISO8601, Tries INTEGER, Status INTEGER)"},
  };
  EXPECT_EQ(rows, expected);
  for (const char* t : {"Settings", "InvoiceEvent", "RemoteEvent", "DriverEvent", "SkippedInvoice"})
    EXPECT_EQ(Query(File(), std::string("SELECT count(*) FROM ") + t)[0][0], "0") << t;
  // WAL mode is recorded in the file, so a new plain connection reports it too.
  EXPECT_EQ(Query(File(), "PRAGMA journal_mode")[0][0], "wal");
  // Lookups by invoice number and pending status use an index, not a scan.
  auto plan = [&](const std::string& sql) {
    std::string all;
    // The last column of each EXPLAIN QUERY PLAN row is its detail text; the rows are joined with
    // ';' so one find can search them all.
    for (const auto& row : Query(File(), "EXPLAIN QUERY PLAN " + sql)) all += row.back() + ";";
    return all;
  };
  EXPECT_NE(plan("SELECT * FROM InvoiceEvent WHERE InvoiceNum = 5 AND EventType = 3").find("USING INDEX"), std::string::npos);
  EXPECT_NE(plan("SELECT * FROM InvoiceEvent WHERE UploadStatus = 0 ORDER BY ID LIMIT 1").find("USING INDEX"), std::string::npos);
  EXPECT_NE(plan("SELECT * FROM DriverEvent WHERE UploadStatus = 0 ORDER BY ID LIMIT 1").find("USING INDEX"), std::string::npos);
}

TEST_F(DataStoreTest, AFileLackingAColumnGetsItWithExistingRowsAndExtraColumnsUntouched) {
  // The old RemoteEvent lacks AppliedTimestamp and has an extra column the store does not know
  // about.
  Exec(File(), "CREATE TABLE RemoteEvent(ID INTEGER PRIMARY KEY AUTOINCREMENT, InvoiceNum INTEGER, Timestamp TEXT, "
               "EventType INTEGER, EventData TEXT, AppliedStatus INTEGER, Extra TEXT);"
               "INSERT INTO RemoteEvent(InvoiceNum,Timestamp,EventType,EventData,AppliedStatus,Extra) "
               "VALUES(1045,'2024-03-05T14:07:09',1,'{}',1,'kept');"
               // An upload queue of the first version, before FailingSince.
               "CREATE TABLE InvoiceEvent(ID INTEGER PRIMARY KEY AUTOINCREMENT, InvoiceNum INTEGER, Timestamp TEXT, "
               "EventType INTEGER, EventData TEXT, UploadStatus INTEGER, UploadTimestamp TEXT);"
               "INSERT INTO InvoiceEvent(InvoiceNum,Timestamp,EventType,EventData,UploadStatus,UploadTimestamp) "
               "VALUES(1046,'2024-03-05T14:07:10',1,'{}',0,'');");
  // Opening the store adds the missing columns to both tables.
  TCourioDataStore store(File());
  TSQLInvoiceEvent pending;
  ASSERT_TRUE(store.GetORM().Retrieve("InvoiceNum = ?", {1046}, pending));
  EXPECT_EQ(pending.UploadStatus, 0);
  // The added FailingSince column reads back as 0 for an existing row.
  EXPECT_EQ(pending.FailingSince, 0);
  // Writing to the added column, and reading it back as ISO text, shows it is usable.
  pending.FailingSince = EncodeDateTime(2024, 3, 5, 15, 0, 0);
  ASSERT_TRUE(store.GetORM().Update(pending));
  EXPECT_EQ(Query(File(), "SELECT InvoiceNum, FailingSince FROM InvoiceEvent")[0],
            (std::vector<std::string>{"1046", "2024-03-05T15:00:00"}));
  TSQLRemoteEvent e;
  ASSERT_TRUE(store.GetORM().Retrieve("InvoiceNum = ?", {1045}, e));
  EXPECT_EQ(e.AppliedStatus, 1);
  EXPECT_EQ(e.AppliedTimestamp, 0) << "the added column is empty";
  EXPECT_EQ(DateTimeToIso(e.Timestamp), "2024-03-05T14:07:09");
  // The unknown Extra column keeps its value, and the added column is NULL.
  EXPECT_EQ(Query(File(), "SELECT Extra, AppliedTimestamp FROM RemoteEvent")[0],
            (std::vector<std::string>{"kept", "<null>"}));
}

TEST_F(DataStoreTest, SettingsNameComparesWithoutRegardToCaseAndConditionsTakeArguments) {
  TCourioDataStore store(File());
  TSQLSettings row;
  row.Name = "store";
  row.Value = {{"id", 17}};
  // Add fills in row.ID from the insert.
  store.GetORM().Add(row);
  EXPECT_GT(row.ID, 0);
  TSQLSettings found;
  // Matches "store" because the Name column's collation ignores case.
  ASSERT_TRUE(store.GetORM().Retrieve("NAME = 'Store' ", {}, found));
  EXPECT_EQ(found.ID, row.ID);
  EXPECT_EQ(JsonAsInt(JsonGet(found.Value, "id")), 17);
  TSQLSettings byArgs;
  // Both placeholder kinds are filled from the list in order: "STORE" and then row.ID.
  EXPECT_TRUE(store.GetORM().Retrieve("Name = ? AND ID = %", {"STORE", row.ID}, byArgs));
  // Case is ignored, but the whole text must still match, so "Stores" finds nothing.
  EXPECT_FALSE(store.GetORM().Retrieve("Name = ?", {"Stores"}, byArgs));
}

TEST_F(DataStoreTest, TimesKeepWholeSecondsAndUpdateWritesTheWholeRow) {
  TCourioDataStore store(File());
  TSQLInvoiceEvent e;
  e.InvoiceNum = 1045;
  // The 600 ms fraction is dropped on write, so the read-back value equals the whole-second time.
  e.Timestamp = EncodeDateTime(2024, 3, 5, 14, 7, 9, 600);
  e.EventType = 2;
  e.EventData = R"({"InvoiceNum":1045})";
  store.GetORM().Add(e);
  e.UploadStatus = 1;
  e.UploadTimestamp = EncodeDateTime(2024, 3, 5, 14, 8, 0);
  // Update persists every changed field, not just one: status, timestamp and event data are all
  // checked afterwards.
  ASSERT_TRUE(store.GetORM().Update(e));
  TSQLInvoiceEvent back;
  ASSERT_TRUE(store.GetORM().Retrieve("ID = %", {e.ID}, back));
  EXPECT_EQ(DateTimeToIso(back.Timestamp), "2024-03-05T14:07:09");
  EXPECT_EQ(back.Timestamp, EncodeDateTime(2024, 3, 5, 14, 7, 9)) << "the fraction is gone";
  EXPECT_EQ(back.UploadStatus, 1);
  EXPECT_EQ(back.EventData, e.EventData);
  // Times are stored as ISO text with a 'T' separator and no fraction.
  EXPECT_EQ(Query(File(), "SELECT Timestamp, UploadTimestamp FROM InvoiceEvent")[0],
            (std::vector<std::string>{"2024-03-05T14:07:09", "2024-03-05T14:08:00"}));
}

TEST_F(DataStoreTest, Iso8601CollationOrdersAsDateTimes) {
  TCourioDataStore store(File());
  // The rows get IDs 1, 2 and 3 in this order; EmpNum keeps the original text for reference.
  for (const char* t : {"2024-03-05T14:07:09", "2024-03-05", "2024-03-05 09:00:00"}) {
    TSQLDriverEvent e;
    e.EmpNum = t;
    e.Timestamp = IsoToDateTime(t);
    store.GetORM().Add(e);
  }
  // Rewrite one stamp in the other accepted form to show the collation, not the text, orders.
  store.GetDatabase().Execute("UPDATE DriverEvent SET Timestamp='2024-03-05 09:00:00' WHERE ID=3");
  // Trace by time: ID 2 is midnight, ID 3 is 09:00 and ID 1 is 14:07, giving 2, 3, 1. If row 2
  // were compared as plain text in the 'T' form the store writes, row 3 would come first, since a
  // space sorts before 'T'.
  std::string json = store.GetDatabase().ExecuteJSON("SELECT ID FROM DriverEvent ORDER BY Timestamp");
  EXPECT_EQ(json, R"([{"ID":2},{"ID":3},{"ID":1}])");
}

TEST_F(DataStoreTest, RawStatementsAnswerRowsNoRowsOrRejection) {
  TCourioDataStore store(File());
  TSQLiteDatabase& db = store.GetDatabase();
  db.Lock();
  db.Execute("INSERT INTO Settings(Name,Value) VALUES('A','{}'),('B','{}'),('C','{}')");
  // One statement inserting three rows reports a change count of 3.
  EXPECT_EQ(db.LastChangeCount(), 3);
  db.UnLock();
  EXPECT_EQ(db.ExecuteJSON("SELECT Name FROM Settings WHERE Name <> 'A'"), R"([{"Name":"B"},{"Name":"C"}])");
  // A query that returns no rows gives "{}", not an empty array.
  EXPECT_EQ(db.ExecuteJSON("SELECT * FROM Settings WHERE 1=0"), "{}");
  // When a statement fails, ExecuteJSON returns an empty result, whereas Execute throws.
  EXPECT_EQ(db.ExecuteJSON("SELECT * FROM Nowhere"), "");
  EXPECT_THROW(db.Execute("DELETE FROM Nowhere"), ESQLiteError);
}

// Writes without a disk sync are committed, and every later commit syncs again,
// also when the unsynced write failed.
TEST_F(DataStoreTest, WritesWithoutADiskSyncCommitAndLeaveFullSyncBehind) {
  TCourioDataStore store(File());
  TSQLiteDatabase& db = store.GetDatabase();
  const std::string full = R"([{"synchronous":2}])";
  // In SQLite, synchronous 2 is FULL and 1 is NORMAL.
  ASSERT_EQ(db.ExecuteJSON("PRAGMA synchronous"), full);
  db.WithoutDiskSync([&] {
    EXPECT_EQ(db.ExecuteJSON("PRAGMA synchronous"), R"([{"synchronous":1}])");
    db.Execute("INSERT INTO Settings(Name,Value) VALUES('A','{}')");
  });
  EXPECT_EQ(db.ExecuteJSON("PRAGMA synchronous"), full);
  // FULL is restored even when the body throws.
  EXPECT_THROW(db.WithoutDiskSync([&] { db.Execute("INSERT INTO Nowhere VALUES(1)"); }), ESQLiteError);
  EXPECT_EQ(db.ExecuteJSON("PRAGMA synchronous"), full);
  EXPECT_EQ(Query(File(), "SELECT Name FROM Settings"), (std::vector<std::vector<std::string>>{{"A"}}))
      << "committed, seen by another connection";
}

TEST_F(DataStoreTest, AFileThatIsNotADatabaseFailsNamingItAndIsLeftAlone) {
  // 4096 bytes of 'x' do not begin with the SQLite file header.
  std::string garbage(4096, 'x');
  test::WriteFile(File(), garbage);
  try {
    TCourioDataStore store(File());
    FAIL() << "opening a non-database must fail";
  } catch (const ESQLiteError& e) {
    EXPECT_NE(std::string(e.what()).find(File()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  // The failed open does not overwrite the file.
  EXPECT_EQ(test::ReadFile(File()), garbage);
}

TEST_F(DataStoreTest, AnUnusableFolderFailsNamingTheFile) {
  // A regular file stands where the store expects a folder, so the store path cannot be created.
  test::WriteFile(dir_.File("not-a-folder"), "x");
  std::string file = dir_.File("not-a-folder") + "/CourioSvc.db3";
  try {
    TCourioDataStore store(file);
    FAIL() << "opening inside a non-folder must fail";
  } catch (const ESQLiteError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
}

TEST_F(DataStoreTest, ATransactionCommitsEverythingOrNothing) {
  TCourioDataStore store(File());
  TSQLInvoiceEvent e;
  e.InvoiceNum = 1;
  TSQLSettings progress;
  progress.Name = "NewInvoice";
  // Add stores the progress row with an empty object as its Value.
  store.GetORM().Add(progress);
  EXPECT_THROW(store.GetORM().InTransaction([&] {
    store.GetORM().Add(e);
    // This change lives only in memory until Update commits it.
    progress.Value["LastInvoice"] = 1;
    store.GetORM().Update(progress);
    throw std::runtime_error("the commit never comes");
  }),
               std::runtime_error);
  EXPECT_EQ(Query(File(), "SELECT count(*) FROM InvoiceEvent")[0][0], "0");
  // The rollback undoes both the insert and the settings update.
  EXPECT_EQ(Query(File(), "SELECT Value FROM Settings")[0][0], "{}");
  store.GetORM().InTransaction([&] {
    store.GetORM().InTransaction([&] { store.GetORM().Add(e); });  // nested: commits with the outer one
    // The in-memory progress still holds LastInvoice from the failed attempt, so this Update is
    // what writes it.
    store.GetORM().Update(progress);
  });
  EXPECT_EQ(Query(File(), "SELECT count(*) FROM InvoiceEvent")[0][0], "1");
  EXPECT_EQ(Query(File(), "SELECT Value FROM Settings")[0][0], R"({"LastInvoice":1})");
}

// A store that runs out of room (max_page_count stands in for a full disk)
// keeps nothing half written and takes writes again once there is room.
TEST_F(DataStoreTest, AStoreOutOfRoomKeepsNothingHalfWrittenAndWritesAgainLater) {
  TCourioDataStore store(File());
  auto setMaxPages = [&](const std::string& count) {
    store.GetDatabase().WithHandle([&](sqlite3* db) {
      std::string sql = "PRAGMA max_page_count = " + count;
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });
  };
  // Capping the page count at the current size makes any growth fail.
  setMaxPages(Query(File(), "PRAGMA page_count")[0][0]);
  EXPECT_THROW(store.GetORM().InTransaction([&] {
    for (int n = 0; n < 200; ++n) {
      TSQLInvoiceEvent e;
      e.InvoiceNum = n;
      e.EventData = std::string(1000, 'x');
      // 200 rows of about 1000 bytes each need new pages, so an Add fails partway through the
      // transaction.
      store.GetORM().Add(e);
    }
  }),
               ESQLiteError);
  // Raises the cap again so later writes have room.
  setMaxPages("1073741823");
  TSQLInvoiceEvent later;
  later.InvoiceNum = 7;
  store.GetORM().InTransaction([&] { store.GetORM().Add(later); });
  // Only the later row is present; none of the 200 partial rows survived.
  EXPECT_EQ(Query(File(), "SELECT group_concat(InvoiceNum) FROM InvoiceEvent")[0][0], "7");
}

// A COMMIT that fails leaves SQLite's transaction open; it must be rolled
// back, or every later write of every thread waits in it for a commit that
// never comes. A deferred constraint is a failure only COMMIT can report.
TEST_F(DataStoreTest, AFailedCommitIsRolledBackSoLaterWritesAreCommitted) {
  TCourioDataStore store(File());
  store.GetDatabase().Execute(
      "PRAGMA foreign_keys = ON; CREATE TABLE Parent(ID INTEGER PRIMARY KEY);"
      "CREATE TABLE Child(ParentID INTEGER REFERENCES Parent(ID) DEFERRABLE INITIALLY DEFERRED);");
  TSQLInvoiceEvent lost;
  lost.InvoiceNum = 1;
  EXPECT_THROW(store.GetORM().InTransaction([&] {
    store.GetORM().Add(lost);
    // The deferred reference to a missing parent is reported only at COMMIT.
    store.GetDatabase().Execute("INSERT INTO Child VALUES (42)");
  }),
               ESQLiteError);
  bool open = true;
  // sqlite3_get_autocommit returns 0 while a transaction is open, so open being false means the
  // failed commit was rolled back.
  store.GetDatabase().WithHandle([&](sqlite3* db) { open = sqlite3_get_autocommit(db) == 0; });
  EXPECT_FALSE(open);

  TSQLInvoiceEvent plain, grouped;
  plain.InvoiceNum = 2;
  grouped.InvoiceNum = 3;
  // A plain Add and a grouped Add must both commit after the failure.
  store.GetORM().Add(plain);
  store.GetORM().InTransaction([&] { store.GetORM().Add(grouped); });
  // Seen by another connection: committed, and nothing of the failed one.
  EXPECT_EQ(Query(File(), "SELECT group_concat(InvoiceNum) FROM InvoiceEvent")[0][0], "2,3");
}

// The store holds the cloud password: the file and its -wal/-shm companions
// are private whatever the umask, and a file left readable by others is
// narrowed at the next start.
TEST_F(DataStoreTest, TheStoreFilesAreReadableByTheOwnerOnly) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  // With a umask of 0, files would be created open to everyone unless the store sets the mode
  // itself.
  mode_t old = ::umask(0);
  {
    TCourioDataStore store(File());
    TSQLSettings account;
    account.Name = "Account";
    store.GetORM().Add(account);
    // The -wal and -shm files exist because WAL mode and a write have just occurred.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(File() + suffix), 0600u) << suffix;
  }
  ::chmod(File().c_str(), 0644);
  { TCourioDataStore store(File()); }
  ::umask(old);
  EXPECT_EQ(mode(File()), 0600u);
}

TEST_F(DataStoreTest, ConcurrentWritersNeverRecordTheSameEventTwice) {
  TCourioDataStore store(File());
  constexpr int kThreads = 4, kInvoices = 150;
  // Atomic because four threads increment it.
  std::atomic<int> added{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int n = 0; n < kInvoices; ++n) {
        TSQLInvoiceEvent e;
        e.InvoiceNum = n;
        e.EventType = 1;
        e.EventData = "from " + std::to_string(t);
        // AddIfNone adds only when no row matches the condition; across threads exactly one add
        // per invoice succeeds.
        if (store.GetORM().AddIfNone("InvoiceNum = %", {n}, e)) ++added;
        TSQLDriverEvent d;  // plain adds interleave with the checked ones
        d.EmpNum = std::to_string(t);
        store.GetORM().Add(d);
      }
    });
  for (auto& w : writers) w.join();
  // Trace: 4 threads × 150 invoices make 600 attempts, of which 150 succeed, leaving 150 rows with
  // 150 distinct numbers.
  EXPECT_EQ(added, kInvoices);
  EXPECT_EQ(Query(File(), "SELECT count(*), count(DISTINCT InvoiceNum) FROM InvoiceEvent")[0],
            (std::vector<std::string>{std::to_string(kInvoices), std::to_string(kInvoices)}));
  // Every plain Add is kept: 4 × 150 = 600 DriverEvent rows.
  EXPECT_EQ(Query(File(), "SELECT count(*) FROM DriverEvent")[0][0], std::to_string(kThreads * kInvoices));
}

}  // namespace
}  // namespace courio
