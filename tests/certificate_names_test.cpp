// A mail server's certificate names against the host, as the Schannel backend matches them
// (the OpenSSL backend's rules; the cert_name fuzz target compares the two on every input).
#include <gtest/gtest.h>

#include <string>

#include "net/certificate_names.h"

namespace {

TEST(CertificateNames, TheOpenSslRules) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string pattern;
    std::string host;
    bool matches;
  } cases[] = {
      {"exact", "mail.example.org", "mail.example.org", true},
      {"case of ASCII letters", "Mail.EXAMPLE.org", "mail.example.ORG", true},
      {"another name", "mail.example.org", "smtp.example.org", false},
      {"a trailing dot is another name", "mail.example.org.", "mail.example.org", false},
      {"wildcard: one label", "*.example.org", "mail.example.org", true},
      {"wildcard: never two labels", "*.example.org", "a.mail.example.org", false},
      {"wildcard: never no label", "*.example.org", "example.org", false},
      {"wildcard: never an empty label", "*.example.org", ".example.org", false},
      {"wildcard under a top-level name only: literal", "*.org", "example.org", false},
      {"wildcard under a top-level name matches itself", "*.org", "*.org", true},
      {"partial wildcard: literal", "m*.example.org", "mail.example.org", false},
      {"wildcard in a later label: literal", "mail.*.org", "mail.example.org", false},
      {"a literal '*' label", "*.example.org", "*.example.org", true},
      {"an A-label under a wildcard", "*.example.org", "xn--caf-dma.example.org", true},
      {"a label with '_' under a wildcard", "*.example.org", "a_b.example.org", false},
      {"a NUL in the name", "mail.example.org\0.evil"s, "mail.example.org", false},
      {"a host that begins with '.'", "*.example.org", ".org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postlark::tls::dns_name_matches(c.pattern, c.host), c.matches);
  }
}

}  // namespace
