// courio_soak: a compressed bad evening for the real service. It starts a
// POS database (pos-sim's shop), cloud-sim and CourioSvc on loopback, keeps
// the shop busy (deliveries, collections, late line items, hand-overs, new
// drivers clocking in and going on the road), injects cloud, POS, clock and
// service faults on a schedule, then lets the service drain and checks that
// every delivery rung up reached the cloud exactly once, that no driver call
// was repeated and no attendance row written twice, and that every stop took
// at most a second; other events the cloud accepted twice are reported.
//
//   courio_soak [--seconds N] [--idle-seconds N] [--pace-ms N] [--build DIR] [--work DIR] [--seed N]
//
// --seconds is the length of the activity (default 300); the drain after it
// may take up to 5 more minutes. Before it, --idle-seconds (default 60) of a
// quiet shop measure the POS statements the service sends while nothing
// happens; they are printed per minute beside those of the busy evening. --pace-ms is the gap between two shop
// actions (default 2500: about one delivery every 5 s).
//
// Exit status: 0 when no order was lost or created twice, no driver call was
// repeated, no attendance row written twice, the cloud's clock-ins reached
// the POS, and every stop was quick; 1 otherwise, 2 on a bad command line or
// a setup failure.
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PosShop.hpp"
#include "SoakProcess.hpp"
#include "actions/ActionClient.hpp"
#include "actions/ActionSocketServer.hpp"
#include "common/util/DateTime.hpp"
#include "common/util/Json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace courio::soak {
namespace {

const char* const kUser = "soak@courio.test";
const char* const kPassword = "soak-pass";
const char* const kDrivers[] = {"0042", "0044"};

struct TOptions {
  int seconds = 300;
  int idleSeconds = 60;
  int paceMs = 2500;
  std::string build;
  std::string work;
  unsigned seed = 15;
};

// The faults of the schedule, one per slot, in turn.
enum class TFault {
  Refused, Error5xx, TooMany, Held, Slow, BadDeliveries, BadDrivers, Cut, PosAway, Kill9, Restart,
  ClockBack, ClockForward, StoredThenLost, Paging, DriverTwice, UnreadableDriver, UnbuildableConversion
};
const TFault kSchedule[] = {
    TFault::Refused,     TFault::Kill9,          TFault::Error5xx,         TFault::ClockBack,  TFault::Held,
    TFault::DriverTwice, TFault::PosAway,        TFault::StoredThenLost,   TFault::TooMany,    TFault::Restart,
    TFault::Paging,      TFault::Slow,           TFault::UnbuildableConversion, TFault::Kill9, TFault::ClockForward,
    TFault::BadDeliveries, TFault::UnreadableDriver, TFault::Cut,          TFault::BadDrivers};
const char* Name(TFault f) {
  switch (f) {
    case TFault::Refused: return "cloud down (connection refused)";
    case TFault::Error5xx: return "cloud answering 503";
    case TFault::TooMany: return "cloud answering 429 + Retry-After";
    case TFault::Held: return "cloud never answering";
    case TFault::Slow: return "cloud answering slowly";
    case TFault::BadDeliveries: return "malformed delivery changes";
    case TFault::BadDrivers: return "malformed driver changes";
    case TFault::Cut: return "cloud cutting the answer";
    case TFault::PosAway: return "POS database away";
    case TFault::Kill9: return "kill -9 during a burst";
    case TFault::Restart: return "clean stop and start";
    case TFault::ClockBack: return "service clock set back an hour";
    case TFault::ClockForward: return "service clock set forward 30 min";
    case TFault::StoredThenLost: return "order stored, then 504 / answer lost";
    case TFault::Paging: return "change lists in pages";
    case TFault::DriverTwice: return "a driver listed twice";
    case TFault::UnreadableDriver: return "an unreadable driver change";
    case TFault::UnbuildableConversion: return "unbuildable collection turned delivery";
  }
  return "?";
}

class TSoak {
 public:
  explicit TSoak(TOptions o) : o_(std::move(o)), random_(o_.seed) {}

  int Run() {
    Setup();
    MeasureIdleStatements();
    auto start = Clock::now();
    SampleStatements();
    const auto busyStatementsFrom = statements_;
    auto end = start + std::chrono::seconds(o_.seconds);
    const auto slot = 15s;
    size_t index = 0;
    while (Clock::now() < end) {
      auto slotEnd = std::min(end, Clock::now() + slot);
      TFault fault = kSchedule[index++ % std::size(kSchedule)];
      Shop(Clock::now() + 3s);
      if (Clock::now() + 8s < end) Inject(fault);
      Shop(slotEnd);
    }
    SampleStatements();
    for (const auto& [component, n] : statements_) busyStatements_[component] = n - MapValue(busyStatementsFrom, component);
    busyMinutes_ = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    ClearCloudFault();
    if (pagingUntil_) CloudPost("/_sim/paging", {{"size", 0}});
    EnsureService();
    // The line items still owed: an invoice without them is no order yet.
    while (!lateItems_.empty()) {
      int invoice = lateItems_.back();
      lateItems_.pop_back();
      try {
        possim::AddLineItems(pos_, invoice);
      } catch (const std::exception& e) {
        std::printf("  shop: %s\n", e.what());
      }
    }
    std::printf("activity over after %d s; draining\n", o_.seconds);
    std::fflush(stdout);
    bool drained = Drain(300s);
    StopService("final stop");
    return Report(drained, std::chrono::duration<double>(Clock::now() - start).count());
  }

