#include "console/ConsoleFiles.hpp"

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace courio {

// Copies the source tree's HTTP/ folder into the home folder's HTTP/, where its files override the
// built-in ones.
int InstallConsoleFiles(const std::string& fromFolder, const std::string& homeFolder) {
  std::error_code ec;
  fs::path from = fs::path(fromFolder) / "HTTP";
  fs::path to = fs::path(homeFolder) / "HTTP";
  if (!fs::is_directory(from, ec)) {
    std::fprintf(stderr, "No console files in %s: the admin console uses the ones built into the program\n",
                 from.string().c_str());
    return 0;
  }
  // Copying a folder onto itself is skipped. If `to` does not exist yet, equivalent fails into ec
  // and returns false, and the copy goes ahead.
  if (fs::equivalent(from, to, ec)) return 0;
  fs::create_directories(to, ec);
  // update_existing replaces only home files that are older than the source, leaving newer local
  // edits in place. ec is cleared by each successful call, so only the copy's outcome decides the
  // result.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::update_existing, ec);
  if (ec) {
    std::fprintf(stderr, "Could not copy the console files to %s: %s\n", to.string().c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("Console files in %s\n", to.string().c_str());
  return 0;
}

}  // namespace courio
