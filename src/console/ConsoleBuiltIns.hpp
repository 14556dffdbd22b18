#pragma once
// The console's templates and assets as built into the program (the HTTP/
// folder of the source tree at build time). A file of the same path in the
// home folder's HTTP/ wins, so a site may change its pages; a fresh home
// folder, or one whose HTTP/ lacks a file, still gets whole pages.
//
// Thread-safe (constant data).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace courio {

struct TBuiltInFile {
  const char* path;  // under HTTP/, with "/" ("views/main.html", "Files/css/site.css")
  const unsigned char* data;
  size_t size;
};

// Generated at build time from HTTP/.
extern const TBuiltInFile kConsoleBuiltInFiles[];
extern const size_t kConsoleBuiltInFileCount;

// The built-in file at `path` (under HTTP/), if there is one.
std::optional<std::string_view> BuiltInConsoleFile(std::string_view path);

}  // namespace courio
