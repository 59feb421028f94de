// The extensions a mail server announces in its reply to EHLO (RFC 5321 section 4.1.1.1):
// the lines after the first, each a keyword and its parameters. The reply is outside input.
#pragma once

#include <string_view>

namespace postlark {

struct EhloExtensions {
  bool starttls = false;    ///< STARTTLS (RFC 3207)
  bool auth_plain = false;  ///< AUTH with the PLAIN mechanism (RFC 4616)
  bool auth_login = false;  ///< AUTH with the LOGIN mechanism
};

/// The extensions of an EHLO reply: its text as received, every line with its code and
/// line end. Keywords and mechanisms are compared without regard to case; the first line
/// (the server's name and greeting) is not read for keywords; "AUTH=..." counts as AUTH.
EhloExtensions parse_ehlo(std::string_view reply);

}  // namespace postlark
