/*
 * Drives the backend through Initialise, Start, Stop and Finalise using fakes wired in through the
 * dependency-injection container. A scripted POS database manager, journal-writing trackers,
 * uploader and action server, and a real data store in a temporary folder stand in for the real
 * parts. Every fake appends to one shared TJournal, so a test can compare the order of calls
 * across all components. The tests also check the captured log lines. SetUp resets the service
 * control, sets the admin console's environment and installs the container; TearDown removes all
 * three, so each test starts with no stop request pending and no instances left over.
 */
#include "service/implCourioBackend.hpp"

#include "actions/intfCourioSvcActions.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <mutex>

#include "common/log/LogFacility.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/di/implDI.hpp"
#include "service/ServiceControl.hpp"
#include "store/clsCourioData.hpp"
#include "support/FakeDBManager.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

// What the components were asked to do, in order, across all of them.
struct TJournal {
  // Add takes this mutex before appending, so components calling from different threads do not
  // race on the vector.
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(const std::string& e) {
    std::lock_guard lock(mutex);
    entries.push_back(e);
  }
  // Entries and the log's messages interleave through this single journal.
};

// Records each lifecycle call as "<name>.<method>". When fail_ is set, Initialise writes its entry
// before throwing, so the journal still shows that the backend attempted it.
class TJournalTracker final : public ICourioEventTracker {
 public:
  TJournalTracker(std::string name, TJournal& j, bool failInitialise) : name_(std::move(name)), j_(j), fail_(failInitialise) {}
  void Initialise() override {
    j_.Add(name_ + ".Initialise");
    if (fail_) throw std::runtime_error(name_ + " could not initialise");
  }
  void Finalise() override { j_.Add(name_ + ".Finalise"); }
  void Start() override { j_.Add(name_ + ".Start"); }
  void Stop() override { j_.Add(name_ + ".Stop"); }

 private:
  std::string name_;
  TJournal& j_;
  bool fail_;
};

// Besides its journal entry, Stop writes a log line. This lets a test place the uploader's stop
// relative to the backend's own "Stopping Backend" line.
class TJournalUploader final : public ICourioEventUploader {
 public:
  explicit TJournalUploader(TJournal& j) : j_(j) {}
  void Initialise() override { j_.Add("Uploader.Initialise"); }
  void Finalise() override { j_.Add("Uploader.Finalise"); }
  void Start() override { j_.Add("Uploader.Start"); }
  void Stop() override {
    j_.Add("Uploader.Stop");
    LogInfo("(uploader stopped)");
  }

 private:
  TJournal& j_;
};

// Start records its entry before throwing when fail_ is set, so a test can confirm the server was
// reached even though its start failed.
class TJournalActionServer final : public ICourioServiceActionServer {
 public:
  TJournalActionServer(TJournal& j, bool fail) : j_(j), fail_(fail) {}
  bool Start() override {
    j_.Add("ActionServer.Start");
    if (fail_) throw std::runtime_error("Socket path too long");
    return true;
  }
  void Stop() override { j_.Add("ActionServer.Stop"); }

