/*
 * Resolves the POSIX registry export file and reads one key's values from it, loading the file
 * anew on every OpenKey. Parse errors go through a mutex-guarded memory of the last warning, so
 * repeated reads of the same bad file log only once.
 */
#include <cstdlib>
#include <mutex>

#include "common/log/LogFacility.hpp"
#include "common/registry/RegFile.hpp"
#include "common/registry/implPlinthRegistry.hpp"
#include "common/util/Format.hpp"
#include "common/util/HomeFolder.hpp"

namespace courio {
namespace {

// One warning per distinct problem, not one per read.
std::mutex gWarnMutex;
std::string gLastWarning;  // guarded by gWarnMutex

void WarnMalformed(const std::string& path, const TRegParseError& error) {
  std::string text = FormatTemplate("[TPlinthRegistry.ReadFile] Registry file % is malformed at line % (%); "
                                    "only the lines before it are used",
                                    {path, error.line, error.reason});
  {
    std::lock_guard lock(gWarnMutex);
    // Only the latest text is remembered, so two alternating problems each log again; Log runs
    // after the lock is released.
    if (text == gLastWarning) return;
    gLastWarning = text;
  }
  Log(TLogLevel::Warning, text);
}

}  // namespace

std::string DefaultRegistryFile() {
  const char* env = std::getenv("COURIO_REGISTRY");
  // An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return HomeFolder() + "Plinth.reg";
}

std::string TPlinthRegistry::Source() const { return fileName_.empty() ? DefaultRegistryFile() : fileName_; }

std::optional<TRegKeyValues> TPlinthRegistry::OpenKey(const std::string& subKey) const {
  std::string path = Source();
  TRegFile file = TRegFile::Load(path);
  if (file.Exists() && file.Error().line != 0) WarnMalformed(path, file.Error());
  const auto* key = file.FindKey("HKEY_LOCAL_MACHINE\\" + subKey);
  // substr(9) drops the leading "SOFTWARE\" (nine characters), so SOFTWARE\A\B is retried as
  // SOFTWARE\WOW6432Node\A\B.
  if (key == nullptr) key = file.FindKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + subKey.substr(9));
  if (key == nullptr) return std::nullopt;
  return *key;
}

}  // namespace courio
