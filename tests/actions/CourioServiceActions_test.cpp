/*
 * Runs TCourioServiceActions against a simulated cloud process and a fake database manager. Each
 * test checks which cloud requests an upload sends, their bodies, the log lines and how failures
 * surface. SetUp builds a DI container holding the REST client, the cloud API, a fake IDBManager
 * named "plinth" and a data store whose settings point at the simulator's URL, account and store
 * id 7, then installs it globally; TearDown removes it. The fake answers every query with whatever
 * SetPosDrivers last stored. Tests seed cloud drivers with AddCloudDriver, clear the request log,
 * call an action, then compare Sent() and BodyOf() with the expected sequence.
 */
#include "actions/implCourioSvcActions.hpp"

#include <gtest/gtest.h>

#include "cloud/CloudTestSupport.hpp"
#include "cloud/PasswordHash.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/di/implDI.hpp"
#include "common/rest/intfRestClient.hpp"
#include "store/clsCourioData.hpp"
#include "support/FakeDBManager.hpp"
#include "support/StoreSupport.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using test::TSimProcess;

// The real transport, except that Driver_Add for one external id goes to a
// path the cloud does not have, so the cloud refuses that driver for real.
class TRefusingRestClient final : public IRestClient {
 public:
  // Forwards every call to inner and changes only the path of one kind of request.
  TRefusingRestClient(IRestClientPtr inner, std::string refusedExternalId)
      : inner_(std::move(inner)), refused_(std::move(refusedExternalId)) {}
  void SetBaseURL(const std::string& url) override { inner_->SetBaseURL(url); }
  void SetTimeout(int32_t ms) override { inner_->SetTimeout(ms); }
  void SetContentType(const std::string& t) override { inner_->SetContentType(t); }
  void SetCredentials(const std::string& u, const std::string& p) override { inner_->SetCredentials(u, p); }
  int AddHeader(const std::string& line) override { return inner_->AddHeader(line); }
  bool Get(const std::string& r, std::string& out, const std::vector<std::string>& p, uint8_t k) override {
    return inner_->Get(r, out, p, k);
  }
  bool Post(const std::string& r, const std::string& body, std::string& out, const std::vector<std::string>& p,
            uint8_t k) override {
    // A driver-create POST whose body holds the refused id in quotes goes to a path the cloud does
    // not have. For example, PLINTH_0043 goes to /api/driver/json/refused, while PLINTH_0044 is
    // sent unchanged.
    bool refuse = r == "/api/driver/json" && body.find("\"" + refused_ + "\"") != std::string::npos;
    return inner_->Post(refuse ? "/api/driver/json/refused" : r, body, out, p, k);
  }
  void SetAllowInsecureTls(bool allow) override { inner_->SetAllowInsecureTls(allow); }
  int LastStatus() const override { return inner_->LastStatus(); }
  std::string LastReason() const override { return inner_->LastReason(); }
  int LastRetryAfter() const override { return inner_->LastRetryAfter(); }
  bool LastRequestSent() const override { return inner_->LastRequestSent(); }

 private:
  IRestClientPtr inner_;
  std::string refused_;
};

// POS drivers as the database manager answers the drivers' query.
TJson PosDriver(const std::string& empNum, const std::string& first, const std::string& last, const std::string& pw) {
  // Telephone and LastName are given as empty strings, as the query's ISNULL returns them.
  return {{"EmpNum", empNum}, {"Telephone", ""}, {"LastName", last}, {"FirstName", first}, {"Password", pw}};
}

class ServiceActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    di_ = std::make_shared<TPlinthDI>();
    RegisterRestClient(*di_);
    RegisterCourioAPI(*di_);
    db_ = std::make_shared<test::TFakeDBManager>();
    // Each query is recorded so tests can check the exact SQL; the answer is the text
    // SetPosDrivers last stored.
    db_->answer = [this](const std::string& sql) {
      posQueries_.push_back(sql);
      return posAnswer_;
    };
    // The factory hands out the same shared fake each time, so settings made on db_, such as
    // connectsBeforeSuccess, reach the code under test.
    di_->AddNamedFactory(IDBManager::IID, "plinth",
                         std::make_shared<TPlinthFnFactory>([this] { return std::static_pointer_cast<IInterface>(db_); }));
    store_ = std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"));
    di_->AddInstance<ICourioDataStore>(store_);
    // These rows point the actions at the simulator with its account and store id 7. The 7 appears
    // in storedrivers bodies and in the updatepassword path.
    test::AddSettingsRow(*store_, "WebService", {{"Url", cloud_.BaseURL()}});
    test::AddSettingsRow(*store_, "Account", {{"email_address", test::kSimUser}, {"password", test::kSimPassword}});
    test::AddSettingsRow(*store_, "Store", {{"id", 7}});
    // Installed globally, so both the actions object and AddCloudDriver resolve their services
    // from this container.
    SetPlinthDI(di_);
  }
  void TearDown() override { SetPlinthDI(nullptr); }

  // A null JSON value becomes the text null, which is what the manager returns when no rows match.
  void SetPosDrivers(const TJson& drivers) { posAnswer_ = drivers.is_null() ? "null" : JsonDump(drivers); }
  // A driver the cloud already has, added through the cloud API itself.
  void AddCloudDriver(const std::string& externalId) {
    IRestClientPtr client;
    ASSERT_TRUE(PlinthDI().CreateInstance(client));
    client->SetBaseURL(cloud_.BaseURL());
    client->SetCredentials(test::kSimUser, test::kSimPassword);
    std::string response;
    // Posts straight to the cloud API, so the cloud already holds the driver when the action reads
    // the list.
    ASSERT_TRUE(client->Post("/api/driver/json", JsonDump({{"first_name", "C"}, {"external_id", externalId}}), response));
  }
  // The API requests the cloud received, as "METHOD path".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.Requests())
      out.push_back(JsonAsText(JsonGet(r, "method")) + " " + JsonAsText(JsonGet(r, "path")));
    return out;
  }
  // The parsed JSON body of the index-th request since the last ClearRequests, read from the text
  // the simulator recorded.
  TJson BodyOf(size_t index) { return ParseJson(JsonAsText(JsonGet(cloud_.Requests().at(index), "body"))); }

  test::TempDir dir_;
  test::LogCapture log_;
  TSimProcess cloud_;
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<test::TFakeDBManager> db_;
  std::shared_ptr<TCourioDataStore> store_;
  std::string posAnswer_ = "null";
  std::vector<std::string> posQueries_;
  TCourioServiceActions actions_;
};

TEST_F(ServiceActionsTest, ACloudDriverIsKnownByItsExternalIdWithoutPlinthPrefixInAnyCase) {
  AddCloudDriver("PLINTH_0042");
  AddCloudDriver("plinth_0043");
  AddCloudDriver("OTHER_0044");
  SetPosDrivers(TJson::array({PosDriver("0042", "Sam", "Driver", "drive42"), PosDriver("0043", "Jo", "Wheels", "s43"),
                              PosDriver("0044", "Max", "", "max44")}));
  // Clearing after the seeding leaves only the action's own requests in Sent().
  cloud_.ClearRequests();
  EXPECT_EQ(actions_.UploadAllDrivers(), 0);
  // Known or not as the call's own lists say (0044 was created by the call).
  struct Case {
    const char* empNum;
    bool known;
  } cases[] = {{"0042", true}, {"0043", true}, {"0044", false}, {"0045", false}, {"", true} /* "OTHER_0044" */};
  for (const auto& c : cases) EXPECT_EQ(actions_.IsCourioDriver(c.empNum), c.known) << c.empNum;
  EXPECT_EQ(JsonAsText(JsonGet(actions_.CloudDrivers().at(2), "plinth_empnum")), "");
  // One GET of the list, then a create and a store attach for the single new driver, 0044.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/", "POST /api/driver/json",
                                              "POST /api/storedrivers/json/"}));
  // The first query selects active delivery employees, ordered by last name and then first name.
  EXPECT_EQ(posQueries_.at(0),
            "SELECT EmpNum, ISNULL( Telephone, '' ) AS Telephone, ISNULL( LastName, '' ) AS LastName, FirstName, "
            "Password FROM EMPLOYEE WHERE ACTIVE = 1 AND DoesDeliveries = 1 ORDER BY LastName, FirstName");
}

