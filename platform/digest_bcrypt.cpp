// SHA-256 and HMAC-SHA256 on Windows, through the system's CNG (BCrypt): no library of our own to
// link.
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

namespace postlark::platform {

namespace {

// Only a broken system fails a digest of memory: going on would compare against zeros.
void check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

// The digest of `data`, keyed by `key` when `hmac` is set. The provider is opened and closed by
// each call: a request makes a handful.
Digest digest(bool hmac, std::string_view key, std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  check(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                      hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0));
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(::BCryptCreateHash(algorithm, &hash, nullptr, 0,
                           hmac ? reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())) : nullptr,
                           hmac ? static_cast<ULONG>(key.size()) : 0, 0));
  // BCryptHashData takes a ULONG: a larger input goes in pieces.
  for (std::size_t at = 0; at < data.size();) {
    const ULONG piece = data.size() - at > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size() - at);
    check(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), piece, 0));
    at += piece;
  }
  Digest out{};
  check(::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  return out;
}

}  // namespace

Digest sha256(std::string_view data) { return digest(false, {}, data); }

Digest hmac_sha256(std::string_view key, std::string_view data) { return digest(true, key, data); }

}  // namespace postlark::platform
