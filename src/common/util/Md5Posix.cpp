/*
 * Computes MD5 with OpenSSL's one-shot EVP_Digest and copies out the 16 bytes. A failed call or a
 * different digest length throws.
 */
#include "common/util/Md5.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace courio {

std::array<unsigned char, 16> Md5Digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
    throw std::runtime_error("MD5 digest is not available");
  std::array<unsigned char, 16> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

}  // namespace courio