TEST_F(ServiceActionsTest, UploadAllDriversCreatesAndAttachesEachNewDriverOnceThenSendsOnlyTheRead) {
  AddCloudDriver("PLINTH_0042");
  // 0043 twice: the POS lets an employee number be taken again.
  SetPosDrivers(TJson::array({PosDriver("0042", "Sam", "Driver", "drive42"), PosDriver("0043", "Jo", "Wheels", "s43"),
                              PosDriver("0043", "Joe", "Wheels", "other"), PosDriver("0044", "Max", "", "max44")}));
  cloud_.ClearRequests();
  EXPECT_EQ(actions_.UploadAllDrivers(), 0);
  // 0042 already exists and the duplicate 0043 is handled once, so 0043 and 0044 are each created
  // and attached exactly once.
  ASSERT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/", "POST /api/driver/json",
                                              "POST /api/storedrivers/json/", "POST /api/driver/json",
                                              "POST /api/storedrivers/json/"}));
  TJson jo = BodyOf(1);
  // A new driver is sent with status -1, the hash of the POS password rather than the password
  // itself, and an external id of PLINTH_ plus the employee number.
  EXPECT_EQ(jo, TJson({{"first_name", "Jo"}, {"last_name", "Wheels"}, {"current_status", -1},
                       {"password_hash", PasswordHash("s43")}, {"external_id", "PLINTH_0043"}}));
  // The simulator's own list gives the ids the cloud assigned, which the attach bodies must carry.
  TJson drivers = cloud_.Get("/_sim/drivers");
  auto idOf = [&](const std::string& ext) {
    for (const auto& d : drivers)
      if (JsonAsText(JsonGet(d, "external_id")) == ext) return JsonAsInt(JsonGet(d, "id"));
    return -1LL;
  };
  EXPECT_EQ(BodyOf(2), TJson({{"store_id", 7}, {"driver_id", idOf("PLINTH_0043")}}));
  EXPECT_EQ(JsonAsText(JsonGet(BodyOf(3), "external_id")), "PLINTH_0044");
  EXPECT_EQ(BodyOf(4), TJson({{"store_id", 7}, {"driver_id", idOf("PLINTH_0044")}}));
  // Three drivers in all, the seeded one and the two created, so the repeated 0043 did not produce
  // a second driver.
  EXPECT_EQ(drivers.size(), 3u);
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadDriverToCourio] Uploading Driver : 0043"));
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadDriverToCourio] New Driver : {\"id\":"));
  EXPECT_FALSE(log_.Contains("drive42")) << "POS passwords never reach the log";

  cloud_.ClearRequests();
  // A second run finds every driver already known and sends only the list read.
  EXPECT_EQ(actions_.UploadAllDrivers(), 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/"}));
}

TEST_F(ServiceActionsTest, UploadAllPasswordsSendsOneHashPerKnownDriverToTheStoresPath) {
  AddCloudDriver("PLINTH_0042");
  AddCloudDriver("plinth_0044");
  SetPosDrivers(TJson::array({PosDriver("0042", "Sam", "Driver", "drive42"), PosDriver("0043", "Jo", "Wheels", "s43"),
                              PosDriver("0044", "Max", "", "max44")}));
  cloud_.ClearRequests();
  EXPECT_EQ(actions_.UploadAllPasswords(), 0);
  // Only drivers the cloud knows get a password update, here 0042 and 0044, each sent to the path
  // ending in store id 7; 0043 is skipped.
  ASSERT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/", "POST /api/driver/updatepassword/7",
                                              "POST /api/driver/updatepassword/7"}));
  EXPECT_EQ(BodyOf(1), TJson({{"driver_external_id", "PLINTH_0042"}, {"password_hash", PasswordHash("drive42")}}));
  // The body carries the external id in the upper-case PLINTH_ form, even though the cloud stored
  // plinth_0044.
  EXPECT_EQ(BodyOf(2), TJson({{"driver_external_id", "PLINTH_0044"}, {"password_hash", PasswordHash("max44")}}));
  EXPECT_EQ(log_.Count("[TCourioServiceActions.UploadAllPasswords] Updated Driver  : {"), 2u);
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadAllPasswords] Got here "));
}

