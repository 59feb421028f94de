// Fuzzes the reading of an EHLO reply's extensions, which a mail server chooses. Checked
// beside the sanitizers: CR LF and LF line ends read alike, and a keyword found in a reply
// is found again when more lines follow it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/ehlo.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ehlo_fuzz: %s\n", what);
  std::abort();
}

bool same(const postlark::EhloExtensions& a, const postlark::EhloExtensions& b) {
  return a.starttls == b.starttls && a.auth_plain == b.auth_plain && a.auth_login == b.auth_login;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  postlark::EhloExtensions found = postlark::parse_ehlo(reply);

  // The same reply with the one CR that ends each line taken off: it is not part of the line.
  std::string lf;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    std::string_view line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lf += line;
    if (end == std::string_view::npos) break;
    lf += '\n';
    start = end + 1;
  }
  if (!same(found, postlark::parse_ehlo(lf))) fault("CR LF and LF line ends read differently");

  // More lines behind a complete reply take nothing away.
  if (!reply.empty() && reply.back() == '\n') {
    postlark::EhloExtensions more = postlark::parse_ehlo(std::string(reply) + "250 SIZE 1000\r\n");
    if ((found.starttls && !more.starttls) || (found.auth_plain && !more.auth_plain) ||
        (found.auth_login && !more.auth_login))
      fault("a line behind the reply took an extension away");
  }
  return 0;
}
