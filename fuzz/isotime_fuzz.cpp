// The ISO 8601 reader on any text: a text it accepts gives a time that the
// writer and the reader agree on (written, read again, the same second).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "common/util/DateTime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  courio::TDateTime t = 0;
  bool ok = courio::TryIsoToDateTime(text, t);
  try {
    courio::IsoToDateTime(text);
    if (!ok) std::abort();  // the two readers must agree
  } catch (const std::invalid_argument&) {
    if (ok) std::abort();
  }
  // The cloud-time reader takes the same texts, into whole local seconds.
  courio::TDateTime local = 0;
  if (courio::TryZonedIsoToLocal(text, local) != ok) std::abort();
  if (ok && courio::TruncToSecond(local) != local) std::abort();
  if (!ok) return 0;
  if (!std::isfinite(t)) std::abort();
  std::string iso = courio::DateTimeToIso(t);
  courio::TDateTime back = 0;
  if (!courio::TryIsoToDateTime(iso, back)) std::abort();
  if (courio::DateTimeToIso(back) != iso) std::abort();
  courio::DecodeDateTime(t);
  courio::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
  return 0;
}
