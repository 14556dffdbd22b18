/*
 * Turns integers, doubles and strings into text in two styles. FormatFmt walks a printf-like
 * pattern and takes one TFmtArg per directive, checking that its kind suits the directive.
 * FormatTemplate swaps each '%' for the next argument's text. Both reach doubles through
 * TFmtArg::Text (FormatFmt only for '%s'), which uses AppendFloat15 to give the shortest decimal
 * text with at most 15 significant digits. No state is kept between calls.
 */
#include "common/util/Format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace courio {

void AppendFloat15(std::string& out, double value) {
  // +0.0 and -0.0 both compare equal to 0, so both print as "0" with no sign.
  if (value == 0) {
    out += '0';
    return;
  }
  // std::to_chars would write lowercase "inf" and "nan", so these values get fixed upper-case
  // spellings here.
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NAN" : (value > 0 ? "INF" : "-INF");
    return;
  }
  // 400 bytes are far more than any text written below needs, since fixed notation is only
  // requested for magnitudes under 1e15.
  char buf[400];
  // Most values (money, quantities, times of day) have a short decimal form.
  // When the shortest text that reads back as the value has at most 15
  // significant digits and an exponent printf's "%.15g" writes without, it
  // is the digits "%.15g" writes: rounding to 15 digits cannot move them.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // Scientific text always has an 'e'. The digits before it are the significant digits: 0.1 gives
  // "1e-01", which is one digit with exponent -1.
  const size_t e = sci.find('e');
  int digits = 0;
  for (size_t i = 0; i < e; ++i) digits += sci[i] >= '0' && sci[i] <= '9';
  int exponent = 0;
  // std::from_chars rejects a leading '+', so it is skipped, while a '-' is kept.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // For example, 123456.789 gives "1.23456789e+05": 9 digits and exponent 5, so the fixed text
  // "123456.789" is written. 1e20 has exponent 20 and falls through.
  if (digits <= 15 && exponent >= -4 && exponent < 15) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // Otherwise std::to_chars with a precision writes what "%.15g" (and
  // "%.15f") would, without printf's cost.

  r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  // For example, 0.1 + 0.2 has the 17-digit shortest form 0.30000000000000004, and with precision
  // 15 it becomes "0.3".
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // %.15g switches to an exponent for very large or small magnitudes; keep
  // plain notation where it stays readable.
  if (s.find('e') != std::string_view::npos && std::fabs(value) >= 1e-5 && std::fabs(value) < 1e15) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 15);
    s = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
  }
  // Only plain text with a decimal point is trimmed, so "100" keeps its zeros while
  // "0.000015000000000" becomes "0.000015".
  if (s.find('.') != std::string_view::npos && s.find('e') == std::string_view::npos) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  }
  out += s;
}

std::string FloatToText15(double value) {
  std::string out;
  AppendFloat15(out, value);
  return out;
}

// Bools were stored as the strings "True" or "False", so they come back through the string case.
std::string TFmtArg::Text() const {
  if (auto* i = std::get_if<long long>(&value_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value_)) return FloatToText15(*d);
  return std::get<std::string>(value_);
}

// Each directive other than "%%" takes exactly one argument, in order. Running out throws, but
// arguments left over are ignored.
std::string FormatFmt(std::string_view format, std::initializer_list<TFmtArg> args) {
  std::string out;
  auto next = args.begin();
  auto take = [&]() -> const TFmtArg& {
    if (next == args.end()) throw std::invalid_argument("Format '" + std::string(format) + "' has too few arguments");
    return *next++;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' at the end of the pattern is an error, not literal text.
    if (++i >= format.size()) throw std::invalid_argument("Format '" + std::string(format) + "' ends in '%'");
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    // Optional precision ".N" (used with %f).
    int precision = -1;
    // "%.3f" gives precision 3 and "%.f" gives 0. Any directive can be preceded by a precision,
    // but only 'f' uses it.
    if (format[i] == '.') {
      precision = 0;
      while (++i < format.size() && format[i] >= '0' && format[i] <= '9') precision = precision * 10 + (format[i] - '0');
      if (i >= format.size()) throw std::invalid_argument("Format '" + std::string(format) + "' is incomplete");
    }
    const TFmtArg& a = take();
    switch (format[i]) {
      case 's':
        out += a.Text();
        break;
      case 'd':
      // '%u' prints exactly like '%d', as the stored signed long long. A double or string argument
      // throws.
      case 'u': {
        auto* v = std::get_if<long long>(&a.Value());
        if (!v) throw std::invalid_argument("Format '" + std::string(format) + "' invalid or incompatible with argument");
        out += std::to_string(*v);
        break;
      }
      case 'x': {
        auto* v = std::get_if<long long>(&a.Value());
        if (!v) throw std::invalid_argument("Format '" + std::string(format) + "' invalid or incompatible with argument");
        char buf[32];
        // The value is read as unsigned and written in upper-case hex with no prefix or padding,
        // so -1 prints as "FFFFFFFFFFFFFFFF".
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(*v));
        out += buf;
        break;
      }
      case 'f': {
        double d;
        // Integers are accepted and converted to double. Strings throw.
        if (auto* v = std::get_if<double>(&a.Value()))
          d = *v;
        else if (auto* n = std::get_if<long long>(&a.Value()))
          d = static_cast<double>(*n);
        else
          throw std::invalid_argument("Format '" + std::string(format) + "' invalid or incompatible with argument");
        char buf[512];
        // With no precision, two decimals are used: 3.14159 prints "3.14", while "%.4f" gives
        // "3.1416".
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 2 : precision, d);
        out += buf;
        break;
      }
      default:
        // Any other character throws, including a width such as "%5d", because the '5' reaches
        // this switch.
        throw std::invalid_argument("Format '" + std::string(format) + "' has an unknown directive");
    }
  }
  return out;
}

// There is no escape and no error. Once the arguments run out, later '%' characters are copied as
// they are: "a % b % c" with one argument 1 gives "a 1 b % c".
std::string FormatTemplate(std::string_view tmpl, std::initializer_list<TFmtArg> args) {
  std::string out;
  auto next = args.begin();
  for (char c : tmpl) {
    if (c == '%' && next != args.end()) {
      out += (next++)->Text();
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace courio
