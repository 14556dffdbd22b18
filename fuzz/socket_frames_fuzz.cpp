// The local socket's frames on any bytes, read as the server reads them: a
// run of requests until the bytes end or turn bad; each complete frame takes
// at least its header and re-encodes to exactly the bytes it came from. The
// answers (the client side) likewise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/ActionFrames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view rest = bytes; !rest.empty();) {
    courio::TActionRequest request;
    size_t used = 0;
    if (courio::DecodeRequest(rest, request, used) != courio::TFrameResult::Complete) break;
    if (used == 0 || used > rest.size() || used > courio::kMaxFrameBytes) std::abort();
    if (courio::EncodeRequest(request) != rest.substr(0, used)) std::abort();
    rest.remove_prefix(used);
  }
  courio::TActionAnswer answer;
  size_t used = 0;
  if (courio::DecodeAnswer(bytes, answer, used) == courio::TFrameResult::Complete) {
    if (used == 0 || used > bytes.size()) std::abort();
    if (courio::EncodeAnswer(answer) != bytes.substr(0, used)) std::abort();
  }
  return 0;
}