 private:
  TJournal& j_;
  bool fail_;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any stop request left by an earlier test; otherwise that request would end this
    // test's wait for the database at once.
    ServiceControl().Reset();
    // The admin console the backend makes listens on a free loopback port.
    setenv("COURIO_HTTP_PORT", "0", 1);
    // A port of 0 lets the system pick a free one; the console test reads the chosen port back
    // from the last log line.
    setenv("COURIO_HTTP_BIND", "127.0.0.1", 1);
    // These credentials are the ones the console test sends through set_basic_auth.
    setenv("COURIO_ADMIN_AUTH", "tech:pass", 1);
    di_ = std::make_shared<TPlinthDI>();
    db_ = std::make_shared<test::TFakeDBManager>();
    // The factory returns the same db_ every time, so the test can read attempt counts on exactly
    // the instance the backend uses. The test without a database manager removes this "plinth"
    // registration.
    di_->AddNamedFactory(IDBManager::IID, "plinth",
                         std::make_shared<TPlinthFnFactory>([this] { return std::static_pointer_cast<IInterface>(db_); }));
    // Each call builds a new store on the same file in the test's temporary folder.
    di_->AddFactory(ICourioDataStore::IID, std::make_shared<TPlinthFnFactory>([this] {
      return std::static_pointer_cast<IInterface>(std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3")));
    }));
    // The loop variable is copied into each lambda, so each factory keeps its own tracker name.
    for (std::string name : {"NewInvoice", "RemoteChanges", "DriverAssigned"})
      di_->AddNamedFactory(ICourioEventTracker::IID, name, std::make_shared<TPlinthFnFactory>([this, name] {
        // failing_ is read through this when the factory runs, not when SetUp registers it. A test
        // can therefore set it after SetUp and before Initialise.
        return std::static_pointer_cast<IInterface>(std::make_shared<TJournalTracker>(name, journal_, name == failing_));
      }));
    di_->AddFactory(ICourioEventUploader::IID, std::make_shared<TPlinthFnFactory>([this] {
      return std::static_pointer_cast<IInterface>(std::make_shared<TJournalUploader>(journal_));
    }));
    di_->AddFactory(ICourioServiceActionServer::IID, std::make_shared<TPlinthFnFactory>([this] {
      // actionServerFails_ is likewise read when the backend asks for the server.
      return std::static_pointer_cast<IInterface>(std::make_shared<TJournalActionServer>(journal_, actionServerFails_));
    }));
    SetPlinthDI(di_);
  }
  void TearDown() override {
    unsetenv("COURIO_HTTP_PORT");
    unsetenv("COURIO_HTTP_BIND");
    unsetenv("COURIO_ADMIN_AUTH");
    // Dropping the container releases its factories and any instances it still holds before the
    // next test installs its own.
    SetPlinthDI(nullptr);
    ServiceControl().Reset();
  }

  test::TempDir dir_;
  test::LogCapture log_;
  TJournal journal_;
  // Names the tracker whose Initialise throws; left as is, it matches none of the three registered
  // names.
  std::string failing_;
  bool actionServerFails_ = false;
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<test::TFakeDBManager> db_;
};

TEST_F(BackendTest, WaitsForThePosFoldingRepeatedErrorsBeforeBuildingAnything) {
  // Trace: Open fails on attempts 1 through 4 and succeeds on attempt 5. Only the first two errors
  // are written in full; the remaining two are folded into one "repeated 2 more times" line.
  db_->connectsBeforeSuccess = 4;  // Connect and three retries fail
  TCourioBackend backend;
  backend.Initialise();
  EXPECT_EQ(db_->openAttempts, 5);
  auto m = log_.Messages();
  std::vector<std::string> expected = {
      "[TCourioBackend.Initialise] Initialising Backend",
      "[TCourioBackend.Initialise] Connecting to DB",
      "[TCourioBackend.Initialise] Error : [FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable",
      "[TCourioBackend.Initialise] Make sure we can connect to the DB",
      "[TCourioBackend.Initialise] Error : [FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable",
      "[TCourioBackend.Initialise] Error : [FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable "
      "(repeated 2 more times)",
      "[TCourioBackend.Initialise] Connecting to local DB",
      "[TCourioBackend.Initialise] Create the Event Trackers",
      "[TCourioBackend.Initialise] Creating Event Tracker : NewInvoice",
      "[TCourioBackend.Initialise] Creating Event Tracker : RemoteChanges",
      "[TCourioBackend.Initialise] Creating Event Tracker : DriverAssigned",
      "[TCourioBackend.Initialise] Create Service Actions Server",
      "[TCourioBackend.Initialise] Create HTTP Server",
      "[TCourioHTTP.Create] Admin console listening on http://127.0.0.1:",
  };
  // Checking the size first makes back() valid and keeps the lines aligned for the whole-vector
  // comparison.
  ASSERT_EQ(m.size(), expected.size());
  m.back().resize(expected.back().size());  // the port is the system's choice
  EXPECT_EQ(m, expected);
  IDBManagerPtr bbsql;
  // After connecting, the backend registers the POS manager in the container under "BBSQL", and it
  // is the fake itself.
  EXPECT_TRUE(di_->FindNamedInstance("BBSQL", bbsql));
  EXPECT_EQ(bbsql, db_);
  backend.Stop();
  backend.Finalise();
}

