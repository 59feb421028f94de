#include "net/certificate_names.h"

namespace postlark::tls {

namespace {

bool is_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters; a NUL in the pattern never matches.
bool equal_nocase(std::string_view pattern, std::string_view subject) {
  if (pattern.size() != subject.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto p = static_cast<unsigned char>(pattern[i]), s = static_cast<unsigned char>(subject[i]);
    if (p == 0 || lower(p) != lower(s)) return false;
  }
  return true;
}

// True when `pattern` is a usable wildcard: "*" as its whole first label, then labels of
// letters, digits and inner hyphens, two dots at least ("*.example.org", never "*.org").
bool is_wildcard(std::string_view pattern) {
  if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
  int dots = 0;
  bool label_start = false, hyphen_last = false;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '.') {
      if (i > 1 && (label_start || hyphen_last)) return false;
      label_start = true;
      hyphen_last = false;
      ++dots;
    } else if (c == '-') {
      if (label_start) return false;
      hyphen_last = true;
    } else if (is_letter_or_digit(c)) {
      label_start = hyphen_last = false;
    } else {
      return false;  // a second '*' among them
    }
  }
  return !label_start && !hyphen_last && dots >= 2;
}

}  // namespace

bool dns_name_matches(std::string_view pattern, std::string_view host) {
  // A host that begins with '.' is no name that a connection was made to (OpenSSL reads it
  // as "any name below").
  if (host.empty() || host[0] == '.') return false;
  if (!is_wildcard(pattern)) return equal_nocase(pattern, host);
  const std::string_view suffix = pattern.substr(1);  // ".example.org"
  if (host.size() <= suffix.size()) return false;     // the wildcard stands for one character at least
  const std::string_view label = host.substr(0, host.size() - suffix.size());
  if (!equal_nocase(suffix, host.substr(label.size()))) return false;
  if (label == "*") return true;
  for (char c : label)
    if (!is_letter_or_digit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

}  // namespace postlark::tls
