// Name look-ups of the POSIX build, behind one header: the backend is c-ares
// (resolver_cares.cpp, the only file that includes its header), linked into the static
// program, so a look-up needs none of the C library's shared modules (NSS) at run time and the
// program runs the same on any x86-64 Linux. c-ares reads /etc/hosts and /etc/resolv.conf
// itself: /etc/hosts first, then the DNS servers that /etc/resolv.conf names, with its search
// domains and the options that c-ares knows (c-ares 1.18 reads ndots, retrans and retry, not
// glibc's timeout and attempts: it waits 5 seconds for the first try and twice as long for
// each next one). Every look-up ends within the time given, whatever the servers do.
// The Windows build keeps the system's own look-ups (platform_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace postlark::platform::resolver {

/// How long one look-up waits for its answers at most: two of the resolver's usual tries of
/// five seconds each, so a lost packet is asked again, and a DNS server that never answers
/// holds the request no longer.
constexpr long LOOKUP_TIMEOUT_MS = 10000;

/// The first IPv4 address (A record, or an IPv4 line of /etc/hosts) of `name`, in network
/// byte order, as the resolver orders them; nothing when the name has none, or no answer
/// came within `timeout_ms`.
std::optional<std::uint32_t> ipv4_address(const char* name, long timeout_ms);

/// The canonical name of `name`: for a line of /etc/hosts, its first name; from the DNS, the
/// end of the CNAME chain, or the name that was found (with the search domain that found it);
/// nothing when the name has no address, or no answer came within `timeout_ms`. The
/// characters of the name are not checked.
std::optional<std::string> canonical_name(const char* name, long timeout_ms);

}  // namespace postlark::platform::resolver