 private:
  // ---- setup -----------------------------------------------------------
  void Setup() {
    if (o_.work.empty()) {
      char tmpl[] = "/tmp/courio-soak-XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a work folder");
      o_.work = tmpl;
    }
    fs::create_directories(o_.work);
    home_ = o_.work + "/home";
    fs::create_directories(home_);
    pos_ = o_.work + "/pos.db";
    posAway_ = o_.work + "/pos-away.db";
    possim::InitDatabase(pos_, true);
    std::ofstream(home_ + "/Plinth.reg") << possim::RegFileText(pos_);
    clockFile_ = o_.work + "/clock-shift";
    ShiftServiceClock(0);
    // The business day began three hours ago, so an hour's clock change never
    // crosses its start; the cloud clocks driver 6000 in before it.
    const TDateTime now = Now();
    possim::SetDayStart(pos_, FormatDateTime("hh:nn", now - 3.0 / 24));
    earlyIn_ = TruncToSecond(now - (3 * 60 + 10) / 1440.0);
    possim::AddEmployee(pos_, {"6000", "Early", "Bird"});
    possim::AddEmployee(pos_, {"6001", "Beside", "Unreadable"});
    for (const char* d : kDrivers) possim::ClockIn(pos_, d);

    cloud_.Start({Bin("cloud-sim"), "--port", "0", "--user", kUser, "--password", kPassword, "--auto-progress", "5",
                  "--driver-cycle", "15"},
                 {}, o_.work + "/cloud-sim.out");
    for (int i = 0; i < 500 && cloudPort_ == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream out(o_.work + "/cloud-sim.out");
      std::string word;
      if (out >> word && word == "listening" && out >> word && out >> cloudPort_) break;
    }
    if (cloudPort_ == 0) throw std::runtime_error("cloud-sim did not start");
    std::string url = "http://127.0.0.1:" + std::to_string(cloudPort_);
    TSoakProcess settings;
    // The driver changes are read from a day back, so the early clock-in is listed.
    const std::string dayBack = DateTimeToIso(now - 1);
    settings.Start({Bin("courio-settings"), "--home", home_, "WebService", JsonDump(TJson{{"Url", url}}), "Account",
                    JsonDump(TJson{{"email_address", kUser}, {"password", kPassword}}), "Store", R"({"id":7})",
                    "RemoteDriverChanges", JsonDump(TJson{{"LastCheck", dayBack}, {"LastSince", dayBack}})},
                   {}, o_.work + "/settings.out");
    if (settings.Wait(30s) < 0 || settings.ExitStatus() != 0)
      throw std::runtime_error("courio-settings failed (see settings.out)");
    // A cloud that sends no "since" lists the early clock-in at every pass.
    CloudPost("/_sim/drivers/PLINTH_6000/status", {{"status", 0}, {"timestamp", DateTimeToIso(earlyIn_)}});
    CloudFault({{"mode", "nosince"}});
    StartService();
    // The trackers take the shop as it stands at their first start as known:
    // the shop opens once they have their rows.
    // (The service gives Name a collation of its own; BINARY needs none.)
    const char* rows =
        "SELECT COUNT(*) FROM Settings WHERE Name COLLATE BINARY IN "
        "('NewInvoice', 'DriverAssigned', 'DriverEvents', 'Uploader')";
    for (int i = 0; i < 600 && StoreCount(rows) < 4; ++i) std::this_thread::sleep_for(100ms);
    const char* listed = "[TCourioEventTrackerRemoteDriverChanges.ThreadTask] Found ";
    for (int i = 0; i < 400 && LogLines(listed) < 2; ++i) std::this_thread::sleep_for(100ms);
    ClearCloudFault();
    std::printf("soak: %d s, work folder %s, cloud-sim on port %d, seed %u\n", o_.seconds, o_.work.c_str(),
                cloudPort_, o_.seed);
    std::fflush(stdout);
  }

  std::string Bin(const std::string& name) const { return o_.build + "/" + name; }

