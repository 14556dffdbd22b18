/*
 * Finds the service's home folder once and caches it under a mutex: $COURIO_HOME made absolute and
 * normalised when set, otherwise the executable's folder. SetHomeFolder overrides the cache, or
 * clears it with an empty text so that the next HomeFolder call resolves it again.
 */
#include "common/util/HomeFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/util/Process.hpp"

namespace courio {
namespace {
std::mutex gHomeMutex;
std::string gHome;  // guarded by gHomeMutex; empty = not resolved yet

// An empty text stays empty rather than becoming "/".
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}
}  // namespace

std::string ExecutableFolder() {
  std::filesystem::path exe(ExecutablePath());
  return exe.has_parent_path() ? WithSlash(exe.parent_path().generic_string()) : std::string("./");
}

std::string HomeFolder() {
  std::lock_guard lock(gHomeMutex);
  if (gHome.empty()) {
    const char* env = std::getenv("COURIO_HOME");
    gHome = (env && *env) ? WithSlash(std::filesystem::absolute(env).lexically_normal().string())
                          : ExecutableFolder();
  }
  return gHome;
}

void SetHomeFolder(const std::string& folder) {
  std::lock_guard lock(gHomeMutex);
  gHome = folder.empty() ? std::string() : WithSlash(std::filesystem::absolute(folder).lexically_normal().string());
}

}  // namespace courio
