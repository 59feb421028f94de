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

bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    pos = end + 1;
  }
  return parts == 4;
}

bool is_usable_server_host(std::string_view host) {
  if (is_canonical_ipv4(host)) return true;
  return !platform::parse_ipv4(std::string(host).c_str());
}

bool is_domain_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_DOMAIN_NAME) return false;
  std::size_t start = 0;
  bool all_digits = true;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > MAX_DOMAIN_LABEL || label.front() == '-' || label.back() == '-') return false;
    all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      all_digits = all_digits && digit;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name whose last label is a number would be an address written without its brackets.
  return !all_digits;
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
