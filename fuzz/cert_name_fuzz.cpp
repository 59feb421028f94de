// Fuzzes the matching of a certificate's DNS name against the mail server's host, which the
// Schannel backend does itself: the name comes from the server's certificate, so from the
// server. Checked against OpenSSL's X509_check_host (the POSIX backend's check, with partial
// wildcards refused) on a certificate that holds the name as its only subject alternative
// name: both must agree on every pair. The input is the name, a NUL, then the host.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/certificate_names.h"

namespace {

[[noreturn]] void fault(std::string_view pattern, std::string_view host, int openssl, bool ours) {
  std::fprintf(stderr, "cert_name_fuzz: name \"%.*s\" host \"%.*s\": OpenSSL %d, ours %d\n",
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(host.size()), host.data(), openssl,
               ours ? 1 : 0);
  std::abort();
}

// A certificate with `name` as its one DNS name; nothing else is looked at.
X509* certificate_for(std::string_view name) {
  X509* cert = X509_new();
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
  GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  sk_GENERAL_NAME_push(names, entry);
  X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos || split == 0) return 0;
  const std::string_view pattern = input.substr(0, split);
  const std::string host(input.substr(split + 1));
  // A host is a name that a connection was made to: never empty, never with a NUL, never
  // beginning with '.' (which OpenSSL reads as "any name below"; ours matches nothing).
  if (host.empty() || host[0] == '.' || host.find('\0') != std::string::npos) {
    if (!host.empty() && host[0] == '.' && postlark::tls::dns_name_matches(pattern, host))
      fault(pattern, host, 0, true);
    return 0;
  }
  X509* cert = certificate_for(pattern);
  const int openssl = X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  X509_free(cert);
  if (openssl < 0) return 0;  // OpenSSL could not look (its own limits)
  const bool ours = postlark::tls::dns_name_matches(pattern, host);
  if (ours != (openssl == 1)) fault(pattern, host, openssl, ours);
  return 0;
}
