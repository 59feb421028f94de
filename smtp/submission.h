// What delivery through a submission server needs besides the dialogue: the template's
// choice of security, and the credentials file for AUTH.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/template_config.h"
#include "net/address.h"

namespace postlark {

/// The SMTPSECURITY section's value (blanks and line breaks around it ignored, any case):
/// "none", "starttls" or "tls". Without the section: tls for port 465, starttls for port 587
/// (RFC 8314), none for every other port. Nothing for any other value.
std::optional<SmtpSecurity> choose_security(const std::optional<std::string>& section, std::uint16_t port);

/// The name of a security mode as the template writes it.
std::string_view security_name(SmtpSecurity security);

/// Reads the credentials file at `path` with `read_secret_lines`: the user name on the
/// first line, the password on the second. Nothing, with the reason in `why` (never the
/// secret), when that refuses the file.
std::optional<Credentials> read_credentials(std::string_view path, std::string& why);

/// The initial response of AUTH PLAIN (RFC 4616): base64 of NUL, user, NUL, password.
std::string auth_plain_response(const Credentials& credentials);

/// True when `host` may be the SMTPSERVER's host: a canonical IPv4 address, or a text that
/// the system's address parser does not take as an address at all. The other spellings it
/// takes ("127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1") would reach an address while
/// the certificate is checked against a name that the certificate never holds.
bool is_usable_server_host(std::string_view host);

/// The name of a HELONAME section: its text with the blanks and line breaks around it
/// ignored; nothing when that is not a domain name (`is_domain_name`).
std::optional<std::string> parse_helo_name(std::string_view section);

}  // namespace postlark
