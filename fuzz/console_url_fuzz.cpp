// The console's URL, query, form and header parsing on any text: no crash,
// and every parameter the parser keeps is found again by its own lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/URLTools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is a URL, the rest a header block; the whole input is
  // also read as a form body.
  size_t nl = text.find('\n');
  std::string_view url = text.substr(0, nl);
  std::string_view headers = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  courio::TURLTools tools;
  tools.Parse(url);
  for (const auto& segment : tools.Segments)
    if (segment.empty() || segment.find('/') != std::string::npos) std::abort();
  for (const auto& [name, value] : tools.Params)
    if (!tools.HasParam(name)) std::abort();
  courio::TURLTools form;
  form.ParseQuery(text);
  courio::URLDecode(text);

  courio::THeaderTools header;
  header.Parse(headers);
  for (const auto& [name, value] : header.Headers) {
    (void)value;
    header.Header(name);
  }
  header.Header("Authorization");
  return 0;
}
