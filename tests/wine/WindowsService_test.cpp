// The Windows service under Wine, end to end: the NSIS installer registers it
// with the service control manager, the POS is the embedded SQLite POS
// reached through Wine's odbc32 and the host's SQLite ODBC driver, the cloud
// is cloud-sim on the host. Both roads, a driver sync through the named pipe,
// a stop within a second, and an uninstall that keeps the store and the logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "PosShop.hpp"
#include "cloud/CloudTestSupport.hpp"
#include "common/util/DateTime.hpp"
#include "common/util/Json.hpp"
#include "store/SQLiteDatabase.hpp"
#include "support/TestSupport.hpp"
#include "wine/WineSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;
using test::TWine;

const char* const kInstallDir = "C:\\Program Files\\Courio";
const char* const kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

std::string Installed(const std::string& name) { return std::string(kInstallDir) + "\\" + name; }

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TWine::WindowsBuildDir().empty()) GTEST_SKIP() << "the Windows stage is not set up (scripts/test-windows.sh)";
    home_ = TWine::HostPath(kInstallDir) + "/";
  }
  void TearDown() override {
    if (TWine::WindowsBuildDir().empty()) return;
    TWine::Run({"sc", "stop", "CourioService"});
    Uninstall();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // The uninstaller, silently; it goes on in a copy of itself, so this waits
  // until it has removed itself.
  void Uninstall() {
    if (!std::filesystem::exists(home_ + "Uninstall.exe")) return;
    TWine::Run({Installed("Uninstall.exe"), "/S"});
    test::WaitUntil([&] { return !std::filesystem::exists(home_ + "Uninstall.exe"); }, 60s);
  }
  // Runs a program, failing the test when it does not end with status 0.
  test::TWineResult MustRun(const std::vector<std::string>& args) {
    test::TWineResult r = TWine::Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ":\n" << r.output;
    return r;
  }
  std::string Log() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_, ec))
      if (e.path().extension() == ".log") return test::ReadFile(e.path().string());
    return "";
  }
  TJson StoreRows(const std::string& sql) const {
    TSQLiteDatabase db(home_ + "CourioSvc.db3");
    TJson rows;
    if (!TryParseJson(db.ExecuteJSON(sql), rows) || !rows.is_array()) return TJson::array();
    return rows;
  }
  TJson Received(const std::string& method, const std::string& path) {
    TJson out = TJson::array();
    for (const auto& r : cloud_.Requests())
      if (JsonAsText(JsonGet(r, "method")) == method && JsonAsText(JsonGet(r, "path")) == path) out.push_back(r);
    return out;
  }
  std::string ServiceState() {
    test::TWineResult r = TWine::Run({"sc", "query", "CourioService"});
    return r.output + " (sc exit status " + std::to_string(r.status) + ")";
  }

  std::string home_;
  test::TempDir dir_;
  test::TSimProcess cloud_;
};

// The time of a log line holding `text` ("yyyymmdd hhnnssCC", CC = ms / 16).
std::optional<double> LineSeconds(const std::string& log, const std::string& text) {
  size_t at = log.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::string stamp = log.substr(start, 17);
  return std::stoi(stamp.substr(9, 2)) * 3600.0 + std::stoi(stamp.substr(11, 2)) * 60.0 +
         std::stoi(stamp.substr(13, 2)) + std::stoi(stamp.substr(15, 2)) * 16 / 1000.0;
}

