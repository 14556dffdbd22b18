/*
 * Turns templates and JSON data into HTML. ReadTemplateFile reads a file's bytes, and TemplateText
 * strips a byte-order mark and converts UTF-16 to UTF-8. RenderTemplate parses the mustache text
 * and renders it with data converted by ToMustache. HtmlEscape is a separate helper for escaping
 * text into HTML.
 */
#include "console/ViewRenderer.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

namespace mustache = kainjow::mustache;

mustache::data ToMustache(const TJson& value) {
  switch (value.type()) {
    case TJson::value_t::object: {
      mustache::data out(mustache::data::type::object);
      for (const auto& [key, member] : value.items()) out.set(key, ToMustache(member));
      return out;
    }
    case TJson::value_t::array: {
      mustache::data out(mustache::data::type::list);
      for (const auto& element : value) out.push_back(ToMustache(element));
      return out;
    }
    case TJson::value_t::string:
      return mustache::data(value.get<std::string>());
    case TJson::value_t::null:
    case TJson::value_t::discarded:
      // Null becomes the mustache false, so a section on it is skipped.
      return mustache::data(false);
    default:  // numbers in decimal, booleans as true/false
      // Numbers and booleans become text, so a JSON false is a non-empty string and a section on
      // it is still shown.
      return mustache::data(JsonAsText(value));
  }
}

// UTF-16 code units (little or big endian) to UTF-8; unpaired surrogates
// become U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  // An odd trailing byte is dropped, because the loop needs two bytes per code unit.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x1F600,
        // and both units are consumed.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A lone surrogate, including a high one at the very end, becomes U+FFFD.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TemplateText(std::string_view bytes) {
  // A UTF-8 byte-order mark is only removed; text without any mark is passed through as UTF-8.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return std::string(bytes.substr(3));
  if (bytes.rfind("\xFF\xFE", 0) == 0) return Utf16ToUtf8(bytes.substr(2), false);
  if (bytes.rfind("\xFE\xFF", 0) == 0) return Utf16ToUtf8(bytes.substr(2), true);
  return std::string(bytes);
}

std::optional<std::string> ReadTemplateFile(const std::string& fileName) {
  std::error_code ec;
  // Only a file that surely does not exist yields nullopt; if the existence check itself fails,
  // the open below decides and throws.
  if (!std::filesystem::exists(fileName, ec) && !ec) return std::nullopt;
  std::ifstream in(fileName, std::ios::binary);
  // A path that opens but is not a regular file, such as a directory, is an error.
  if (!in || !std::filesystem::is_regular_file(fileName, ec))
    throw ETemplateError("Template " + fileName + " cannot be read");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ETemplateError("Template " + fileName + " cannot be read");
  return TemplateText(bytes);
}

std::string RenderTemplate(const std::string& templateText, const TJson& data, const std::string& what) {
  mustache::mustache view(templateText);
  if (!view.is_valid()) throw ETemplateError("Template " + what + " cannot be read: " + view.error_message());
  std::string html = view.render(ToMustache(data));
  // Rendering can leave the view invalid after a successful parse, so validity is checked a second
  // time before the HTML is returned.
  if (!view.is_valid()) throw ETemplateError("Template " + what + " cannot be rendered: " + view.error_message());
  return html;
}

}  // namespace courio
