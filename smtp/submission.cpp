#include "smtp/submission.h"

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

namespace {
// One line of the file without its line end; `rest` moves behind it.
std::string take_line(std::string_view& rest) {
  std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

bool usable(const std::string& text) {
  return !text.empty() && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}
}  // namespace

std::optional<Credentials> read_credentials(std::string_view path, std::string& why) {
  if (!path_stays_below(path)) {
    why = "the path leaves the program's folder";
    return std::nullopt;
  }
  std::string reason;
  std::optional<std::string> text = platform::read_private_file(path, MAX_CREDENTIALS_FILE, reason);
  if (!text) {
    why = "cannot use " + std::string(path) + ": " + reason;
    return std::nullopt;
  }
  std::string_view rest(*text);
  Credentials credentials;
  credentials.user = take_line(rest);
  credentials.password = take_line(rest);
  if (!usable(credentials.user)) why = std::string(path) + ": the user name (first line) is empty or holds a CR or NUL";
  else if (!usable(credentials.password))
    why = std::string(path) + ": the password (second line) is empty or holds a CR or NUL";
  else return credentials;
  return std::nullopt;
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
