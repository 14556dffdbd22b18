/*
 * Looks up a file embedded in the program by its exact path under HTTP/, scanning the generated
 * table linearly.
 */
#include "console/ConsoleBuiltIns.hpp"

namespace courio {

std::optional<std::string_view> BuiltInConsoleFile(std::string_view path) {
  for (size_t i = 0; i < kConsoleBuiltInFileCount; ++i)
    if (path == kConsoleBuiltInFiles[i].path)
      return std::string_view(reinterpret_cast<const char*>(kConsoleBuiltInFiles[i].data), kConsoleBuiltInFiles[i].size);
  return std::nullopt;
}

}  // namespace courio
