/*
 * Turns the text of a STATESERVER section into a StateServer, and a StateServer back into a URL.
 * The parser works from the left: the scheme goes first, then the part up to the first '/' loses
 * its port and is checked as the host, and what follows the slash is the database. A failed check
 * sets `why` and returns nothing, so no half-filled server gets out.
 */
#include "guard/state_server.h"

#include "cgi/text.h"

namespace postlark::guard {

namespace {

// A whole number of 1 to `digits` decimal digits, at most `most`.
std::optional<std::uint32_t> number(std::string_view text, std::size_t digits, std::uint32_t most) {
  // The length is checked before the sum, which keeps it from overflowing: with the 5 digits of a
  // port, `value` is at most 99999 when it meets `most`.
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Four numbers up to 255, no leading zeros: the one spelling of an IPv4 address. Any other
// all-digit host ("127.1", "0177.0.0.1") would be read by the resolver as some address.
bool canonical_ipv4(std::string_view host) {
  std::size_t parts = 0, start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // number() refuses an empty part, so "1..2.3" and "1.2.3." fail here; "0" passes, "01" does
    // not. "127.1" gets through the loop and fails on its two parts.
    if (!number(part, 3, 255) || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<StateServer> parse_state_server(std::string_view section, std::string& why) {
  std::string_view text = trim_blanks(section);
  constexpr std::string_view SCHEME = "redis://";
  if (text.size() < SCHEME.size() || !equals_nocase(text.substr(0, SCHEME.size()), SCHEME)) {
    why = "it does not begin with redis://";
    return std::nullopt;
  }
  text.remove_prefix(SCHEME.size());
  const std::size_t slash = text.find('/');
  // Without a '/', `slash` is npos and this takes all that is left.
  std::string_view authority = text.substr(0, slash);
  StateServer server;
  if (authority.find('@') != std::string_view::npos) {
    why = "a user or password in the URL: the password belongs in the file that STATEAUTH names";
    return std::nullopt;
  }
  // Tested before the search for ':', which would otherwise cut "[::1]" at its first colon and
  // blame the port.
  if (!authority.empty() && authority[0] == '[') {
    why = "an IPv6 address: the state server is reached over IPv4";
    return std::nullopt;
  }
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    std::optional<std::uint32_t> port = number(authority.substr(colon + 1), 5, 65535);
    if (!port || *port == 0) {
      why = "the port is not a number from 1 to 65535";
      return std::nullopt;
    }
    server.port = static_cast<std::uint16_t>(*port);
    authority = authority.substr(0, colon);
  }
  bool all_digits_and_dots = true;
  for (char c : authority) {
    if (!host_char(c)) {
      why = "the host is not a domain name or an IPv4 address";
      return std::nullopt;
    }
    all_digits_and_dots = all_digits_and_dots && ((c >= '0' && c <= '9') || c == '.');
  }
  // The test for empty comes first because front() needs at least one character.
  if (authority.empty() || authority.size() > 253 || authority.front() == '.' || authority.front() == '-' ||
      (all_digits_and_dots && !canonical_ipv4(authority))) {
    why = "the host is not a domain name or an IPv4 address";
    return std::nullopt;
  }
  server.host = std::string(authority);
  if (slash != std::string_view::npos) {
    const std::string_view path = text.substr(slash + 1);
    std::optional<std::uint32_t> database = number(path, 4, MAX_STATE_DATABASE);
    // "redis://host:port/" names the default database, as Redis's own clients read it.
    if (!path.empty() && !database) {
      why = "the database (behind the '/') is not a number from 0 to " + std::to_string(MAX_STATE_DATABASE);
      return std::nullopt;
    }
    server.database = database.value_or(0);
  }
  return server;
}

std::string state_server_url(const StateServer& server) {
  return "redis://" + server.host + ":" + std::to_string(server.port) + "/" + std::to_string(server.database);
}

}  // namespace postlark::guard
