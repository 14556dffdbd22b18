/*
 * Reads and checks single members of cloud answers. The helpers throw std::invalid_argument naming
 * the member and the context, with the offending value cut short for the log.
 */
#include "trackers/CloudAnswer.hpp"

#include <cmath>
#include <stdexcept>

#include "common/util/Format.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {

std::string ShortenForLog(const std::string& text, size_t limit) {
  // With the default limit of 200, a 500-character text becomes its first 200 characters plus
  // "...".
  return text.size() <= limit ? text : text.substr(0, limit) + "...";
}

std::optional<TDateTime> CloudTimeMember(const TJson& object, const char* key, const std::string& where) {
  const TJson& value = JsonGet(object, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const std::string text = Trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    TDateTime t = 0;
    // A text that does not parse falls through to the throw, and so does any value that is neither
    // null nor a string, such as a number.
    if (TryZonedIsoToLocal(text, t)) return t;
  }
  throw std::invalid_argument(
      FormatTemplate("%: \"%\" is not a date-time : %", {where, key, ShortenForLog(JsonDump(value))}));
}

std::string CloudIdMember(const TJson& object, const char* key, const std::string& where) {
  const TJson& value = JsonGet(object, key);
  // Only null, text and integral numbers pass; a fractional number such as 12.5, an object or an
  // array throws.
  if (value.is_null() || value.is_string() || value.is_number_integer() || value.is_number_unsigned())
    return JsonAsText(value);
  throw std::invalid_argument(
      FormatTemplate("%: \"%\" is not an identifier : %", {where, key, ShortenForLog(JsonDump(value))}));
}

// Both values are rounded to whole milliseconds first, so floating-point noise smaller than half a
// millisecond cannot make two equal times differ.
bool LaterThan(TDateTime a, TDateTime b) { return std::llround(a * kMsPerDay) > std::llround(b * kMsPerDay); }

}  // namespace courio
