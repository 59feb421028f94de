// The STATESERVER section: the address of the Redis server that keeps the counts, written
// as a URL. The text is the template's; it is parsed once, into a StateServer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cgi/template_config.h"

namespace postlark::guard {

/// The highest database number a STATESERVER may name (Redis's own limit is its
/// `databases` setting; 16 by default).
constexpr std::uint32_t MAX_STATE_DATABASE = 9999;

/// The server of a STATESERVER section: "redis://HOST[:PORT][/DB]" with the blanks and line
/// breaks around it ignored, the scheme in any case. HOST is a domain name (letters, digits,
/// '-' and '.') or an IPv4 address in its canonical spelling; PORT 1 to 65535 (6379 when it
/// is left out); DB 0 to MAX_STATE_DATABASE (0 when left out), at most four digits. Nothing,
/// with the reason in `why`, for any other text: a user or password in the URL (the password
/// belongs in STATEAUTH's file), an IPv6 address, "rediss://", a query.
std::optional<StateServer> parse_state_server(std::string_view section, std::string& why);

/// The server as a URL, "redis://HOST:PORT/DB": what the tool and the log line show.
std::string state_server_url(const StateServer& server);

}  // namespace postlark::guard
