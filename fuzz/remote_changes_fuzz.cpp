// The cloud's delivery-changes answer, read by the remote-changes tracker
// exactly as in the service: a pass of a fresh tracker (its settings row
// gone, so it asks since midnight) on a fake POS and a real local store.
// Whatever the answer, the pass ends (an error is logged, never thrown out).
#include <cstddef>
#include <cstdint>

#include "CloudFuzzSupport.hpp"
#include "trackers/implCourioEventTrackerRemoteChanges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static courio::fuzz::TCloudFuzzWorld world;
  world.Answer(data, size);
  world.Store().GetDatabase().Execute("DELETE FROM RemoteEvent; DELETE FROM Settings WHERE Name = 'RemoteChanges'");
  courio::TCourioEventTrackerRemoteChanges tracker;
  tracker.Initialise();
  tracker.ThreadTask();
  tracker.Finalise();
  return 0;
}
