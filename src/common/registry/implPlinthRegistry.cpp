/*
 * Answers each getter by opening one of two fixed keys through the platform's OpenKey and looking
 * the value up by name, ignoring case. Nothing is cached, so every call rereads the source. An
 * absent key or value reads as empty, while a value of the wrong type raises ERegistryException.
 */
#include "common/registry/implPlinthRegistry.hpp"

#include "common/di/clsDIFactory.hpp"
#include "common/registry/RegFile.hpp"
#include "common/util/Format.hpp"

namespace courio {
namespace {

const char* const kPlinthKey = "SOFTWARE\\Quorvane\\Plinth";
const char* const kMakerKey = "SOFTWARE\\Quorvane";

const TRegValue* FindIn(const TRegKeyValues& key, const std::string& name) {
  std::string lower;
  // Only ASCII A-Z is folded, matching the lower-cased names the key maps hold; for example "Path"
  // looks up "path".
  for (char c : name) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  auto it = key.find(lower);
  return it == key.end() ? nullptr : &it->second;
}

}  // namespace

std::string TPlinthRegistry::ReadString(const std::string& subKey, const std::string& name) {
  std::optional<TRegKeyValues> key = OpenKey(subKey);
  if (!key) return "";
  const TRegValue* value = FindIn(*key, name);
  if (value == nullptr) return "";
  if (value->type == TRegType::String || value->type == TRegType::ExpandString) return value->text;
  // A value that is present but not a string, such as a DWORD, raises rather than reading as
  // empty.
  throw ERegistryException(FormatFmt("Invalid data type for '%s'", {name}));
}

std::string TPlinthRegistry::GetConnectionString() { return ReadString(kPlinthKey, "MSDE-ConnectionString"); }

// Unlike ReadString, an absent key reads as false but an absent value raises; any nonzero DWORD
// means failed.
bool TPlinthRegistry::GetConnectionFailed() {
  const std::string name = "MSDE-Failed";
  std::optional<TRegKeyValues> key = OpenKey(kPlinthKey);
  if (!key) return false;
  const TRegValue* value = FindIn(*key, name);
  if (value == nullptr) throw ERegistryException(FormatFmt("Failed to get data for '%s'", {name}));
  if (value->type != TRegType::DWord) throw ERegistryException(FormatFmt("Invalid data type for '%s'", {name}));
  return value->dword != 0;
}

std::string TPlinthRegistry::GetPath() { return ReadString(kPlinthKey, "Path"); }
std::string TPlinthRegistry::GetLastDepartmentCode() { return ReadString(kPlinthKey, "LastDepartmentCode"); }
std::string TPlinthRegistry::GetLastManufactureLocation() {
  return ReadString(kPlinthKey, "LastManufactureLocation");
}
std::string TPlinthRegistry::GetCompany() { return ReadString(kMakerKey, "Company"); }

void RegisterPlinthRegistry(IPlinthDI& di) { di.AddFactory(IPlinthRegistry::IID, MakeFactory<TPlinthRegistry>()); }
void UnregisterPlinthRegistry(IPlinthDI& di) { di.RemoveFactory(IPlinthRegistry::IID); }

}  // namespace courio
