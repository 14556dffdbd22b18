#pragma once
// TPlinthRegistry: IPlinthRegistry over the POS's registry keys.
//
// Keys: HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane\Plinth (values) and
// HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane ("Company"); when a key is absent its
// 32-bit view (SOFTWARE\WOW6432Node) is read instead. Every call reads afresh.
//
// Where the keys come from is the platform's (OpenKey):
// - POSIX (PlinthRegistryPosix.cpp): a registry export file (RegFile.hpp), the
//   path given to the constructor, else $COURIO_REGISTRY, else "Plinth.reg" in
//   the home folder. A missing file reads as a missing key. A malformed file is
//   used as far as it is well-formed and one warning naming the file and the
//   line is logged.
// - Windows (PlinthRegistryWin.cpp): the machine's registry itself, opened
//   read-only in its 64-bit view, then its 32-bit view; a file name given to
//   the constructor is not used.

#include <map>
#include <optional>
#include <string>

#include "common/di/intfDI.hpp"
#include "common/registry/intfPlinthRegistry.hpp"

namespace courio {

struct TRegValue;
// A key's values by lower-cased name.
using TRegKeyValues = std::map<std::string, TRegValue>;

class TPlinthRegistry final : public IPlinthRegistry {
 public:
  TPlinthRegistry() = default;
  explicit TPlinthRegistry(std::string fileName) : fileName_(std::move(fileName)) {}

  std::string GetConnectionString() override;
  bool GetConnectionFailed() override;
  std::string GetPath() override;
  std::string GetLastDepartmentCode() override;
  std::string GetLastManufactureLocation() override;
  std::string GetCompany() override;

  // Where this reader reads now, for log lines: the file, or the registry key.
  std::string Source() const;

 private:
  std::string ReadString(const std::string& subKey, const std::string& name);
  // The values of HKEY_LOCAL_MACHINE\<subKey> (or its 32-bit view); nullopt
  // when the key is absent.
  std::optional<TRegKeyValues> OpenKey(const std::string& subKey) const;

  std::string fileName_;  // empty: resolve at every call
};

// POSIX: the registry file when none is given: $COURIO_REGISTRY, else <home>/Plinth.reg.
std::string DefaultRegistryFile();

// Adds the factory under the id of IPlinthRegistry (kept until process end).
void RegisterPlinthRegistry(IPlinthDI& di);
void UnregisterPlinthRegistry(IPlinthDI& di);

}  // namespace courio