  // ---- the service -----------------------------------------------------
  void StartService() {
    service_.Start({Bin("CourioSvc"), "debug", "--home", home_},
                   {"COURIO_HTTP_PORT=0", "COURIO_ADMIN_AUTH=soak:soak", "COURIO_HTTP_BIND=127.0.0.1",
                    "COURIO_TEST_CLOCK_FILE=" + clockFile_},
                   o_.work + "/service.out");
    ++starts_;
  }
  void EnsureService() {
    if (!service_.Running()) {
      std::printf("  the service had ended (status %d); started again\n", service_.ExitStatus());
      ++unexpectedEnds_;
      StartService();
    }
  }
  void StopService(const char* why) {
    if (!service_.Running()) return;
    double seconds = service_.StopWith(SIGTERM, 10s);
    stops_.push_back(seconds);
    std::printf("  %s: stopped in %s\n", why, seconds < 0 ? "more than 10 s (killed)" : Ms(seconds).c_str());
  }
  void Kill9() {
    if (!service_.Running()) return;
    service_.StopWith(SIGKILL, 10s);
    ++faults_["kill -9 of the service"];
    StartService();
  }
  static std::string Ms(double seconds) { return std::to_string(static_cast<long>(seconds * 1000)) + " ms"; }
  // The service's wall clock, `seconds` off this computer's (its clock seam
  // watches the file); the machine's clock is never touched.
  void ShiftServiceClock(double seconds) {
    const std::string next = clockFile_ + ".new";
    std::ofstream(next) << seconds;
    fs::rename(next, clockFile_);
  }

  // ---- the shop --------------------------------------------------------
  // Steady activity until `until`: a delivery or collection at the pace,
  // some with late line items, hand-overs and the odd clock-out and in.
  void Shop(Clock::time_point until) {
    while (Clock::now() < until) {
      if (pagingUntil_ && Clock::now() >= *pagingUntil_) {
        CloudPost("/_sim/paging", {{"size", 0}});
        pagingUntil_.reset();
      }
      if (Clock::now() >= nextAction_) {
        ShopStep();
        nextAction_ = Clock::now() + std::chrono::milliseconds(o_.paceMs);
      }
      std::this_thread::sleep_until(std::min(until, nextAction_));
      EnsureService();
      if (Clock::now() >= nextSample_) SampleStatements();
    }
  }

