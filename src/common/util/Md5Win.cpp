/*
 * Computes MD5 through Windows CNG. It opens the provider, creates a hash object, feeds in the
 * bytes, finishes into the 16-byte result, and releases the hash and provider before throwing if
 * any step failed.
 */
#include "common/util/Md5.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace courio {

std::array<unsigned char, 16> Md5Digest(std::string_view bytes) {
  std::array<unsigned char, 16> out{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0)
    throw std::runtime_error("MD5 digest is not available");
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes at most 4 GiB per call.
  for (size_t at = 0; ok && at < bytes.size();) {
    // Each chunk is at most 0x40000000 bytes, so its length fits a ULONG. Empty input skips the
    // loop.
    ULONG chunk = bytes.size() - at > 0x40000000u ? 0x40000000u : static_cast<ULONG>(bytes.size() - at);
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), chunk, 0) == 0;
    at += chunk;
  }
  ok = ok && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error("MD5 digest is not available");
  return out;
}

}  // namespace courio
