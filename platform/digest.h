// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104), behind one header: OpenSSL's libcrypto in the
// POSIX build (digest_openssl.cpp), the system's CNG (BCrypt) on Windows (digest_bcrypt.cpp). The
// inputs may be anything; nothing here keeps them.
#pragma once

#include <array>
#include <string_view>

namespace postlark::platform {

/// A SHA-256 digest: 32 bytes.
using Digest = std::array<unsigned char, 32>;

/// The SHA-256 digest of `data`.
Digest sha256(std::string_view data);

/// The HMAC-SHA256 of `data` under `key` (any length; a key over 64 bytes is hashed first, as RFC
/// 2104 says).
Digest hmac_sha256(std::string_view key, std::string_view data);

}  // namespace postlark::platform