  // ---- the POS's load --------------------------------------------------
  // The statements the running service has sent to the POS, per worker, from
  // its status board; empty when it does not answer.
  std::map<std::string, long long> LiveStatements() {
    std::map<std::string, long long> out;
    try {
      auto answer = CallActionSocket(ActionEndpointPath(home_ + "/"), {"service/Status", "GET", "", ""}, 5s);
      TJson body;
      if (answer.status != 200 || !TryParseJson(answer.body, body)) return out;
      const TJson& counts = JsonGet(body, "posStatements");
      if (counts.is_object())
        for (const auto& [component, n] : counts.items()) out[component] = JsonAsInt(n);
    } catch (const std::exception&) {
    }
    return out;
  }
  static long long MapValue(const std::map<std::string, long long>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  // Adds what was sent since the last sample to statements_; a count lower
  // than the last one means the service started again from 0 (what a killed
  // one sent after its last sample is not counted).
  void SampleStatements() {
    nextSample_ = Clock::now() + 5s;
    auto now = LiveStatements();
    if (now.empty()) return;
    for (const auto& [component, n] : now) {
      const long long last = MapValue(lastStatements_, component);
      statements_[component] += n >= last ? n - last : n;
    }
    lastStatements_ = std::move(now);
  }
  // A quiet shop: no activity and no fault for a while.
  void MeasureIdleStatements() {
    if (o_.idleSeconds <= 0) return;
    SampleStatements();
    const auto from = statements_;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o_.idleSeconds));
    SampleStatements();
    idleMinutes_ = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    for (const auto& [component, n] : statements_) idleStatements_[component] = n - MapValue(from, component);
  }
  void PrintStatements(const char* what, const std::map<std::string, long long>& counts, double minutes) {
    if (minutes <= 0) return;
    long long total = 0;
    for (const auto& [component, n] : counts) total += n;
    std::printf("POS statements, %-7s %.0f a minute over %.1f min:", what, total / minutes, minutes);
    for (const auto& [component, n] : counts)
      if (n > 0) std::printf(" %s %.0f", component.c_str(), n / minutes);
    std::printf("\n");
  }
  void ShopStep() {
    const std::string& db = posIsAway_ ? posAway_ : pos_;
    int roll = static_cast<int>(random_() % 100);
    try {
      if (!lateItems_.empty() && roll < 20) {
        int invoice = lateItems_.back();
        lateItems_.pop_back();
        possim::AddLineItems(db, invoice);
      } else if (roll < 30 && !deliveries_.empty()) {
        int invoice = deliveries_[random_() % deliveries_.size()];
        possim::AssignDriver(db, invoice, kDrivers[random_() % 2]);
        ++handOvers_;
        handedOver_.insert("plinth-" + std::to_string(invoice));
      } else if (roll < 40) {
        DriverStep(db);
      } else {
        Ring(db, roll < 52, roll >= 85);
      }
    } catch (const std::exception& e) {
      std::printf("  shop: %s\n", e.what());
    }
  }
  // The driver road: a new driver is hired (the service first sees them at
  // its next pass), clocks in a while later, then goes on the road and comes
  // back, each change left standing long enough for a pass to see it.
  void DriverStep(const std::string& db) {
    auto now = Clock::now();
    for (auto& d : drivers_) {
      if (now - d.since < 25s) continue;
      if (!d.clockedIn) {
        possim::ClockIn(db, d.empNum);
        d.clockedIn = true;
        ++clockIns_;
      } else {
        d.onDelivery = !d.onDelivery;
        possim::SetOnDelivery(db, d.empNum, d.onDelivery);
        ++(d.onDelivery ? departures_ : returns_);
      }
      d.since = now;
      return;
    }
    possim::TEmployee e;
    e.empNum = std::to_string(5000 + drivers_.size());
    e.firstName = "Driver";
    e.lastName = e.empNum;
    possim::AddEmployee(db, e);
    drivers_.push_back({e.empNum, now});
  }
  int Ring(const std::string& db, bool collection, bool late) {
    possim::TRingOptions ring;
    ring.collection = collection;
    ring.noItems = late;
    int invoice = possim::RingInvoice(db, ring);
    if (collection) {
      ++collections_;
    } else {
      deliveries_.push_back(invoice);
    }
    if (late) {
      lateItems_.push_back(invoice);
      ++lateTotal_;
    }
    return invoice;
  }

  // ---- faults ----------------------------------------------------------
  void Inject(TFault fault) {
    std::printf("  fault: %s\n", Name(fault));
    std::fflush(stdout);
    ++faults_[Name(fault)];
    switch (fault) {
      case TFault::Refused:
        CloudFault({{"mode", "refuse"}, {"delay_ms", 8000}});
        Shop(Clock::now() + 8s);
        break;
      case TFault::Error5xx:
        TimedCloudFault({{"mode", "5xx"}, {"status", 503}});
        break;
      case TFault::TooMany:
        TimedCloudFault({{"mode", "429"}, {"retry_after", 2}});
        break;
      case TFault::Held:
        // A stop while requests hang in the air must still be quick.
        CloudFault({{"mode", "hold"}, {"delay_ms", 20000}});
        Shop(Clock::now() + 5s);
        StopService("stop while the cloud holds requests");
        StartService();
        Shop(Clock::now() + 3s);
        ClearCloudFault();
        break;
      case TFault::Slow:
        CloudFault({{"mode", "slow"}, {"delay_ms", 2500}});
        Shop(Clock::now() + 5s);
        StopService("stop while the cloud answers slowly");
        StartService();
        Shop(Clock::now() + 3s);
        ClearCloudFault();
        break;
      case TFault::BadDeliveries:
        TimedCloudFault({{"mode", "malformed"}, {"kind", Pick({"truncated", "html", "deep", "utf8"})},
                         {"path", "/api/delivery/changes"}});
        break;
      case TFault::BadDrivers:
        TimedCloudFault({{"mode", "malformed"}, {"kind", Pick({"truncated", "html", "empty", "utf8"})},
                         {"path", "/api/driver/changes"}});
        break;
      case TFault::Cut:
        TimedCloudFault({{"mode", "down"}});
        break;
      case TFault::PosAway:
        MoveDatabase(pos_, posAway_);
        posIsAway_ = true;
        Shop(Clock::now() + 8s);
        MoveDatabase(posAway_, pos_);
        posIsAway_ = false;
        break;
      case TFault::Kill9: {
        // A burst of deliveries with the service killed somewhere inside it.
        int killAt = static_cast<int>(random_() % 10);
        for (int i = 0; i < 10; ++i) {
          if (i == killAt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 400));
            Kill9();
          }
          Ring(pos_, false, false);
          std::this_thread::sleep_for(100ms);
        }
        Shop(Clock::now() + 4s);
        break;
      }
      case TFault::Restart:
        StopService("clean stop");
        StartService();
        Shop(Clock::now() + 8s);
        break;
      case TFault::ClockBack:
        // A time sync, or the end of summer time; then the clock is right again.
        ShiftServiceClock(-3600);
        Shop(Clock::now() + 8s);
        ShiftServiceClock(0);
        break;
      case TFault::ClockForward:
        ShiftServiceClock(1800);
        Shop(Clock::now() + 8s);
        ShiftServiceClock(0);
        break;
      case TFault::StoredThenLost:
        // The cloud stores the next order and answers 504; then stores one and
        // the answer is lost.
        CloudFault({{"mode", "status"}, {"status", 504}, {"after", true}, {"path", "/api/delivery/json"}, {"count", 1}});
        Ring(ShopDb(), false, false);
        ShopUntilFaultUsed(Clock::now() + 15s);
        CloudFault({{"mode", "down"}, {"after", true}, {"path", "/api/delivery/json"}, {"count", 1}});
        Ring(ShopDb(), false, false);
        ShopUntilFaultUsed(Clock::now() + 15s);
        ClearCloudFault();
        break;
      case TFault::Paging:
        // An order whose answer is lost is looked up 30 s later in changes
        // that come three to a page; the pages stay for 45 s.
        CloudPost("/_sim/paging", {{"size", 3}});
        pagingUntil_ = Clock::now() + 45s;
        CloudFault({{"mode", "down"}, {"after", true}, {"path", "/api/delivery/json"}, {"count", 1}});
        Ring(ShopDb(), false, false);
        ShopUntilFaultUsed(Clock::now() + 15s);
        ClearCloudFault();
        break;
      case TFault::DriverTwice:
        DriverListedTwice();
        Shop(Clock::now() + 8s);
        break;
      case TFault::UnreadableDriver:
        // A change no reader can read, beside one for a POS driver.
        CloudPost("/_sim/drivers/PLINTH_9001/status", {{"status", 0}, {"timestamp_text", "soon"}});
        CloudPost("/_sim/drivers/PLINTH_6001/status", {{"status", 0}});
        unreadableSent_ = true;
        Shop(Clock::now() + 8s);
        break;
      case TFault::UnbuildableConversion: {
        // A collection without its line items yet, turned into a delivery.
        const std::string& db = ShopDb();
        int invoice = Ring(db, true, true);
        Shop(Clock::now() + 8s);
        possim::ChangeTransType(db, invoice, 3);
        deliveries_.push_back(invoice);
        ++conversions_;
        Shop(Clock::now() + 4s);
        break;
      }
    }
  }
  const std::string& ShopDb() const { return posIsAway_ ? posAway_ : pos_; }
  // Keeps the shop going until the cloud's counted failure has been used (its
  // mode is back to none), or `until`.
  void ShopUntilFaultUsed(Clock::time_point until) {
    while (Clock::now() < until && JsonAsText(JsonGet(CloudGet("/_sim/failure"), "mode")) != "none")
      Shop(std::min(until, Clock::now() + 500ms));
  }
  // A second attendance row of a driver on the road or in the store, with the
  // same clock-in time and the other OnDelivery: the later row is his state,
  // one change for the cloud.
  void DriverListedTwice() {
    for (auto& d : drivers_) {
      if (!d.clockedIn) continue;
      const TJson row = ParseJson(possim::ShowAttendance(pos_, d.empNum));
      const std::string in = JsonAsText(JsonGet(row, "InDateTime"));
      d.onDelivery = !d.onDelivery;
      possim::ExecSql(pos_, "INSERT INTO ATTEND (EmpNum, InDateTime, ClockedOut, OnDelivery, HourlyRate, KmRate, "
                            "OdoStart, Float) VALUES ('" + d.empNum + "', '" + in + "', 0, " +
                                std::to_string(d.onDelivery ? 1 : 0) + ", 20, 0.5, 0, 0)");
      ++(d.onDelivery ? departures_ : returns_);
      d.since = Clock::now();
      twiceOnPurpose_.insert(d.empNum + " " + in);
      return;
    }
    std::printf("  no driver clocked in yet\n");
  }
  void CloudPost(const std::string& path, const TJson& body) {
    httplib::Client cli("127.0.0.1", cloudPort_);
    cli.set_connection_timeout(5);
    auto res = cli.Post(path, JsonDump(body), "application/json");
    if (!res || res->status != 200) std::printf("  cloud-sim refused %s %s\n", path.c_str(), JsonDump(body).c_str());
  }
  // The POS database with its write-ahead log and shared-memory index, which
  // belong to it (the log holds committed transactions).
  static void MoveDatabase(const std::string& from, const std::string& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(to + suffix, ec);
      if (fs::exists(from + suffix)) fs::rename(from + suffix, to + suffix);
    }
  }
  const char* Pick(std::initializer_list<const char*> kinds) { return kinds.begin()[random_() % kinds.size()]; }
  void TimedCloudFault(const TJson& failure) {
    CloudFault(failure);
    Shop(Clock::now() + 8s);
    ClearCloudFault();
  }
  void CloudFault(const TJson& failure) {
    httplib::Client cli("127.0.0.1", cloudPort_);
    cli.set_connection_timeout(5);
    auto res = cli.Post("/_sim/failure", JsonDump(failure), "application/json");
    if (!res || res->status != 200) std::printf("  cloud-sim refused the failure %s\n", JsonDump(failure).c_str());
  }
  void ClearCloudFault() {
    // A refusing simulator opens again by itself; wait for it.
    for (int i = 0; i < 100; ++i) {
      httplib::Client cli("127.0.0.1", cloudPort_);
      cli.set_connection_timeout(1);
      auto res = cli.Post("/_sim/failure", R"({"mode":"none"})", "application/json");
      if (res && res->status == 200) return;
      std::this_thread::sleep_for(200ms);
    }
    std::printf("  cloud-sim does not answer its control API\n");
  }
  TJson CloudGet(const std::string& path) {
    httplib::Client cli("127.0.0.1", cloudPort_);
    cli.set_read_timeout(30);
    auto res = cli.Get(path);
    TJson doc;
    if (!res || res->status != 200 || !TryParseJson(res->body, doc)) return TJson::array();
    return doc;
  }

  // ---- checks ----------------------------------------------------------
  // The driver calls the cloud accepted, per driver in order: the same call
  // (kind and time) again is one event sent again after its answer was lost;
  // a departure after a departure (or a return after a return) with another
  // time is a change the service made up.
  struct TDriverCalls {
    size_t resent = 0;
    std::vector<std::string> repeated;
  };
  TDriverCalls DriverCalls() {
    TDriverCalls calls;
    std::map<std::string, std::pair<std::string, std::string>> last;  // driver -> kind, time
    for (const auto& e : CloudGet("/_sim/events")) {
      const std::string driver = JsonAsText(JsonGet(e, "driver_external_id"));
      const std::string kind = JsonAsText(JsonGet(e, "event"));
      const std::string time = JsonDump(JsonGet(e, "timestamp"));
      auto it = last.find(driver);
      if (it != last.end() && it->second.first == kind) {
        if (it->second.second == time)
          ++calls.resent;
        else if (kind != "clockin")
          calls.repeated.push_back(driver + " " + kind + " at " + JsonAsText(JsonGet(e, "time")) + " after " + kind +
                                   " at " + it->second.second);
      }
      last[driver] = {kind, time};
    }
    return calls;
  }
  long long PosCount(const std::string& sql) {
    TJson rows = ParseJson(possim::QueryRows(pos_, sql));
    return rows.empty() ? -1 : JsonAsInt(JsonGet(rows[0], "N"));
  }
  // Attendance rows of one driver and clock-in time beyond the first, but
  // those the soak made on purpose.
  std::vector<std::string> AttendanceWrittenTwice() {
    std::vector<std::string> out;
    for (const auto& r : ParseJson(possim::QueryRows(
             pos_, "SELECT EmpNum, InDateTime, COUNT(*) AS N FROM ATTEND GROUP BY EmpNum, InDateTime HAVING COUNT(*) > 1"))) {
      const std::string key = JsonAsText(JsonGet(r, "EmpNum")) + " " + JsonAsText(JsonGet(r, "InDateTime"));
      if (!twiceOnPurpose_.count(key)) out.push_back(key + " (" + JsonAsText(JsonGet(r, "N")) + " rows)");
    }
    return out;
  }
  size_t CloudEvents(const std::string& kind) {
    size_t n = 0;
    for (const auto& e : CloudGet("/_sim/events")) n += JsonAsText(JsonGet(e, "event")) == kind;
    return n;
  }
  long long StoreCount(const std::string& sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    std::string path = home_ + "/CourioSvc.db3";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }
  long long Pending() {
    return StoreCount(
        "SELECT (SELECT COUNT(*) FROM InvoiceEvent WHERE UploadStatus = 0) + "
        "(SELECT COUNT(*) FROM DriverEvent WHERE UploadStatus = 0)");
  }
  // Lines of the service's log, its rotated archives included, that contain `text`.
  size_t LogLines(const std::string& text) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(home_)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("CourioSvc", 0) != 0 || name.find(".log") == std::string::npos) continue;
      gzFile f = gzopen(entry.path().c_str(), "rb");  // reads plain files too
      if (!f) continue;
      std::string line;
      char buffer[8192];
      while (gzgets(f, buffer, sizeof buffer)) {
        line += buffer;
        if (line.back() != '\n') continue;
        n += line.find(text) != std::string::npos;
        line.clear();
      }
      gzclose(f);
    }
    return n;
  }
  std::map<std::string, int> CloudOrders() {
    std::map<std::string, int> received;
    for (const auto& o : CloudGet("/_sim/orders"))
      received[JsonAsText(JsonGet(o, "external_id"))] = static_cast<int>(JsonAsInt(JsonGet(o, "received")));
    return received;
  }
  size_t Missing(const std::map<std::string, int>& orders) const {
    size_t missing = 0;
    for (int invoice : deliveries_) missing += orders.count("plinth-" + std::to_string(invoice)) == 0;
    return missing;
  }
  bool Drain(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    auto start = Clock::now();
    // The trackers look at the POS every 10 s: what the shop did last is
    // recorded only after that, so an empty queue means little before it.
    const auto settled = start + 15s;
    while (Clock::now() < until) {
      EnsureService();
      if (Clock::now() >= settled && Missing(CloudOrders()) == 0 && Pending() == 0) {
        drainSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
        return true;
      }
      service_.Sample();
      std::this_thread::sleep_for(1s);
    }
    drainSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    return false;
  }

  int Report(bool drained, double wallSeconds) {
    auto orders = CloudOrders();
    size_t lost = Missing(orders);
    std::vector<std::string> duplicated;
    std::set<std::string> rung;
    for (int invoice : deliveries_) rung.insert("plinth-" + std::to_string(invoice));
    for (const auto& [id, received] : orders)
      if (received > 1) duplicated.push_back("order " + id + " received " + std::to_string(received) + " times");
    // Any other call the cloud accepted twice with the same body: an event
    // sent again after it was accepted.
    size_t duplicateOrders = duplicated.size();
    for (const auto& d : CloudGet("/_sim/duplicates")) {
      std::string path = JsonAsText(JsonGet(d, "path"));
      if (path == "/api/delivery/json") continue;  // counted above
      duplicated.push_back(path + " " + JsonAsText(JsonGet(d, "body")) + " accepted " +
                           std::to_string(JsonAsInt(JsonGet(d, "accepted"))) + " times");
    }
    double maxStop = 0;
    bool slowStop = false;
    for (double s : stops_) {
      if (s < 0) slowStop = true;
      maxStop = std::max(maxStop, s < 0 ? 10.0 : s);
    }
    slowStop = slowStop || maxStop > 1.0;
    long long invoiceEvents = StoreCount("SELECT COUNT(*) FROM InvoiceEvent");
    long long driverEvents = StoreCount("SELECT COUNT(*) FROM DriverEvent");
    long long rejected = StoreCount(
        "SELECT (SELECT COUNT(*) FROM InvoiceEvent WHERE UploadStatus = 2) + "
        "(SELECT COUNT(*) FROM DriverEvent WHERE UploadStatus = 2)");
    long long pending = Pending();

    std::printf("\n==== soak figures (%.0f s wall, seed %u) ====\n", wallSeconds, o_.seed);
    std::printf("invoices rung up        %zu deliveries, %d collections (%zu with late line items)\n",
                deliveries_.size(), collections_, lateTotal_);
    size_t handOversSeen = 0;
    for (const auto& o : CloudGet("/_sim/orders"))
      handOversSeen += handedOver_.count(JsonAsText(JsonGet(o, "external_id"))) &&
                       !JsonGet(o, "pos_driver_external_id").is_null();
    std::printf("hand-overs              %d (%zu invoices, %zu of them shown in the cloud)\n", handOvers_,
                handedOver_.size(), handOversSeen);
    const size_t heard[] = {CloudEvents("clockin"), CloudEvents("leavestore"), CloudEvents("atstore")};
    const int made[] = {clockIns_, departures_, returns_};
    size_t unheard = 0;
    for (int i = 0; i < 3; ++i) unheard += made[i] > static_cast<int>(heard[i]) ? made[i] - heard[i] : 0;
    std::printf("driver road             %zu hired, %d clock-ins, %d departures, %d returns; the cloud heard "
                "%zu, %zu, %zu (%zu changes unheard)\n",
                drivers_.size(), clockIns_, departures_, returns_, heard[0], heard[1], heard[2], unheard);
    std::printf("events recorded         %lld invoice events, %lld driver events\n", invoiceEvents, driverEvents);
    std::printf("faults injected\n");
    for (const auto& [name, n] : faults_) std::printf("  %-34s %d\n", name.c_str(), n);
    std::printf("service starts          %d (%d unexpected ends)\n", starts_, unexpectedEnds_);
    std::printf("orders in the cloud     %zu (of %zu deliveries rung up)\n", orders.size(), rung.size());
    std::printf("lost                    %zu%s", lost, lost ? ":" : "\n");
    if (lost) {
      for (int invoice : deliveries_)
        if (!orders.count("plinth-" + std::to_string(invoice))) std::printf(" %d", invoice);
      std::printf("\n");
    }
    std::printf("duplicated              %zu orders; other events accepted twice: %zu%s\n", duplicateOrders,
                duplicated.size() - duplicateOrders, duplicated.empty() ? "" : ":");
    for (const auto& d : duplicated) std::printf("  %s\n", d.c_str());
    std::printf("orders in doubt         %zu answers lost or not telling; lookups: %zu found in the cloud, %zu not "
                "there, %zu could not tell\n",
                LogLines("] In doubt : "), LogLines("] Already in the cloud : "), LogLines("] Not in the cloud : "),
                LogLines("] Cannot tell whether the cloud has "));
    const TDriverCalls calls = DriverCalls();
    std::printf("driver calls            %zu repeated%s; %zu sent again after a lost answer (the cloud offers no lookup "
                "for them)\n",
                calls.repeated.size(), calls.repeated.empty() ? "" : ":", calls.resent);
    for (const auto& r : calls.repeated) std::printf("  %s\n", r.c_str());
    const std::vector<std::string> twice = AttendanceWrittenTwice();
    std::printf("attendance              %zu rows written twice%s (%zu duplicated on purpose)\n", twice.size(),
                twice.empty() ? "" : ":", twiceOnPurpose_.size());
    for (const auto& r : twice) std::printf("  %s\n", r.c_str());
    const long long early = PosCount("SELECT COUNT(*) AS N FROM ATTEND WHERE EmpNum = '6000' AND InDateTime = '" +
                                     FormatDateTime("yyyy-mm-dd hh:nn:ss", earlyIn_) + "'");
    const long long beside = PosCount("SELECT COUNT(*) AS N FROM ATTEND WHERE EmpNum = '6001'");
    std::printf("cloud clock-ins         the early one written %lld time(s); beside an unreadable change: %s\n", early,
                !unreadableSent_ ? "not sent" : beside > 0 ? "written" : "NOT written");
    std::printf("conversions             %d unbuildable collections turned deliveries\n", conversions_);
    std::printf("events left pending     %lld (rejected %lld)\n", pending, rejected);
    std::printf("drained in              %.1f s%s\n", drainSeconds_, drained ? "" : " (NOT drained)");
    std::printf("stops                   %zu, max %s%s\n", stops_.size(), Ms(maxStop).c_str(),
                slowStop ? " (SLOWER THAN 1 s)" : "");
    PrintStatements("idle", idleStatements_, idleMinutes_);
    PrintStatements("busy", busyStatements_, busyMinutes_);
    std::printf("service peak RSS        %ld KB\n", service_.PeakRssKb());
    std::printf("service CPU             %.1f s (%.1f%% of the wall time)\n", service_.CpuSeconds(),
                100.0 * service_.CpuSeconds() / wallSeconds);
    // Hand-overs, status changes and driver events sent again after a lost
    // answer are reported; the cloud offers no way to look them up.
    bool ok = lost == 0 && duplicateOrders == 0 && calls.repeated.empty() && twice.empty() && early == 1 &&
              (!unreadableSent_ || beside > 0) && !slowStop && drained;
    std::printf("verdict                 %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  }

  TOptions o_;
  std::mt19937 random_;
  std::string home_, pos_, posAway_;
  bool posIsAway_ = false;
  Clock::time_point nextAction_;
  TSoakProcess cloud_;
  TSoakProcess service_;
  int cloudPort_ = 0;
  std::vector<int> deliveries_;
  std::vector<int> lateItems_;
  size_t lateTotal_ = 0;
  int collections_ = 0, handOvers_ = 0, clockIns_ = 0, departures_ = 0, returns_ = 0, conversions_ = 0;
  std::string clockFile_;
  TDateTime earlyIn_ = 0;                // the cloud's clock-in of driver 6000, before the business day
  bool unreadableSent_ = false;
  std::optional<Clock::time_point> pagingUntil_;
  // POS statements per worker: counted so far, as last read, and over the
  // idle minute and the busy evening.
  std::map<std::string, long long> statements_, lastStatements_, idleStatements_, busyStatements_;
  Clock::time_point nextSample_;
  double idleMinutes_ = 0, busyMinutes_ = 0;  // when the change lists stop coming in pages
  std::set<std::string> twiceOnPurpose_;  // "EmpNum InDateTime" of the rows DriverListedTwice added
  struct TDriver {
    std::string empNum;
    Clock::time_point since;  // hired, clocked in or last turned
    bool clockedIn = false;
    bool onDelivery = false;
  };
  std::vector<TDriver> drivers_;
  std::set<std::string> handedOver_;
  int starts_ = 0, unexpectedEnds_ = 0;
  std::map<std::string, int> faults_;
  std::vector<double> stops_;
  double drainSeconds_ = 0;
};

int Usage(const char* message) {
  std::fprintf(stderr, "courio_soak: %s\nusage: courio_soak [--seconds N] [--idle-seconds N] [--pace-ms N] [--build DIR] [--work DIR] [--seed N]\n",
               message);
  return 2;
}

}  // namespace
}  // namespace courio::soak

int main(int argc, char** argv) {
  using namespace courio::soak;
  TOptions o;
  o.build = fs::canonical("/proc/self/exe").parent_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--seconds") {
      o.seconds = std::atoi(value.c_str());
      if (o.seconds < 10) return Usage("--seconds needs at least 10");
    } else if (arg == "--idle-seconds") {
      o.idleSeconds = std::atoi(value.c_str());
    } else if (arg == "--pace-ms") {
      o.paceMs = std::atoi(value.c_str());
      if (o.paceMs < 50) return Usage("--pace-ms needs at least 50");
    } else if (arg == "--build") {
      o.build = value;
    } else if (arg == "--work") {
      o.work = value;
    } else if (arg == "--seed") {
      o.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    TSoak soak(o);
    return soak.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "courio_soak: %s\n", e.what());
    return 2;
  }
}
