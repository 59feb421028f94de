#include "smtp/submission.h"

#include "cgi/secret_file.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

std::optional<SmtpSecurity> choose_security(const std::optional<std::string>& section, std::uint16_t port) {
  if (!section) return port == 465 ? SmtpSecurity::tls : port == 587 ? SmtpSecurity::starttls : SmtpSecurity::none;
  std::string_view value = trim_blanks(*section);
  if (equals_nocase(value, "none")) return SmtpSecurity::none;
  if (equals_nocase(value, "starttls")) return SmtpSecurity::starttls;
  if (equals_nocase(value, "tls")) return SmtpSecurity::tls;
  return std::nullopt;
}

std::string_view security_name(SmtpSecurity security) {
  switch (security) {
    case SmtpSecurity::none: return "none";
    case SmtpSecurity::starttls: return "starttls";
    case SmtpSecurity::tls: return "tls";
  }
  return "none";
}

bool is_usable_server_host(std::string_view host) {
  if (is_canonical_ipv4(host)) return true;
  return !platform::parse_ipv4(std::string(host).c_str());
}

std::optional<std::string> parse_helo_name(std::string_view section) {
  std::string_view name = trim_blanks(section);
  if (!is_domain_name(name)) return std::nullopt;
  return std::string(name);
}

std::optional<Credentials> read_credentials(std::string_view path, std::string& why) {
  std::optional<std::vector<std::string>> lines = read_secret_lines(path, {"the user name", "the password"}, why);
  if (!lines) return std::nullopt;
  return Credentials{std::move((*lines)[0]), std::move((*lines)[1])};
}

std::string auth_plain_response(const Credentials& credentials) {
  std::string message;
  message += '\0';
  message += credentials.user;
  message += '\0';
  message += credentials.password;
  return base64_encode(message);
}

}  // namespace postlark
