// The cloud's driver-changes answer, read by the remote driver-changes
// tracker exactly as in the service, on a fake attendance whose rows depend
// on the employee number (none, clocked out, on the road, at the store), so
// every branch of applying a status can be reached.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "CloudFuzzSupport.hpp"
#include "pos/intfPlinthAttend.hpp"
#include "trackers/implCourioEventTrackerRemoteDriverChanges.hpp"

namespace {

class TFakeAttend final : public courio::IPlinthAttend {
 public:
  void Initialise(courio::IDBManagerPtr) override {}
  void FetchEmployeeAttendJSON(const std::string& empNum, courio::TJson& attend) override {
    attend = courio::TJson::array();
    size_t kind = std::hash<std::string>{}(empNum) % 4;
    if (kind == 0 && !clockedIn_) return;
    attend.push_back({{"InvoiceLink", 12}, {"ClockedOut", kind == 1 && !clockedIn_}, {"OnDelivery", kind == 2}});
  }
  bool FetchEmployeeJSON(const std::string&, courio::TJson& employee) override {
    employee = courio::TJson::array();
    return false;
  }
  void ClockInEmployee(const std::string&, courio::TDateTime, double, double) override { clockedIn_ = true; }
  bool IsClockedOut(const courio::TJson& attend) override {
    return attend.empty() || courio::AttendFlag(attend[0], "ClockedOut");
  }
  bool FetchCurretAttendJSON(courio::TJson& attend) override {
    attend = courio::TJson::array();
    return true;
  }

 private:
  bool clockedIn_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static courio::fuzz::TCloudFuzzWorld world;
  static bool registered = [] {
    world.DI().AddFactory(courio::IPlinthAttend::IID, std::make_shared<courio::TPlinthFnFactory>([] {
      return std::static_pointer_cast<courio::IInterface>(std::make_shared<TFakeAttend>());
    }));
    return true;
  }();
  (void)registered;
  world.Answer(data, size);
  world.Store().GetDatabase().Execute("DELETE FROM Settings WHERE Name = 'RemoteDriverChanges'");
  courio::TCourioEventTrackerRemoteDriverChanges tracker;
  tracker.Initialise();
  tracker.ThreadTask();
  tracker.Finalise();
  return 0;
}
