#include <windows.h>

#include <cwctype>
#include <string>

#include "common/registry/RegFile.hpp"
#include "common/registry/implPlinthRegistry.hpp"
#include "common/util/WinText.hpp"

namespace courio {
namespace {

// A value's data as the registry holds it.
TRegValue ToRegValue(DWORD type, const std::string& data) {
  TRegValue value;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      value.type = type == REG_SZ ? TRegType::String : TRegType::ExpandString;
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
      size_t nul = text.find(L'\0');
      if (nul != std::wstring::npos) text.resize(nul);
      value.text = Narrow(text);
      break;
    }
    case REG_DWORD:
      value.type = TRegType::DWord;
      if (data.size() >= 4)
        value.dword = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 8 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 24;
      break;
    default:
      value.type = TRegType::Other;
      value.raw = data;
  }
  return value;
}

// Every value of an open key, by lower-cased name.
TRegKeyValues ReadValues(HKEY key) {
  TRegKeyValues values;
  DWORD maxName = 0, maxData = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return values;
  std::wstring name(maxName + 1, L'\0');
  std::string data(maxData + 2, '\0');
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LSTATUS rc = RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;  // a value that grew since the count: skipped
    std::wstring lower(name.data(), nameSize);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    values[Narrow(lower)] = ToRegValue(type, data.substr(0, dataSize));
  }
  return values;
}

}  // namespace

std::string TPlinthRegistry::Source() const { return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Plinth"; }

// The POS may be a 32-bit program, whose key lives in the 32-bit view: the
// 64-bit view is read first, as the registry export file is, then that one.
std::optional<TRegKeyValues> TPlinthRegistry::OpenKey(const std::string& subKey) const {
  std::wstring path = Widen(subKey);
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key);
    // Where reading the whole key is refused, values may still be readable.
    if (rc == ERROR_ACCESS_DENIED) rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | view, &key);
    if (rc != ERROR_SUCCESS) continue;
    TRegKeyValues values = ReadValues(key);
    RegCloseKey(key);
    return values;
  }
  return std::nullopt;
}

}  // namespace courio
