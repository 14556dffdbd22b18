#pragma once
// Runs the Windows build's programs under Wine for the Windows stage of the
// tests: $COURIO_WINDOWS_BUILD_DIR names the build (scripts/build-windows.sh),
// $WINEPREFIX the prepared Wine prefix. scripts/test-windows.sh keeps one
// wineserver running for the whole stage, and a Windows console open: Wine
// shuts its services down as soon as no other Windows process runs. Without
// them the tests skip.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"

namespace courio::test {

struct TWineResult {
  int status = -1;  // -1: did not end in time
  std::string output;
  std::chrono::milliseconds took{0};
};

class TWine {
 public:
  // Empty when the Windows stage is not set up.
  static std::string WindowsBuildDir() {
    const char* dir = std::getenv("COURIO_WINDOWS_BUILD_DIR");
    const char* prefix = std::getenv("WINEPREFIX");
    return dir && *dir && prefix && *prefix ? dir : "";
  }
  static std::string Prefix() { return std::getenv("WINEPREFIX"); }
  // The host path of a path on the prefix's drive C: ("C:\\x" -> ".../drive_c/x").
  static std::string HostPath(const std::string& windowsPath) {
    std::string rest = windowsPath.substr(3);
    for (char& c : rest)
      if (c == '\\') c = '/';
    return Prefix() + "/drive_c/" + rest;
  }

  // Runs a Windows program (or a Wine tool such as "reg") with its arguments.
  static TWineResult Run(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> argv{std::string(COURIO_SOURCE_DIR) + "/scripts/wine-run.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    ChildProcess child(argv);
    TWineResult result;
    result.status = child.Wait(limit);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.output = child.Output();
    return result;
  }
};

}  // namespace courio::test
