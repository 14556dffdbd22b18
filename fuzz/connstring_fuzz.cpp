// Connection-string translation on any text: OLE DB -> ODBC either succeeds
// or raises EConnectionString, an ODBC string joined from parsed items reads
// back to the same items, and masking never lets a password value through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/posdb/ConnectionString.hpp"
#include "common/util/StrUtils.hpp"

namespace {

bool IsPasswordKey(const std::string& key) {
  return courio::SameText(key, "Password") || courio::SameText(key, "PWD");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto items = courio::ParseConnectionString(text);
  courio::ConnectionValue(items, "Data Source");
  courio::HasConnectionKey(items, "Driver");

  // Joining and reading again keeps every item whose key survives the join
  // (a key holding "=" or ";" cannot be written in this form).
  std::string joined = courio::JoinOdbcConnectionString(items);
  auto again = courio::ParseConnectionString(joined);
  bool plainKeys = true;
  for (const auto& [key, value] : items)
    plainKeys = plainKeys && !key.empty() && key.find_first_of("=;{}") == std::string::npos &&
                courio::Trim(key) == key && key.find('\0') == std::string::npos;
  if (plainKeys && again != items) std::abort();

  try {
    std::string odbc = courio::TranslateConnectionString(text);
    courio::NamesSqliteDriver(odbc);
    courio::WithSqliteExtension(odbc, "/usr/lib/courio_tsql.so");
  } catch (const courio::EConnectionString&) {
  }

  std::string masked = courio::MaskConnectionString(text);
  for (const auto& [key, value] : courio::ParseConnectionString(masked))
    if (IsPasswordKey(key) && !value.empty() && value != "***") std::abort();
  return 0;
}
