#pragma once
// The whole service on its stand-ins: a pos-sim POS, cloud-sim, a home folder
// with the registry file and the shared settings rows, and CourioSvc running
// as a real process in the foreground. The service's wall clock can be moved
// (ShiftServiceClock) through the file its clock seam watches; this machine's
// clock is never touched.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PosShop.hpp"
#include "cloud/CloudTestSupport.hpp"
#include "common/util/Json.hpp"
#include "store/clsCourioData.hpp"
#include "support/TestSupport.hpp"
#include "support/StoreSupport.hpp"

namespace courio::test {

class TServiceOnStandIns {
 public:
  // `cloudArgs`: further cloud-sim options (--clock-offset ...).
  explicit TServiceOnStandIns(int storeId = 7, std::vector<std::string> cloudArgs = {})
      : storeId_(storeId), cloud_(std::move(cloudArgs)) {
    possim::InitDatabase(PosPath());
    WriteFile(home_.File("Plinth.reg"), possim::RegFileText(PosPath()));
    TCourioDataStore store(StorePath());  // the service finds its settings waiting
    AddSettingsRow(store, "WebService", {{"Url", cloud_.BaseURL()}});
    AddSettingsRow(store, "Account", {{"email_address", kSimUser}, {"password", kSimPassword}});
    AddSettingsRow(store, "Store", {{"id", storeId_}});
  }
  ~TServiceOnStandIns() { StopService(); }

  // The console on any free port (runs may overlap) unless `consolePort` names one.
  void StartService(int consolePort = 0, std::vector<std::string> env = {}) {
    env.push_back("COURIO_TEST_CLOCK_FILE=" + ClockFile());
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{BuildDir() + "/CourioSvc", "debug", "--home", home_.Path(), "--http-port",
                                 std::to_string(consolePort), "--http-bind", "127.0.0.1"},
        env);
  }
  // Moves the service's wall clock `seconds` off the system clock (negative:
  // back); it takes effect within 100 ms, also across restarts.
  void ShiftServiceClock(double seconds) {
    WriteFile(ClockFile() + ".new", std::to_string(seconds));
    std::filesystem::rename(ClockFile() + ".new", ClockFile());
  }
  // SIGTERM; the exit status (-1 when it did not end within `limit`).
  int StopService(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!service_) return 0;
    service_->Signal(SIGTERM);
    int status = service_->Wait(limit);
    service_.reset();
    return status;
  }

  void Signal(int sig) { service_->Signal(sig); }
  std::string PosPath() const { return home_.File("pos.db"); }
  std::string HomeFile(const std::string& name) const { return home_.File(name); }
  std::string StorePath() const { return home_.File("CourioSvc.db3"); }
  std::string ClockFile() const { return home_.File("clock-shift"); }
  std::string Log() const;
  TSimProcess& Cloud() { return cloud_; }
  int StoreId() const { return storeId_; }

  // Rows of the local store, read with a connection of the test's own.
  TJson StoreRows(const std::string& sql) const;
  // Lines of the service's log holding `text`.
  size_t LogCount(const std::string& text) const;
  // The cloud's received requests with this method and path.
  TJson Received(const std::string& method, const std::string& path);

 private:
  int storeId_;
  TempDir home_;
  TSimProcess cloud_;
  std::unique_ptr<ChildProcess> service_;
};

inline std::string TServiceOnStandIns::Log() const {
  for (const auto& e : std::filesystem::directory_iterator(home_.Path()))
    if (e.path().extension() == ".log") return ReadFile(e.path().string());
  return "";
}

inline size_t TServiceOnStandIns::LogCount(const std::string& text) const {
  size_t n = 0;
  for (const auto& line : SplitLines(Log())) n += line.find(text) != std::string::npos;
  return n;
}

inline TJson TServiceOnStandIns::StoreRows(const std::string& sql) const {
  TSQLiteDatabase db(StorePath());
  std::string json = db.ExecuteJSON(sql);
  TJson rows;
  if (!TryParseJson(json, rows) || !rows.is_array()) return TJson::array();
  return rows;
}

inline TJson TServiceOnStandIns::Received(const std::string& method, const std::string& path) {
  TJson out = TJson::array();
  for (const auto& r : cloud_.Requests())
    if (JsonAsText(JsonGet(r, "method")) == method && JsonAsText(JsonGet(r, "path")) == path) out.push_back(r);
  return out;
}

// Waits until the transition trackers have their rows and the wall clock is
// past the second from which they report ("WatchedFrom"): the POS stamps its
// audit rows to the second, so a change made in their first second counts as
// one from before they watched.
inline bool WaitUntilTransitionsWatch(const TServiceOnStandIns& env,
                                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  return WaitUntil([&] {
    TJson rows = env.StoreRows(
        "SELECT json_extract(Value, '$.WatchedFrom') AS Since FROM Settings "
        "WHERE Name COLLATE BINARY IN ('CollectToDelivery', 'DeliveryToCollect')");
    if (rows.size() != 2) return false;
    for (const auto& row : rows) {
      TDateTime since = 0;
      if (!TryIsoToDateTime(JsonAsText(JsonGet(row, "Since")), since) || Now() <= since) return false;
    }
    return true;
  }, limit);
}

}  // namespace courio::test
