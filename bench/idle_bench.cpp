// What the service costs a shop's PC while nothing happens: the real
// CourioSvc with every worker and the console, on an embedded POS and
// cloud-sim with no activity, measured over a quiet minute after its first
// passes: CPU time as a share of one core, wake-ups per second (context
// switches of all its threads, the best measure of needless polling), the
// threads that wake, resident memory and the thread count.
//
// Then it rings up RINGS deliveries, each at another point of the trackers'
// turn (their 10 s gap), and prints how long each took from the
// POS to the cloud (p50 and max): sleeping workers must not make a shop wait.
//
//   idle_bench [SECONDS] [RINGS]     (default 60 after a 30 s warm-up, 12)

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "BenchCloud.hpp"
#include "PosShop.hpp"
#include "store/clsCourioData.hpp"

using namespace courio;

namespace {

const char* const kUser = "idle@courio.test";
const char* const kPassword = "idle";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TThreadSample {
  std::string name;
  long long cpuNs = 0;
  long long switches = 0;
};

// Every thread of `pid` by id: its name, CPU time and context switches.
std::map<int, TThreadSample> Sample(pid_t pid) {
  std::map<int, TThreadSample> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string dir = entry.path().string() + "/";
    TThreadSample t;
    t.name = ReadText(dir + "comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream(ReadText(dir + "schedstat")) >> t.cpuNs;
    std::istringstream status(ReadText(dir + "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    out[std::atoi(entry.path().filename().c_str())] = t;
  }
  return out;
}

long long RssKb(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.substr(6).c_str());
  return 0;
}

void AddRow(TCourioDataStore& store, const std::string& name, const TJson& value) {
  TSQLSettings row;
  row.Name = name;
  row.Value = value;
  store.GetORM().Add(row);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rings = argc > 2 ? std::atoi(argv[2]) : 12;
  char tmpl[] = "/tmp/idle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string home = tmpl;
  const std::string buildDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  int rc = 0;
  pid_t service = 0;
  try {
    possim::InitDatabase(home + "/pos.db");
    std::ofstream(home + "/Plinth.reg") << possim::RegFileText(home + "/pos.db");
    const int cloudPort = bench::FreePort();
    bench::TCloudSimChild cloud(cloudPort, kUser, kPassword);
    {
      TCourioDataStore store(home + "/CourioSvc.db3");
      AddRow(store, "WebService", {{"Url", "http://127.0.0.1:" + std::to_string(cloudPort)}});
      AddRow(store, "Account", {{"email_address", kUser}, {"password", kPassword}});
      AddRow(store, "Store", {{"id", 7}});
    }
    std::filesystem::copy(buildDir + "/HTTP", home + "/HTTP", std::filesystem::copy_options::recursive);

    const std::string exe = buildDir + "/CourioSvc";
    std::vector<std::string> args = {exe, "debug", "--home", home, "--http-port",
                                     std::to_string(bench::FreePort())};
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    std::vector<std::string> env = {"COURIO_ADMIN_AUTH=admin:idle-bench", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&service, exe.c_str(), &actions, nullptr, argv2.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + exe);
    posix_spawn_file_actions_destroy(&actions);

    std::printf("warming up for 30 s (the first passes of every worker)...\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    auto before = Sample(service);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = Sample(service);
    const double wall = bench::Seconds(std::chrono::steady_clock::now() - t0);

    long long cpuNs = 0, switches = 0;
    std::map<std::string, std::pair<int, long long>> byName;  // name -> threads, switches
    std::vector<int> awake;                                   // threads that woke more than once a second
    for (const auto& [tid, a] : after) {
      auto b = before.find(tid);
      const long long cpu = a.cpuNs - (b == before.end() ? 0 : b->second.cpuNs);
      const long long sw = a.switches - (b == before.end() ? 0 : b->second.switches);
      cpuNs += cpu;
      switches += sw;
      auto& [threads, total] = byName[a.name];
      ++threads;
      total += sw;
      if (sw > wall) awake.push_back(static_cast<int>(sw / wall));
    }
    std::sort(awake.rbegin(), awake.rend());
    std::printf("idle for %.0f s: CPU %.3f %% of one core, %.1f wake-ups/s, RSS %.1f MB, %zu threads\n", wall,
                100.0 * cpuNs / 1e9 / wall, switches / wall, RssKb(service) / 1024.0, after.size());
    std::vector<std::pair<long long, std::string>> busiest;
    for (const auto& [name, v] : byName) busiest.push_back({v.second, name + " (x" + std::to_string(v.first) + ")"});
    std::sort(busiest.rbegin(), busiest.rend());
    std::printf("threads waking more than once a second: %zu (", awake.size());
    for (int w : awake) std::printf(" %d/s", w);
    std::printf(" )\n");
    std::printf("wake-ups/s by thread name:");
    for (const auto& [sw, name] : busiest)
      if (sw > 0) std::printf(" %s %.1f;", name.c_str(), sw / wall);
    std::printf("\n");

    // Ring-up to cloud order.
    httplib::Client cloudControl("127.0.0.1", cloudPort);
    auto inCloud = [&](int invoice) {
      auto res = cloudControl.Get("/_sim/orders");
      return res && res->status == 200 && res->body.find("\"plinth-" + std::to_string(invoice) + "\"") != std::string::npos;
    };
    std::vector<double> latencies;
    for (int i = 0; i < rings; ++i) {
      const auto rungAt = std::chrono::steady_clock::now();
      const int invoice = possim::RingInvoice(home + "/pos.db");
      while (!inCloud(invoice) && std::chrono::steady_clock::now() - rungAt < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      latencies.push_back(bench::Seconds(std::chrono::steady_clock::now() - rungAt));
      // The next one at another point of the trackers' 11 s turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + (i * 3700) % 11000));
    }
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      std::printf("ring-up to cloud order (n = %zu): p50 %.1f s, max %.1f s (the new-invoice tracker's gap: 10 s)\n",
                  latencies.size(), latencies[latencies.size() / 2], latencies.back());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_bench: %s\n", e.what());
    rc = 1;
  }
  if (service > 0) {
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
