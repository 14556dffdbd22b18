// The cloud's answers to the uploader: any bytes as the whole HTTP answer
// (status line, headers such as Retry-After, body), read by the real
// transport and sorted by the uploader as in the service. Each run has an
// order in doubt (its answer was lost, so the same bytes first answer the
// lookup of the cloud's delivery changes), one pending order and one pending
// driver event; afterwards each row is pending, sent or rejected, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CloudFuzzSupport.hpp"
#include "uploader/implEventUploader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static courio::fuzz::TCloudFuzzWorld world;
  static bool registered = [] {
    courio::RegisterCourioEventUploader(world.DI());
    return true;
  }();
  (void)registered;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  world.Answer(data, size);
  auto& db = world.Store().GetDatabase();
  db.Execute("DELETE FROM InvoiceEvent; DELETE FROM DriverEvent; DELETE FROM Settings WHERE Name = 'Uploader'");
  courio::TSQLInvoiceEvent inDoubt;
  inDoubt.EventType = 1;
  inDoubt.InvoiceNum = 1000;
  inDoubt.Timestamp = courio::Now() - 1.0 / 24;
  inDoubt.UploadTimestamp = inDoubt.Timestamp;
  inDoubt.EventData = R"({"external_id":"plinth-1000","store_id":"7","total":9.5})";
  world.Store().GetORM().Add(inDoubt);
  courio::TSQLInvoiceEvent invoice;
  invoice.EventType = 1;
  invoice.InvoiceNum = 1001;
  invoice.Timestamp = courio::Now();
  invoice.EventData = R"({"external_id":"plinth-1001","store_id":"7","total":12.5})";
  world.Store().GetORM().Add(invoice);
  courio::TSQLDriverEvent driver;
  driver.EventType = 1;
  driver.EmpNum = "42";
  driver.Timestamp = courio::Now();
  world.Store().GetORM().Add(driver);

  courio::TCourioEventUploader uploader;
  uploader.Initialise();
  uploader.ThreadTask();
  uploader.Finalise();
  std::string states = db.ExecuteJSON(
      "SELECT UploadStatus FROM InvoiceEvent UNION ALL SELECT UploadStatus FROM DriverEvent");
  for (char c : states)
    if (c >= '3' && c <= '9') std::abort();  // only 0, 1 and 2 are states
  return 0;
}
