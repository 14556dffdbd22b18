// What a shop's line to the cloud costs the service: cloud-sim over HTTPS (a
// throw-away certificate the service is told to trust; verification stays on)
// behind a proxy that delays every byte DELAY ms each way, so a round trip
// takes 2 x DELAY and a new connection one more.
//
//   network_bench [EVENTS] [DELAY_MS]      (default 1000 events, 20 ms)
//
// Prints, each beside its anchor (order POSTs made bare with cpp-httplib on
// one kept-alive connection through the same proxy):
//   - the uploader draining a backlog of EVENTS orders, with every request on
//     a connection of its own (as before connections were kept) and with the
//     thread's connection kept (as the service runs now);
//   - the remote trackers' poll: one changes request by a fresh client each
//     time (as before) and by one client kept from poll to poll (as now).

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchCloud.hpp"
#include "DelayProxy.hpp"
#include "cloud/intfCourioAPI.hpp"
#include "common/di/implDI.hpp"
#include "common/log/LogFacility.hpp"
#include "common/log/implLogManager.hpp"
#include "common/rest/RestClientCurl.hpp"
#include "store/clsCourioData.hpp"
#include "uploader/implEventUploader.hpp"

using namespace courio;
using courio::bench::Seconds;

namespace {

const char* const kUser = "bench@courio.test";
const char* const kPassword = "bench";
constexpr int kStoreId = 7;

std::string Order(long i) {
  return R"({"external_id":"plinth-)" + std::to_string(i) +
         R"(","store_id":"7","driver_id":-1,"delivery_details":"2 x Pepperoni Pizza\r\n","delivery_value":31.5})";
}

void AddRow(TCourioDataStore& store, const std::string& name, const TJson& value) {
  TSQLSettings row;
  row.Name = name;
  row.Value = value;
  store.GetORM().Add(row);
}

// Order POSTs on one kept-alive connection with no store and no service code.
double BareKeepAliveRate(int port, const std::string& caFile, long count) {
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(caFile.c_str());
  client.enable_server_certificate_verification(true);
  client.set_keep_alive(true);
  client.set_basic_auth(kUser, kPassword);
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    auto r = client.Post("/api/delivery/json", Order(9000000 + i), "application/json");
    if (!r || r->status >= 300) throw std::runtime_error("bare request failed");
  }
  return count / Seconds(std::chrono::steady_clock::now() - t0);
}

// Records `count` pending orders from invoice `first` on, and times one
// uploader pass over them.
double DrainRate(TCourioDataStore& store, long first, long count) {
  store.GetORM().InTransaction([&] {
    for (long i = first; i < first + count; ++i) {
      TSQLInvoiceEvent e;
      e.InvoiceNum = i;
      e.EventType = 1;
      e.Timestamp = SystemNow();
      e.EventData = Order(i);
      store.GetORM().Add(e);
    }
  });
  TCourioEventUploader uploader;
  uploader.Initialise();
  auto t0 = std::chrono::steady_clock::now();
  uploader.ThreadTask();
  double seconds = Seconds(std::chrono::steady_clock::now() - t0);
  uploader.Finalise();
  std::string left = store.GetDatabase().ExecuteJSON("SELECT count(*) AS n FROM InvoiceEvent WHERE UploadStatus = 0");
  if (left.find("\"n\":0") == std::string::npos) throw std::runtime_error("the pass left events pending: " + left);
  return count / seconds;
}

// Median time of one remote-changes request: by a fresh client each (as a
// tracker's pass made it before), or by one client kept from one to the next
// (as a tracker keeps its transport now).
double PollMilliseconds(IPlinthDI& di, const std::string& url, bool drivers, bool keepClient) {
  std::vector<double> times;
  IRestClientPtr client;
  for (int i = 0; i < 21; ++i) {
    ICourioAPIPtr api;
    if (!client || !keepClient) di.CreateInstance(client);
    di.CreateInstance(api);
    client->SetBaseURL(url);
    client->SetCredentials(kUser, kPassword);
    api->SetRestClient(client);
    std::string answer;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = drivers ? api->Driver_Changes(kStoreId, answer, SystemNow() - 1)
                      : api->Delivery_Changes(kStoreId, answer, SystemNow() - 1);
    times.push_back(1000 * Seconds(std::chrono::steady_clock::now() - t0));
    if (!ok) throw std::runtime_error("changes request failed: " + answer);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000;
  const int delayMs = argc > 2 ? std::atoi(argv[2]) : 20;
  char tmpl[] = "/tmp/network-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  int rc = 0;
  try {
    bench::MakeCertificate(dir);
    const std::string caFile = dir + "/cert.pem";
    setenv("COURIO_TLS_CA_FILE", caFile.c_str(), 1);
    const int cloudPort = bench::FreePort();
    bench::TCloudSimChild cloud(cloudPort, kUser, kPassword, dir);
    bench::TDelayProxy line(cloudPort, std::chrono::milliseconds(delayMs));
    const std::string url = "https://127.0.0.1:" + std::to_string(line.Port());

    TLogConfig log;
    log.folder = dir + "/";
    log.baseName = "bench";
    log.archiveFolder = dir + "/Logs/";
    auto manager = std::make_shared<TLogManagerPlinth>();
    manager->AddModule(std::make_shared<TLogModuleSimpleFile>(log));
    SetLogManager(manager);
    auto di = std::make_shared<TPlinthDI>();
    RegisterRestClient(*di);
    RegisterCourioAPI(*di);
    auto store = std::make_shared<TCourioDataStore>(dir + "/CourioSvc.db3");
    di->AddInstance<ICourioDataStore>(store);
    AddRow(*store, "WebService", {{"Url", url}});
    AddRow(*store, "Account", {{"email_address", kUser}, {"password", kPassword}});
    AddRow(*store, "Store", {{"id", kStoreId}});
    SetPlinthDI(di);

    std::printf("line: HTTPS through a proxy adding %d ms each way (round trip %d ms)\n", delayMs, 2 * delayMs);
    const double bare = BareKeepAliveRate(line.Port(), caFile, count);
    std::printf("bare keep-alive requests  : %7.1f requests/s (anchor)\n", bare);

    TRestClientCurl::SetConnectionReuse(false);
    int before = line.Connections();
    const double fresh = DrainRate(*store, 1, count);
    const double freshDelivery = PollMilliseconds(*di, url, false, false);
    const double freshDriver = PollMilliseconds(*di, url, true, false);
    const int freshConnections = line.Connections() - before;

    TRestClientCurl::SetConnectionReuse(true);
    before = line.Connections();
    const double kept = DrainRate(*store, count + 1, count);
    const double keptDelivery = PollMilliseconds(*di, url, false, true);
    const double keptDriver = PollMilliseconds(*di, url, true, true);
    const int keptConnections = line.Connections() - before;

    std::printf("uploader drain, %ld orders:\n", count);
    std::printf("  a connection per request: %7.1f events/s = %.2fx the anchor\n", fresh, fresh / bare);
    std::printf("  connection kept         : %7.1f events/s = %.2fx the anchor\n", kept, kept / bare);
    std::printf("remote trackers' poll (median of 21; a fresh client each -> the client kept):\n");
    std::printf("  delivery changes        : %6.1f ms -> %6.1f ms kept\n", freshDelivery, keptDelivery);
    std::printf("  driver changes          : %6.1f ms -> %6.1f ms kept\n", freshDriver, keptDriver);
    std::printf("connections opened       : %d -> %d kept\n", freshConnections, keptConnections);
    SetPlinthDI(nullptr);
    SetLogManager(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "network_bench: %s\n", e.what());
    rc = 1;
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