TEST_F(WindowsServiceTest, InstalledItCarriesBothRoadsAndDriverSyncStopsWithinASecondAndUninstallsKeepingItsData) {
  // The POS: the embedded SQLite POS on the host, reached through Wine's
  // odbc32 and the host's SQLite ODBC driver under the name "SQLite3".
  std::string pos = dir_.File("pos.db");
  possim::InitDatabase(pos);
  possim::ExecSql(pos, "UPDATE EMPLOYEE SET ACTIVE = 0 WHERE EMPNUM = '0044'");
  cloud_.Post("/_sim/drivers/PLINTH_0042/status", {{"status", -1}});
  int link = possim::ClockIn(pos, "0042");
  MustRun({"reg", "add", "HKLM\\Software\\ODBC\\ODBCINST.INI\\SQLite3", "/v", "Driver", "/d", kSqliteDriver, "/f"});
  MustRun({"reg", "add", "HKLM\\Software\\ODBC\\ODBCINST.INI\\ODBC Drivers", "/v", "SQLite3", "/d", "Installed", "/f"});
  // The POS installation's key, in the 32-bit view a 32-bit POS writes.
  std::string connection = "Driver=SQLite3;Database=" + pos + ";NoCreat=1;Timeout=5000;LoadExt=" +
                           test::BuildDir() + "/libcourio_tsql.so";
  MustRun({"reg", "add", "HKLM\\SOFTWARE\\Quorvane\\Plinth", "/v", "MSDE-ConnectionString", "/t", "REG_SZ", "/d",
           connection, "/f", "/reg:32"});

  // The installer, silently: program, console files, service.
  MustRun({TWine::WindowsBuildDir() + "/CourioSvc-setup.exe", "/S"});
  for (const char* file : {"CourioSvc.exe", "courio-settings.exe", "Uninstall.exe", "HTTP/views/main.html"})
    EXPECT_TRUE(std::filesystem::exists(home_ + file)) << file;
  std::string state = ServiceState();
  EXPECT_NE(state.find("STOPPED"), std::string::npos) << state;

  // The console on a free loopback port for this run, then the settings.
  test::TWineResult update =
      MustRun({Installed("CourioSvc.exe"), "install", "--http-port", "0", "--http-bind", "127.0.0.1"});
  EXPECT_NE(update.output.find("Updated CourioService"), std::string::npos) << update.output;
  MustRun({Installed("courio-settings.exe"), "--home", kInstallDir, "WebService", JsonDump({{"Url", cloud_.BaseURL()}}), "Account",
           JsonDump({{"email_address", test::kSimUser}, {"password", test::kSimPassword}}), "Store",
           JsonDump({{"id", 7}})});

  MustRun({Installed("CourioSvc.exe"), "start"});
  EXPECT_NE(ServiceState().find("RUNNING"), std::string::npos);
  ASSERT_TRUE(test::WaitUntil([&] { return Log().find("Last Invoice : ") != std::string::npos; }, 60s)) << Log();

  // Outbound: a delivery rung up in the POS reaches the cloud.
  int invoice = possim::RingInvoice(pos);
  ASSERT_TRUE(test::WaitUntil([&] { return Received("POST", "/api/delivery/json").size() == 1; }, 60s)) << Log();
  TJson order = ParseJson(JsonAsText(Received("POST", "/api/delivery/json")[0]["body"]));
  EXPECT_EQ(order["external_id"], "plinth-" + std::to_string(invoice));

  // Inbound: the cloud's assignment is written back into the POS invoice.
  cloud_.Post("/_sim/orders/plinth-" + std::to_string(invoice) + "/assign", {{"driver_external_id", "PLINTH_0042"}});
  ASSERT_TRUE(test::WaitUntil([&] {
    TJson row = ParseJson(possim::ShowInvoice(pos, invoice));
    return JsonAsText(JsonGet(row, "Driver")) == "0042";
  }, 60s)) << Log();
  EXPECT_EQ(JsonAsInt(JsonGet(ParseJson(possim::ShowInvoice(pos, invoice)), "DriverLink")), link);

  // Driver sync through the named pipe: Jo (0043) is created in the cloud.
  test::TWineResult call = MustRun({Installed("CourioSvc.exe"), "call", "UploadAllDrivers"});
  EXPECT_NE(call.output.find("{\"result\":[0]}"), std::string::npos) << call.output;
  TJson added = Received("POST", "/api/driver/json");
  ASSERT_EQ(added.size(), 1u) << Log();
  EXPECT_EQ(ParseJson(JsonAsText(added[0]["body"]))["external_id"], "PLINTH_0043");

  // Stop: the service control manager's stop runs the whole stop sequence.
  test::TWineResult stop = MustRun({Installed("CourioSvc.exe"), "stop"});
  std::string log = Log();
  auto asked = LineSeconds(log, "[TsvcCourio.NtServiceStop] Stopping Service");
  auto ended = LineSeconds(log, "Courio Service Ending");
  ASSERT_TRUE(asked && ended) << log;
  EXPECT_LT(*ended - *asked, 1.0) << log;
  EXPECT_NE(log.find("[TsvcCourio.NtServiceStop] Finalising Backend"), std::string::npos);
  EXPECT_NE(ServiceState().find("STOPPED"), std::string::npos);
  std::printf("[ wine     ] stop command took %lld ms; stop sequence %.3f s\n",
              static_cast<long long>(stop.took.count()), *ended - *asked);

  // Uninstall, silently: the service and the program go, the store and the log stay.
  Uninstall();
  EXPECT_EQ(ServiceState().find("RUNNING"), std::string::npos);
  EXPECT_NE(TWine::Run({"sc", "query", "CourioService"}).status, 0) << "the service is removed";
  EXPECT_FALSE(std::filesystem::exists(home_ + "CourioSvc.exe"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "HTTP"));
  EXPECT_TRUE(std::filesystem::exists(home_ + "CourioSvc.db3"));
  EXPECT_FALSE(Log().empty());
  EXPECT_EQ(StoreRows("SELECT ID FROM InvoiceEvent WHERE UploadStatus = 1").size(), 1u);
}

}  // namespace
}  // namespace courio