TEST_F(BackendTest, AStopRequestEndsTheWaitForThePosAtOnce) {
  // The connection never succeeds, so only the posted stop can end Initialise.
  db_->connectsBeforeSuccess = 1000000;
  TCourioBackend backend;
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    ServiceControl().Post(TControlRequest::Stop);
  });
  auto before = std::chrono::steady_clock::now();
  backend.Initialise();
  auto waited = std::chrono::steady_clock::now() - before;
  stopper.join();
  EXPECT_LT(waited, 1s);
  // Stopping during the wait leaves no tracker, uploader or server built. Start, Stop and Finalise
  // must still run without throwing afterwards.
  EXPECT_TRUE(journal_.entries.empty()) << "nothing was built";
  backend.Start();
  backend.Stop();
  backend.Finalise();
  EXPECT_FALSE(di_->HasNamedInstance(TInterfaceQuery::For<IDBManager>(), "bbsql"));
}

// A POS that refuses at once is not asked ten times a second: the attempts
// are spaced 100 ms, 200 ms, 400 ms ... up to 5 s apart, and the identical
// error is written once (its repeats counted when the wait ends).
TEST_F(BackendTest, AttemptsThatFailAtOnceBackOff) {
  db_->connectsBeforeSuccess = 1000000;
  TCourioBackend backend;
  std::thread stopper([] {
    // Expected schedule: Connect at 0, then retries near 100, 300, 700 and 1500 ms, giving about
    // five attempts by 3000 ms.
    std::this_thread::sleep_for(3s);  // 100+200+400+800+1600 ms: five retries at most
    ServiceControl().Post(TControlRequest::Stop);
  });
  backend.Initialise();
  stopper.join();
  // The bounds allow one attempt fewer or more than the traced five.
  EXPECT_GE(db_->openAttempts, 4);
  EXPECT_LE(db_->openAttempts, 6) << "Connect and at most five retries in three seconds";
  auto m = log_.Messages();
  // rfind with position 0 is a prefix test, counting only lines that start with the error prefix.
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& l) { return l.rfind("[TCourioBackend.Initialise] Error : ", 0) == 0; }),
            3)
      << "the Connect error, the first retry's, and the count of the folded ones";
  backend.Stop();
  backend.Finalise();
}

TEST_F(BackendTest, ATrackerFailingInitialiseIsStillKeptAndStartedInOrder) {
  // Only this tracker throws from Initialise; the other two and the uploader initialise normally.
  failing_ = "RemoteChanges";
  TCourioBackend backend;
  backend.Initialise();
  backend.Start();
  // Expected order: trackers initialise in registration order, then the uploader. Start runs
  // trackers, then the uploader, then the action server last. The throwing tracker appears in both
  // phases.
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"NewInvoice.Initialise", "RemoteChanges.Initialise", "DriverAssigned.Initialise",
                                      "Uploader.Initialise", "NewInvoice.Start", "RemoteChanges.Start",
                                      "DriverAssigned.Start", "Uploader.Start", "ActionServer.Start"}));
  EXPECT_TRUE(log_.Contains("[TCourioBackend.Initialise] Error : RemoteChanges could not initialise"));
  // The failed tracker is still counted among the three kept.
  EXPECT_EQ(backend.Trackers().size(), 3u);
  backend.Stop();
  backend.Finalise();
}

TEST_F(BackendTest, ADriverSyncSocketThatCannotBeMadeIsLoggedAndEverythingElseRuns) {
  actionServerFails_ = true;
  TCourioBackend backend;
  backend.Initialise();
  // The server's exception is caught inside Start and logged under TCourioBackend.Start instead of
  // propagating.
  EXPECT_NO_THROW(backend.Start());
  EXPECT_TRUE(log_.Contains("[TCourioBackend.Start] Error : Socket path too long"));
  EXPECT_EQ(journal_.entries.back(), "ActionServer.Start") << "after the trackers and the uploader";
  backend.Stop();
  backend.Finalise();
  // Finalise also runs after a failed server start, and it ends with the uploader.
  EXPECT_EQ(journal_.entries.back(), "Uploader.Finalise");
}

