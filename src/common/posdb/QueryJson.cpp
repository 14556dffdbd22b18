// The JSON writer of the ODBC database manager: result rows as a JSON array
// of objects, each value in the form its column kind gives.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/posdb/ODBCInternals.hpp"
#include "common/util/Format.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

void AppendHex4(std::string& out, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // Lead bytes 80 to C1 and F5 to FF are rejected outright, because they can only be continuation
  // bytes or start overlong or out-of-range forms.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above U+10FFFF.
  // For example, E0 80 80 decodes to 0, which is below 0x800, so the result is 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied in runs, with one append per run rather than one per byte.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      AppendHex4(out, c);
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    // An invalid byte becomes one U+FFFD and only that byte is skipped, so the next byte is tried
    // as a fresh start.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

namespace {

// Two digits of a value 0..99.
char* TwoDigits(char* p, int value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

// JsonDateText's text, written straight into `out` (many thousand times a
// result set: no format string to interpret, no temporary strings).
void AppendJsonDate(std::string& out, TDateTime value) {
  TDateTimeParts p = DecodeDateTime(value);
  // Day zero is 1899-12-30, which is TDateTime 0. Milliseconds make hasTime true but are not
  // written, so a value of 5 ms alone yields T00:00:00.
  bool hasDay = !(p.year == 1899 && p.month == 12 && p.day == 30);
  bool hasTime = p.hour != 0 || p.minute != 0 || p.second != 0 || p.ms != 0;
  // Such a year is left to FormatDateTime, and only the time part, if any, is added below.
  if (hasDay && (p.year < 0 || p.year > 9999)) {  // beyond what four digits hold
    out += FormatDateTime("yyyy-mm-dd", value);
    hasDay = false;
  }
  char buf[24];
  char* end = buf;
  if (hasDay) {
    // The year goes out as two pairs: 2024 becomes 20, then 24.
    end = TwoDigits(TwoDigits(end, p.year / 100), p.year % 100);
    *end++ = '-';
    end = TwoDigits(end, p.month);
    *end++ = '-';
    end = TwoDigits(end, p.day);
  }
  if (hasTime) {
    *end++ = 'T';
    end = TwoDigits(end, p.hour);
    *end++ = ':';
    end = TwoDigits(end, p.minute);
    *end++ = ':';
    end = TwoDigits(end, p.second);
  }
  out.append(buf, end);
}

}  // namespace

std::string JsonDateText(TDateTime value) {
  std::string out;
  AppendJsonDate(out, value);
  return out;
}

// Rows from the current one to the end as a JSON array ("null" when none),
// appended to `out`.
void TODBCQuery::AppendJson(std::string& out) {
  // A result set with no current row writes null rather than an empty array.
  if (eof_) {
    out += "null";
    return;
  }
  out += '[';
  bool firstRow = true;
  while (!eof_) {
    if (!firstRow) out += ',';
    firstRow = false;
    out += '{';
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) out += ',';
      out += columns_[i].jsonName;
      AppendJsonValue(out, i);
    }
    out += '}';
    // Fetch advances the query itself, so after this call the query stands at its end.
    Fetch();
  }
  out += ']';
}

void TODBCQuery::AppendJsonValue(std::string& out, size_t i) const {
  const TResultCell& c = cells_[i];
  if (c.null) {
    out += "null";
    return;
  }
  switch (columns_[i].kind) {
    case TKind::Text:
    case TKind::Variant:
      AppendJsonString(out, c.text);
      return;
    case TKind::Bool:
      out += c.i != 0 ? "true" : "false";
      return;
    case TKind::Int: {
      char buf[24];
      // to_chars writes at most 20 characters for a long long, which fits the 24-byte buffer.
      auto r = std::to_chars(buf, buf + sizeof buf, c.i);
      out.append(buf, r.ptr);
      return;
    }
    case TKind::Float:
      // JSON has no NaN or infinity, so those values become null.
      if (std::isfinite(c.f))
        AppendFloat15(out, c.f);
      else
        out += "null";
      return;
    case TKind::Date:
    case TKind::Time:
    case TKind::DateTime:
    case TKind::TimeText:
    case TKind::DateTimeText:
      out += '"';
      AppendJsonDate(out, c.dt);
      out += '"';
      return;
    case TKind::Bytes:
      // Empty binary data is written as null, not as an empty string.
      if (c.text.empty()) {
        out += "null";
      } else {
        out += '"';
        out += "\xEF\xBF\xB0";  // U+FFF0 marks Base64 data
        out += Base64Encode(c.text);
        out += '"';
      }
      return;
    case TKind::Other:
      out += "null";
      return;
  }
}

void TDBManagerODBC::AppendQueryJson(IDBQuery& query, std::string& out) {
  // A TODBCQuery writes typed values from its own cells.
  if (auto* odbc = dynamic_cast<TODBCQuery*>(&query)) {
    odbc->AppendJson(out);
    return;
  }
  // Another query kind: every value as text.
  if (query.Eof()) {
    out += "null";
    return;
  }
  out += '[';
  bool firstRow = true;
  while (!query.Eof()) {
    if (!firstRow) out += ',';
    firstRow = false;
    out += '{';
    for (int i = 0; i < query.FieldCount(); ++i) {
      std::string name = query.FieldName(i);
      if (i > 0) out += ',';
      // The field name is escaped again for each row, since FieldName is asked each time.
      AppendJsonString(out, name);
      out += ':';
      if (query.IsNull(name))
        out += "null";
      else
        AppendJsonString(out, query.AsString(name));
    }
    out += '}';
    query.Next();
  }
  out += ']';
}

}  // namespace courio