TEST_F(ServiceActionsTest, NoActiveDriversInThePosIsAnEmptyListNotAFailure) {
  AddCloudDriver("PLINTH_0042");
  SetPosDrivers(nullptr);  // the manager's "null"
  cloud_.ClearRequests();
  EXPECT_EQ(actions_.UploadAllDrivers(), 0);
  EXPECT_EQ(actions_.UploadAllPasswords(), 0);
  // Each action still reads the cloud list once and then has nothing to upload.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/", "GET /api/driver/json/"}));
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.LoadPlinthDrivers] Found Plinth Drivers : []"));
}

TEST_F(ServiceActionsTest, WithoutTheCloudsDriverListNothingIsUploadedAndTheCallFails) {
  SetPosDrivers(TJson::array({PosDriver("0042", "Sam", "Driver", "drive42")}));
  // The simulator is made to be down, to answer 5xx, to answer 401, and to return an HTML body;
  // each must make both actions throw.
  const TJson failures[] = {{{"mode", "down"}}, {{"mode", "5xx"}}, {{"mode", "status"}, {"status", 401}},
                            {{"mode", "malformed"}, {"kind", "html"}}};
  for (const auto& failure : failures) {
    cloud_.SetFailure(failure);
    cloud_.ClearRequests();
    EXPECT_THROW(actions_.UploadAllDrivers(), std::runtime_error) << failure;
    EXPECT_THROW(actions_.UploadAllPasswords(), std::runtime_error) << failure;
    // Each action stops after its failed list read and sends nothing else.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/", "GET /api/driver/json/"})) << failure;
  }
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadAllDrivers] Error : The cloud's driver list"));
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadAllPasswords] Error : The cloud's driver list"));
}

TEST_F(ServiceActionsTest, WithoutThePosTheCallFailsWithItsErrorLogged) {
  // The fake refuses 1000 connection attempts, so every connect the call makes fails and the POS
  // read cannot succeed.
  db_->connectsBeforeSuccess = 1000;
  SetPosDrivers(TJson::array({PosDriver("0042", "Sam", "Driver", "drive42")}));
  cloud_.ClearRequests();
  EXPECT_THROW(actions_.UploadAllDrivers(), std::runtime_error);
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.LoadPlinthDrivers] Error : [FreeTDS][SQL Server]Unable to connect"));
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadAllDrivers] Error : Communication link failure"));
  // Only the cloud list was requested; nothing is uploaded once the POS read fails.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/"}));
}

TEST_F(ServiceActionsTest, ARefusedDriverIsLoggedTheNextIsCreatedAndTheCallReportsTheFailure) {
  // Replaces the REST client factory, so every client the actions create is a real one wrapped in
  // TRefusingRestClient.
  di_->RemoveFactory(IRestClient::IID);
  di_->AddFactory(IRestClient::IID, std::make_shared<TPlinthFnFactory>([] {
                    IRestClientPtr inner;
                    // A separate container supplies the real client, since asking di_ would now
                    // return the wrapper again.
                    TPlinthDI plain;
                    RegisterRestClient(plain);
                    plain.CreateInstance(inner);
                    return std::static_pointer_cast<IInterface>(
                        std::make_shared<TRefusingRestClient>(inner, "PLINTH_0043"));
                  }));
  SetPosDrivers(TJson::array({PosDriver("0043", "Jo", "Wheels", "s43"), PosDriver("0044", "Max", "", "max44")}));
  cloud_.ClearRequests();
  try {
    actions_.UploadAllDrivers();
    ADD_FAILURE() << "a call with a refused driver reported success";
  } catch (const std::runtime_error& e) {
    // The call carries on past the refusal, then throws with the number of failed creations out of
    // the new drivers.
    EXPECT_STREQ(e.what(), "1 of 2 new drivers could not be created in the cloud");
  }
  // The refused 0043 gets no storedrivers attach, while 0044 is still created and attached.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/driver/json/", "POST /api/driver/json/refused",
                                              "POST /api/driver/json", "POST /api/storedrivers/json/"}));
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadAllDrivers] Error : The cloud refused the new driver PLINTH_0043"));
  EXPECT_TRUE(log_.Contains("[TCourioServiceActions.UploadAllDrivers] Error : 1 of 2 new drivers"));
}

}  // namespace
}  // namespace courio
