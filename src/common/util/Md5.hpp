#pragma once
// The MD5 digest of some bytes, from the platform's cryptography: OpenSSL on
// POSIX (Md5Posix.cpp), BCrypt on Windows (Md5Win.cpp).
//
// Thread-safety: safe from any thread.
// Failure: throws std::runtime_error when the digest cannot be computed.

#include <array>
#include <string_view>

namespace courio {

std::array<unsigned char, 16> Md5Digest(std::string_view bytes);

}  // namespace courio
