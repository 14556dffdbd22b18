#pragma once
// Page rendering: a Mustache template rendered with JSON page data.
//
// Templates are read at every call (nothing is cached, so an edited file
// shows at the next request). A byte-order mark selects UTF-8 or UTF-16
// (either order); without one the file is taken as UTF-8, the system's
// encoding. Double-brace tags insert HTML-escaped text, triple-brace tags
// raw text, sections iterate arrays; there are no partials and no lambdas.
//
// JSON values become Mustache data as follows: objects and arrays keep their
// shape, texts stay texts, numbers and true/false become their JSON text,
// null is false (its sections are skipped, its tag renders nothing).
//
// Thread-safe (no shared state). Failure: a template that cannot be read or
// does not parse throws ETemplateError naming it.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/util/Json.hpp"

namespace courio {

// A template that cannot be had or rendered: the page cannot be shown at all.
class ETemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The five characters that matter in HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

// Reads a template file as UTF-8 text; nullopt when there is no such file;
// throws ETemplateError when it is there but cannot be read.
std::optional<std::string> ReadTemplateFile(const std::string& fileName);
// Template bytes (with or without a byte-order mark) as UTF-8 text.
std::string TemplateText(std::string_view bytes);

// Renders template text with the page data; `what` names the template.
std::string RenderTemplate(const std::string& templateText, const TJson& data, const std::string& what);

}  // namespace courio
