// Driver synchronisation through the running service: a technician's
// `CourioSvc call` on the service's socket creates the POS drivers the cloud
// stand-in does not know and sends the password hashes of those it knows.
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/PasswordHash.hpp"
#include "integration/IntegrationSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

class DriverSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two delivery drivers in the POS: Sam (0042), whom the cloud knows, and Jo (0043).
    possim::ExecSql(env_.PosPath(), "UPDATE EMPLOYEE SET ACTIVE = 0 WHERE EMPNUM = '0044'");
    // Status -1 is the same current_status the service sends when it creates Jo below.
    env_.Cloud().Post("/_sim/drivers/PLINTH_0042/status", {{"status", -1}});
  }

  // The home folder is the directory holding pos.db, and the service's socket lives in that same
  // folder.
  std::string Home() const { return std::filesystem::path(env_.PosPath()).parent_path().string(); }
  std::string Socket() const { return Home() + "/CourioSvc.sock"; }

  // `CourioSvc call <method> --home <home>`: exit status and what it printed.
  std::pair<int, std::string> Call(const std::string& method) {
    // The client makes one call and ends; Wait allows it 60 seconds, and its printed text is
    // returned whatever the exit status.
    test::ChildProcess call({test::BuildDir() + "/CourioSvc", "call", method, "--home", Home()});
    int status = call.Wait(60s);
    return {status, call.Output()};
  }

  // The requests of the driver calls only (the trackers talk to the cloud too).
  std::vector<std::string> DriverCalls() {
    std::vector<std::string> out;
    for (const auto& r : env_.Cloud().Requests()) {
      std::string path = JsonAsText(JsonGet(r, "path"));
      // rfind(prefix, 0) == 0 is a starts-with test, so both /api/driver/json/ and
      // /api/driver/json match while the trackers' traffic is dropped; the log's order is kept.
      if (path.rfind("/api/driver/json", 0) == 0 || path.rfind("/api/storedrivers/", 0) == 0 ||
          path.rfind("/api/driver/updatepassword/", 0) == 0)
        out.push_back(JsonAsText(JsonGet(r, "method")) + " " + path);
    }
    return out;
  }
  // An index past the number received gives a default TJson instead of throwing, so a missing
  // request shows up as a failed comparison.
  TJson Body(const std::string& method, const std::string& path, size_t index = 0) {
    TJson received = env_.Received(method, path);
    return index < received.size() ? ParseJson(JsonAsText(received[index]["body"])) : TJson();
  }

  test::TServiceOnStandIns env_;
};

