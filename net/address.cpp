/*
 * Checks host, port and https address texts character by character and turns accepted ones into
 * values, then gets a host's IPv4 address from the platform. The two name predicates are the base:
 * parse_host_port takes a host when either holds, and parse_https_url hands an authority with a
 * colon to parse_host_port but tests one without a colon itself. The host's spelling, letter case
 * included, is kept as given. Calls share no state.
 */
#include "net/address.h"

#include "platform/platform.h"

namespace postlark {

bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  // The bound includes host.size() so that a text ending in a dot gets one more round: in "1.2.3."
  // pos reaches 6, the part is empty and the text is refused. After a last part without a dot, pos
  // is size + 1 and the loop ends.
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

bool is_domain_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_DOMAIN_NAME) return false;
  std::size_t start = 0;
  bool all_digits = true;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > MAX_DOMAIN_LABEL || label.front() == '-' || label.back() == '-') return false;
    // Starts afresh for each label, so only the last one decides: "1.example" passes, "example.1"
    // does not.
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

namespace net {

std::optional<HostPort> parse_host_port(std::string_view text) {
  // Splits at the last colon; an earlier one stays in the host, which both checks then refuse, as
  // with "::1:25".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!is_canonical_ipv4(host) && !is_domain_name(host)) return std::nullopt;
  // Five digits keep value at 99999 or less, so the sum cannot overflow before the range check.
  // Leading zeros count as digits: "00025" gives 25.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

std::optional<HttpsUrl> parse_https_url(std::string_view text) {
  static constexpr std::string_view SCHEME = "https://";
  if (text.size() < SCHEME.size()) return std::nullopt;
  for (std::size_t i = 0; i < SCHEME.size(); ++i)
    if ((text[i] >= 'A' && text[i] <= 'Z' ? text[i] + ('a' - 'A') : text[i]) != SCHEME[i]) return std::nullopt;
  text.remove_prefix(SCHEME.size());
  for (char c : text)
    // The target goes into the request line as it stands: nothing that could end or split it.
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127 || c == '#' || c == '\\')
      return std::nullopt;
  const std::size_t end = text.find_first_of("/?");
  const std::string_view authority = text.substr(0, end);
  std::string target(end == std::string_view::npos ? "/" : text.substr(end));
  if (target[0] == '?') target.insert(0, "/");
  std::optional<HostPort> server;
  if (authority.find(':') != std::string_view::npos) server = parse_host_port(authority);
  else if (is_canonical_ipv4(authority) || is_domain_name(authority)) server = HostPort{std::string(authority), 443};
  if (!server) return std::nullopt;
  return HttpsUrl{std::move(*server), std::move(target)};
}

std::string https_host_field(const HostPort& server) {
  return server.port == 443 ? server.host : server.host + ":" + std::to_string(server.port);
}

// Tests characters and length, not structure: "1.2" passes too.
bool looks_like_ip(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':'))
      return false;
  return true;
}

std::uint32_t resolve_ipv4(const std::string& name) {
  if (name.empty()) return 0;
  // A numeric address is settled here, without a look-up.
  if (auto a = platform::parse_ipv4(name.c_str())) return *a;
  // inet_addr gives the broadcast address the same value as a failure.
  if (name == "255.255.255.255") return 0xffffffffU;
  if (auto a = platform::lookup_ipv4(name.c_str())) return *a;
  return 0;
}

}  // namespace net

}  // namespace postlark