TEST_F(BackendTest, StopAndFinaliseRunInOrderAndReleaseTheSharedInstances) {
  TCourioBackend backend;
  backend.Initialise();
  std::shared_ptr<ICourioDataStore> store;
  EXPECT_TRUE(di_->GetInstance(store));
  // Dropping the test's own reference means the later failed lookup shows that the backend
  // released the container's store.
  store.reset();
  backend.Start();
  // Clearing the journal leaves only the Stop and Finalise entries for the comparison.
  journal_.entries.clear();
  backend.Stop();
  backend.Finalise();
  // Stop runs the uploader first, then the action server, then the trackers in registration order.
  // Finalise runs the trackers and then the uploader.
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"Uploader.Stop", "ActionServer.Stop", "NewInvoice.Stop", "RemoteChanges.Stop", "DriverAssigned.Stop",
                                      "NewInvoice.Finalise", "RemoteChanges.Finalise", "DriverAssigned.Finalise",
                                      "Uploader.Finalise"}));
  auto m = log_.Messages();
  // A missing line yields m.size(), so it sorts after every line that is found.
  auto at = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  EXPECT_LT(at("(uploader stopped)"), at("[TCourioBackend.Stop] Stopping Backend"))
      << "the uploader is stopped before the line, the trackers after it";
  EXPECT_LT(at("[TCourioBackend.Stop] Stopping Backend"), at("[TCourioBackend.Finalise] Finalising Backend"));
  EXPECT_FALSE(di_->GetInstance(store));
  EXPECT_FALSE(di_->HasNamedInstance(TInterfaceQuery::For<IDBManager>(), "bbsql"));
}

TEST_F(BackendTest, TheConsoleAnswersFromInitialiseUntilStopOverTheBackendsStore) {
  TCourioBackend backend;
  backend.Initialise();
  auto m = log_.Messages();
  ASSERT_FALSE(m.empty());
  const std::string prefix = "[TCourioHTTP.Create] Admin console listening on http://127.0.0.1:";
  // The console's line must be the last message of Initialise; the port number follows the prefix.
  ASSERT_EQ(m.back().rfind(prefix, 0), 0u) << m.back();
  // stoi reads the leading digits after the prefix.
  int port = std::stoi(m.back().substr(prefix.size()));
  std::shared_ptr<ICourioDataStore> store;
  ASSERT_TRUE(di_->GetInstance(store));
  TSQLSettings row;
  row.Name = "Store";
  row.Value = {{"id", 7}};
  // Seeds a "Store" settings row through the backend's own store so the console has something to
  // serve and change.
  store->GetORM().Add(row);
  store.reset();

  httplib::Client client("127.0.0.1", port);
  client.set_basic_auth("tech", "pass");
  // A 200 response here shows the console is already serving after Initialise, before Start is
  // called.
  auto before = client.Get("/admin/settings/Store");  // listening before Start
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  backend.Start();
  // The form sends id as text, which is why the stored JSON later holds "12" as a string.
  auto posted = client.Post("/admin/settings/Store", "id=12", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  backend.Stop();
  // Once Stop has run, the request gets no response, so the result object tests false.
  EXPECT_FALSE(client.Get("/admin")) << "nothing listens after Stop";
  auto at = [&](const std::string& s) {
    auto lines = log_.Messages();
    return std::find(lines.begin(), lines.end(), s) - lines.begin();
  };
  backend.Finalise();
  // During Finalise, the trackers are finalised before the HTTP server.
  EXPECT_LT(at("[TCourioBackend.Finalise] Finalising Trackers"), at("[TCourioBackend.Finalise] Finalising HTTP Server"));
  // A fresh store on the same file shows that the console's write reached the disk.
  TCourioDataStore reopened(dir_.File("CourioSvc.db3"));
  TSQLSettings stored;
  ASSERT_TRUE(reopened.GetORM().Retrieve("Name = ?", {"Store"}, stored));
  EXPECT_EQ(JsonDump(stored.Value), R"({"id":"12"})");
}

TEST_F(BackendTest, WithoutADatabaseManagerInitialiseFails) {
  // With no "plinth" database manager registered, Initialise cannot build one; it logs the error
  // and rethrows it as std::runtime_error.
  di_->RemoveNamedFactory(IDBManager::IID, "plinth");
  TCourioBackend backend;
  EXPECT_THROW(backend.Initialise(), std::runtime_error);
  EXPECT_TRUE(log_.Contains("[TCourioBackend.Initialise] Error : Could not create Plinth DB (implCourioBackend, line 145)"));
}

}  // namespace
}  // namespace courio
