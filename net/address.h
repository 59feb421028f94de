// Host names and addresses as the network clients take them: domain names, IPv4 addresses in
// their canonical spelling, "host:port" texts, and the look-up of a host's IPv4 address. The
// texts come from the template; the look-up is the platform's resolver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postlark {

/// The longest domain name in text (RFC 1035 2.3.4: 255 octets on the wire).
constexpr std::size_t MAX_DOMAIN_NAME = 253;
/// The longest label of a domain name (RFC 1035 2.3.4).
constexpr std::size_t MAX_DOMAIN_LABEL = 63;

/// True when `name` is a domain name as HELO and EHLO take one (RFC 5321 4.1.2): labels of
/// ASCII letters, digits and '-' (never first or last), 1 to MAX_DOMAIN_LABEL characters,
/// dots between them, at most MAX_DOMAIN_NAME characters in all, and a last label that is
/// not all digits (RFC 3696 2: an IPv4 address is no name). A single label counts.
bool is_domain_name(std::string_view name);

/// True when `host` is an IPv4 address in its one canonical spelling: four decimal numbers
/// from 0 to 255 without leading zeros, dots between them. Only such a host is checked as
/// an address against the server's certificate.
bool is_canonical_ipv4(std::string_view host);

namespace net {

/// A server's host and port, as "host:port" names them.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

/// `text` read as "host:port": a canonical IPv4 address or a domain name (`is_domain_name`),
/// a colon, and a decimal port from 1 to 65535 without a sign; nothing for any other text.
std::optional<HostPort> parse_host_port(std::string_view text);

/// An https address: the server and the request target.
struct HttpsUrl {
  HostPort server;     ///< port 443 when the address names none
  std::string target;  ///< the path with its query, "/" when the address has none
};

/// `text` read as "https://HOST[:PORT][/PATH[?QUERY]]": the scheme in any case, HOST as
/// parse_host_port takes it, the rest printable ASCII without blanks, '#' or backslashes. Nothing
/// for any other text (another scheme, user information, a fragment, an empty port).
std::optional<HttpsUrl> parse_https_url(std::string_view text);

/// The Host field for `server` reached over https: the host, and ":PORT" when it is not 443.
std::string https_host_field(const HostPort& server);

/// True when `text` looks like an IP address (IPv4 or IPv6 characters only, at most 45): the
/// web server's REMOTE_ADDR is passed on to a filter or verifier only when it is one.
bool looks_like_ip(std::string_view text);

/// The IPv4 address of a host name or dotted address in network byte order; 0 for none.
/// "255.255.255.255" is the broadcast address, found by its characters.
std::uint32_t resolve_ipv4(const std::string& name);

}  // namespace net

}  // namespace postlark
