// The registry export reader on any bytes: it must stop at the first bad line
// with a line number and never read out of bounds, and whatever it kept must
// be found again by its own lookups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/registry/RegFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  courio::TRegFile file = courio::TRegFile::Parse(bytes);
  if (file.Error().line < 0) std::abort();
  // The keys the service reads, in both spellings of the hive.
  for (const char* key : {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Plinth", "HKLM\\SOFTWARE\\Quorvane\\Plinth"}) {
    const auto* values = file.FindKey(key);
    if (!values) continue;
    for (const auto& [name, value] : *values) {
      const courio::TRegValue* again = file.FindValue(key, name);
      if (!again || again->text != value.text || again->raw != value.raw) std::abort();
    }
    file.FindValue(key, "MSDE-ConnectionString");
    file.FindValue(key, "@");
  }
  courio::Utf16LeToUtf8(bytes);
  return 0;
}
