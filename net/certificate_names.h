// Matching a server's certificate names against the host it was reached by (SMTPSERVER's,
// CAPTCHAURL's), for a TLS backend that has no such check of its own (Schannel). The rules
// are those of the OpenSSL backend (X509_check_host with partial wildcards refused): a DNS
// name matches exactly but for the case of ASCII letters, or as a wildcard that is the whole
// left-most label and stands for exactly one label of the host.
#pragma once

#include <string>
#include <string_view>

namespace postlark::tls {

/// True when the certificate's DNS name `pattern` names `host`.
bool dns_name_matches(std::string_view pattern, std::string_view host);

}  // namespace postlark::tls
