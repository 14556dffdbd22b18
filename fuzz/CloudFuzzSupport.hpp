#pragma once
// The world of the fuzz targets that feed cloud answers to the service's own
// code: a log in a temporary folder (small, so rotation runs too), a local
// store with the cloud settings, the container with the real REST client and
// cloud API, a fixed clock, a fake POS, and the loopback peer that gives the
// fuzzer's bytes as the answer to every request.
//
// An input that starts with "HTTP/" is sent as the whole answer; anything else
// is the body of a 200 answer, so JSON seeds stay readable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/intfCourioAPI.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/di/implDI.hpp"
#include "common/log/LogFacility.hpp"
#include "common/rest/intfRestClient.hpp"
#include "common/util/DateTime.hpp"
#include "LoopbackAnswer.hpp"
#include "store/clsCourioData.hpp"
#include "support/FakeDBManager.hpp"
#include "support/StoreSupport.hpp"
#include "support/TestSupport.hpp"

namespace courio::fuzz {

class TCloudFuzzWorld {
 public:
  TCloudFuzzWorld() {
    TLogConfig log;
    log.folder = dir_.Path();
    log.baseName = "fuzz";
    log.rotateBytes = 256 * 1024;
    log.rotateFiles = 2;
    log.archiveFolder = dir_.Path() + "Logs/";
    LogFacility::Instance().Configure(log);
    SetClockForTesting([] { return EncodeDateTime(2024, 3, 5, 14, 0, 0); });
    di_ = std::make_shared<TPlinthDI>();
    di_->AddNamedFactory(IDBManager::IID, "plinth", std::make_shared<TPlinthFnFactory>([] {
      return std::static_pointer_cast<IInterface>(std::make_shared<test::TFakeDBManager>());
    }));
    RegisterRestClient(*di_);
    RegisterCourioAPI(*di_);
    store_ = std::make_shared<TCourioDataStore>(dir_.File("CourioSvc.db3"));
    di_->AddInstance<ICourioDataStore>(store_);
    SetPlinthDI(di_);
    test::AddSettingsRow(*store_, "WebService", {{"Url", peer_.BaseURL()}});
    test::AddSettingsRow(*store_, "Account", {{"email_address", "shop@courio.test"}, {"password", "secret"}});
    test::AddSettingsRow(*store_, "Store", {{"id", 7}});
  }

  // Makes the input the answer to every following request.
  void Answer(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    peer_.Set(bytes.rfind("HTTP/", 0) == 0 ? bytes : TLoopbackAnswer::Http(200, bytes));
  }

  TPlinthDI& DI() { return *di_; }
  TCourioDataStore& Store() { return *store_; }

 private:
  test::TempDir dir_;
  TLoopbackAnswer peer_;
  std::shared_ptr<TPlinthDI> di_;
  std::shared_ptr<TCourioDataStore> store_;
};

}  // namespace courio::fuzz
