/*
 * Hashes a password as the lowercase hexadecimal MD5 digest of its text, with only the ASCII
 * letters A–Z lowered first.
 */
#include "cloud/PasswordHash.hpp"

#include "common/util/Md5.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {

std::string PasswordHash(std::string_view password) {
  std::string lowered(password);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto digest = Md5Digest(lowered);
  return HexLower(digest.data(), digest.size());
}

}  // namespace courio
