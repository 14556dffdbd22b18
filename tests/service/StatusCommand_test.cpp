// `CourioSvc status` against a running service (live, through its socket)
// and against a home folder whose service is not running (the store only).
#include <gtest/gtest.h>

#include "integration/IntegrationSupport.hpp"
#include "store/UploadRejections.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

std::string Home(test::TServiceOnStandIns& env) { return std::filesystem::path(env.PosPath()).parent_path().string(); }

TEST(StatusCommandTest, PrintsTheLiveSummaryOfTheRunningServiceDuringACloudOutage) {
  test::TServiceOnStandIns env;
  // With the cloud down, the rung invoice cannot be sent and stays pending.
  env.Cloud().SetFailure({{"mode", "down"}});
  env.StartService();
  // Waits for the first "Last Invoice : " log line before ringing, so the invoice is rung only
  // once that pass has run.
  ASSERT_TRUE(test::WaitUntil([&] { return env.Log().find("Last Invoice : ") != std::string::npos; }, 30s));
  possim::RingInvoice(env.PosPath());
  std::string out;
  // Each attempt starts a fresh status process. The service updates its state asynchronously, so
  // the output is polled until all four pieces appear together or 40 s pass.
  ASSERT_TRUE(test::WaitUntil([&] {
    test::ChildProcess status({test::BuildDir() + "/CourioSvc", "status", "--home", Home(env)});
    EXPECT_EQ(status.Wait(20s), 0);
    out = status.Output();
    // "last pass 20" matches the first two digits of a timestamp's year, so any pass time
    // qualifies.
    return out.find("InvoiceEvent: 1 pending") != std::string::npos &&
           out.find("cloud: unreachable since") != std::string::npos &&
           out.find("  NewInvoice: last pass 20") != std::string::npos &&
           out.find("stays pending, the cloud gave no answer") != std::string::npos;
  }, 40s)) << out << env.Log();
  // rfind with position 0 returns 0 only when the output begins with this Health line.
  EXPECT_EQ(out.rfind("Health: degraded: cloud unreachable since ", 0), 0u) << out;
  EXPECT_NE(out.find("    LastInvoice = "), std::string::npos) << "progress values" << out;
  EXPECT_NE(out.find("  Uploader: last pass 20"), std::string::npos) << out;
  // Absence of "does not answer" shows the summary came live through the service's socket.
  EXPECT_EQ(out.find("does not answer"), std::string::npos) << out;
  EXPECT_EQ(env.StopService(), 0);
}

TEST(StatusCommandTest, WithTheServiceStoppedItShowsWhatTheStoreHoldsAndWithoutAStoreItFails) {
  test::TempDir home;
  {
    // The store lives in its own block, so it is closed before the status process opens the same
    // file.
    TCourioDataStore store(home.File("CourioSvc.db3"));
    test::AddSettingsRow(store, "NewInvoice", {{"LastInvoice", 1042}, {"LastCheck", "2026-05-01T09:30:00"}});
    TSQLInvoiceEvent e;
    e.InvoiceNum = 1042;
    e.Timestamp = Now();
    e.EventType = 1;
    // Upload status 2 together with the recorded rejection makes the event count as rejected
    // rather than pending, giving "0 pending … 1 rejected" below.
    e.UploadStatus = 2;
    e.UploadTimestamp = Now();
    store.GetORM().Add(e);
    RecordRejection(store.GetDatabase(), "InvoiceEvent", e.ID, "the cloud answered 422: no such store");
  }
  // The command word is written in upper case here.
  test::ChildProcess status({test::BuildDir() + "/CourioSvc", "STATUS", "--home", home.Path()});
  ASSERT_EQ(status.Wait(20s), 0) << status.Output();
  std::string out = status.Output();
  // With nothing listening, the output must begin with the unknown health line followed by the
  // no-answer notice.
  EXPECT_EQ(out.rfind("Health: unknown: no live state of the service\nThe service does not answer here", 0), 0u) << out;
  EXPECT_NE(out.find("  NewInvoice: last pass 2026-05-01T09:30:00\n    LastInvoice = 1042\n"
                     "    LastCheck = 2026-05-01T09:30:00\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("InvoiceEvent: 0 pending (oldest 0 s), 0 sent (0 in the last hour), 1 rejected"),
            std::string::npos) << out;
  EXPECT_NE(out.find("(1042, type 1, "), std::string::npos) << out;
  EXPECT_NE(out.find("): the cloud answered 422: no such store\n"), std::string::npos) << out;
  // Reading a stopped service's state must not create its socket file.
  EXPECT_FALSE(std::filesystem::exists(home.File("CourioSvc.sock")));

  test::TempDir empty;
  test::ChildProcess none({test::BuildDir() + "/CourioSvc", "status", "--home", empty.Path()});
  // A home folder without a store exits with code 1, and the two checks below show no store and no
  // log file get created there.
  EXPECT_EQ(none.Wait(20s), 1);
  EXPECT_NE(none.Output().find("there is no store"), std::string::npos) << none.Output();
  EXPECT_FALSE(std::filesystem::exists(empty.File("CourioSvc.db3"))) << "nothing created";
  EXPECT_TRUE(std::filesystem::is_empty(empty.Path())) << "no log either";
}

}  // namespace
}  // namespace courio
