// SHA-256 and HMAC-SHA256 through OpenSSL's one-shot calls; the only file of the platform layer
// that includes OpenSSL's headers.
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace postlark::platform {

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  // Only a broken library fails a digest of memory: going on would compare against zeros.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
    std::abort();
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out.data(), &size) ||
      size != out.size())
    std::abort();
  return out;
}

}  // namespace postlark::platform
