// How fast the uploader drains a backlog of pending orders into the cloud
// stand-in (cloud-sim, started from the build folder), in events/s, next to
// the bare cost of the same HTTP requests made in a loop with no store.
//
//   upload_drain_bench [EVENTS]
//
// The store runs as in the service (WAL, synchronous=FULL: one sync per row
// marked sent), and the log goes to a file, so the figure is what a shop
// would see after an outage.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchCloud.hpp"
#include "cloud/intfCourioAPI.hpp"
#include "common/di/implDI.hpp"
#include "common/log/LogFacility.hpp"
#include "common/log/implLogManager.hpp"
#include "common/rest/intfRestClient.hpp"
#include "store/clsCourioData.hpp"
#include "uploader/implEventUploader.hpp"

using namespace courio;
using courio::bench::Seconds;

namespace {

const char* const kUser = "bench@courio.test";
const char* const kPassword = "bench";

void AddRow(TCourioDataStore& store, const std::string& name, const TJson& value) {
  TSQLSettings row;
  row.Name = name;
  row.Value = value;
  store.GetORM().Add(row);
}

std::string Order(long i) {
  return R"({"external_id":"plinth-)" + std::to_string(i) +
         R"(","store_id":"7","driver_id":-1,"delivery_details":"2 x Pepperoni Pizza\r\n","delivery_value":31.5})";
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000;
  char tmpl[] = "/tmp/upload-drain-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  int rc = 0;
  try {
    const int port = bench::FreePort();
    bench::TCloudSimChild cloud(port, kUser, kPassword);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    TLogConfig log;
    log.folder = dir;
    log.baseName = "bench";
    log.archiveFolder = dir + "Logs/";
    auto manager = std::make_shared<TLogManagerPlinth>();
    manager->AddModule(std::make_shared<TLogModuleSimpleFile>(log));
    SetLogManager(manager);

    auto di = std::make_shared<TPlinthDI>();
    RegisterRestClient(*di);
    RegisterCourioAPI(*di);
    auto store = std::make_shared<TCourioDataStore>(dir + "CourioSvc.db3");
    di->AddInstance<ICourioDataStore>(store);
    AddRow(*store, "WebService", {{"Url", url}});
    AddRow(*store, "Account", {{"email_address", kUser}, {"password", kPassword}});
    AddRow(*store, "Store", {{"id", 7}});
    SetPlinthDI(di);

    // Bare HTTP cost: the same order requests through the same API client.
    IRestClientPtr client;
    di->CreateInstance(client);
    client->SetBaseURL(url);
    client->SetContentType("application/json");
    client->SetCredentials(kUser, kPassword);
    ICourioAPIPtr api;
    di->CreateInstance(api);
    api->SetRestClient(client);
    auto b0 = std::chrono::steady_clock::now();
    std::string response;
    for (long i = 0; i < count; ++i) api->Order_Add(Order(1000000 + i), response);
    double bare = Seconds(std::chrono::steady_clock::now() - b0);

    // The backlog, recorded while the cloud was away.
    store->GetORM().InTransaction([&] {
      for (long i = 0; i < count; ++i) {
        TSQLInvoiceEvent e;
        e.InvoiceNum = i + 1;
        e.EventType = 1;
        e.Timestamp = SystemNow();
        e.EventData = Order(i + 1);
        store->GetORM().Add(e);
      }
    });
    TCourioEventUploader uploader;
    uploader.Initialise();
    auto t0 = std::chrono::steady_clock::now();
    uploader.ThreadTask();  // the first pass comes at once
    double pass = Seconds(std::chrono::steady_clock::now() - t0);
    std::string sent = store->GetDatabase().ExecuteJSON("SELECT count(*) AS n FROM InvoiceEvent WHERE UploadStatus = 1");

    std::printf("bare requests : %ld orders in %.2f s = %.0f requests/s\n", count, bare, count / bare);
    std::printf("uploader pass : %ld pending orders drained in %.2f s = %.0f events/s (sent: %s)\n", count, pass,
                count / pass, sent.c_str());
    std::printf("one per 3 s   : the same backlog would have taken %.0f s (%.1f h)\n", 3.0 * count,
                3.0 * count / 3600);
    uploader.Finalise();
    SetPlinthDI(nullptr);
    SetLogManager(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_drain_bench: %s\n", e.what());
    rc = 1;
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