TEST_F(DriverSyncTest, UploadAllDriversCreatesTheUnknownDriverOnceAndUploadAllPasswordsUpdatesEveryKnownOne) {
  // Before the service starts, nothing listens on the socket, so the client must name the path it
  // tried and exit with 1.
  auto [notRunning, notRunningText] = Call("UploadAllDrivers");
  EXPECT_EQ(notRunning, 1) << "no service: no success";
  EXPECT_NE(notRunningText.find("No service answers on " + Socket()), std::string::npos) << notRunningText;

  env_.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(Socket()); }, 30s)) << env_.Log();
  // Masking with perms::all keeps only the permission bits: the socket must be readable and
  // writable by its owner alone (0600).
  EXPECT_EQ(std::filesystem::status(Socket()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Requests made while the service started are dropped, so DriverCalls sees only what this call
  // causes.
  env_.Cloud().ClearRequests();

  auto [status, printed] = Call("UploadAllDrivers");
  EXPECT_EQ(status, 0) << printed << env_.Log();
  EXPECT_EQ(printed, "{\"result\":[0]}\n");
  // The call lists the cloud's drivers, creates Jo because PLINTH_0043 is absent, then links his
  // new id to store 7; Sam gets no request.
  EXPECT_EQ(DriverCalls(), (std::vector<std::string>{"GET /api/driver/json/", "POST /api/driver/json",
                                                     "POST /api/storedrivers/json/"}));
  TJson added = Body("POST", "/api/driver/json");
  EXPECT_EQ(added, TJson({{"first_name", "Jo"}, {"last_name", "Wheels"}, {"current_status", -1},
                          {"password_hash", PasswordHash("Secret43")}, {"external_id", "PLINTH_0043"}}));
  long long joId = -1;
  for (const auto& d : env_.Cloud().Get("/_sim/drivers"))
    if (JsonAsText(JsonGet(d, "external_id")) == "PLINTH_0043") joId = JsonAsInt(JsonGet(d, "id"));
  EXPECT_EQ(Body("POST", "/api/storedrivers/json/"), TJson({{"store_id", 7}, {"driver_id", joId}}));

  env_.Cloud().ClearRequests();
  // A second upload only reads the list: no driver is created twice.
  auto [again, againText] = Call("UploadAllDrivers");
  EXPECT_EQ(again, 0) << againText;
  EXPECT_EQ(DriverCalls(), (std::vector<std::string>{"GET /api/driver/json/"})) << "both drivers known now";

  env_.Cloud().ClearRequests();
  auto [passwords, passwordsText] = Call("UploadAllPasswords");
  EXPECT_EQ(passwords, 0) << passwordsText;
  // Both password updates post to the store-7 path, one for each known driver; only
  // driver_external_id in the body tells them apart.
  EXPECT_EQ(DriverCalls(), (std::vector<std::string>{"GET /api/driver/json/", "POST /api/driver/updatepassword/7",
                                                     "POST /api/driver/updatepassword/7"}));
  // In the POS's order (by last name): Driver (0042), then Wheels (0043).
  EXPECT_EQ(Body("POST", "/api/driver/updatepassword/7", 0),
            TJson({{"driver_external_id", "PLINTH_0042"}, {"password_hash", PasswordHash("drive42")}}));
  EXPECT_EQ(Body("POST", "/api/driver/updatepassword/7", 1),
            TJson({{"driver_external_id", "PLINTH_0043"}, {"password_hash", PasswordHash("Secret43")}}));

  std::string log = env_.Log();
  for (const char* line : {"[TCourioBackend.Initialise] Create Service Actions Server",
                           "[TCourioServiceActions.UploadAllDrivers] Got here",
                           "[TCourioServiceActions.UploadDriverToCourio] Uploading Driver : 0043",
                           "[TCourioServiceActions.UploadAllPasswords] Got here "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Only the hash is sent; the plain POS password must appear nowhere in the log.
  EXPECT_EQ(log.find("Secret43"), std::string::npos) << "the POS password never reaches the log";
}

TEST_F(DriverSyncTest, WithTheCloudDownTheCallFailsWithAnErrorAnswerAndTheServiceServesOn) {
  env_.StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(Socket()); }, 30s)) << env_.Log();
  env_.Cloud().SetFailure({{"mode", "down"}});
  auto [status, printed] = Call("UploadAllDrivers");
  EXPECT_EQ(status, 1);
  EXPECT_NE(printed.find("failed with status 500"), std::string::npos) << printed;
  EXPECT_NE(printed.find("The cloud's driver list could not be read"), std::string::npos) << printed;
  EXPECT_TRUE(env_.Received("POST", "/api/driver/json").empty());
  EXPECT_NE(env_.Log().find("[TCourioServiceActions.UploadAllDrivers] Error : The cloud's driver list"),
            std::string::npos);

  // The next call succeeds, so the failed call did not stop the service; exactly one creation is
  // seen because the failed call posted none.
  env_.Cloud().SetFailure({{"mode", "none"}});
  auto [later, laterText] = Call("UploadAllDrivers");
  EXPECT_EQ(later, 0) << laterText;
  EXPECT_EQ(env_.Received("POST", "/api/driver/json").size(), 1u);

  // A method the service does not offer is answered with 404, and the client exits with 1.
  auto [unknown, unknownText] = Call("UploadEverything");
  EXPECT_EQ(unknown, 1);
  EXPECT_NE(unknownText.find("failed with status 404"), std::string::npos) << unknownText;
  EXPECT_EQ(env_.StopService(), 0);
  // The SIGTERM sent by StopService must leave the socket file deleted.
  EXPECT_FALSE(std::filesystem::exists(Socket())) << "removed at stop";
}

}  // namespace
}  // namespace courio
