// The submission limit per remote address (LIMIT) and the reply throttle, both counted in
// the template's store (guard/state_store.h): the state file (STATEFILE) or the state
// server (STATESERVER).
// A submission counts once it has passed every check and its texts are built, just before
// Postlark connects to the mail server; it is taken back when its message does not go out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/mail_request.h"
#include "guard/state_store.h"

namespace postlark::guard {

using Limit = postlark::Limit;

/// The most submissions a LIMIT may allow in one window: an address's entries share one
/// bucket of the state file.
constexpr std::uint32_t MAX_LIMIT = 200;

/// The limit of a LIMIT section: "N per minute|hour|day" in any case, with blanks and line
/// breaks around and between the words; N a whole number from 0 to MAX_LIMIT. Nothing for
/// any other text.
std::optional<Limit> parse_limit(std::string_view section);

/// What a remote address (REMOTE_ADDR) counts as: "4" and the four bytes of an IPv4
/// address; "6" and the first eight bytes (its /64) of an IPv6 address, an IPv4-mapped one
/// counting as that IPv4 address; any other text, "?" and the text itself.
std::string remote_subject(std::string_view remote);

/// What the reply throttle counts of a reply address: its mailbox, one key for the spellings
/// that reach it. The address in small letters, its domain (after the last '@') without
/// trailing dots, a quoted local part whose content (each quoted pair read as the character
/// it stands for) is a dot-atom without its quotes, and the local part cut at its first '+'
/// (a subaddress: "ann+forms" is "ann"). Never longer than `address`; the key of a key is
/// the key itself.
std::string mailbox_key(std::string_view address);

/// Counts one submission in `store`: the limit of `remote` (by its `remote_subject`) and
/// the throttle of each reply address by its `mailbox_key` (one mailbox under two spellings
/// is answered once). `scope` keeps one template's counts apart from another's in a shared
/// store. Nothing is counted when the submission is over the limit.
Admission admit(StateStore& store, std::string_view scope, std::string_view remote, const std::optional<Limit>& limit,
                const std::vector<std::string>& reply_addresses, std::int64_t now);

/// What a template at `path` (as the query string names it) counts as: its path below the
/// program's folder (the working directory) with every link resolved, so that the same
/// template in the folders of several web servers is one; its absolute path when it lies
/// elsewhere; `path` itself when it cannot be resolved.
std::string template_scope(std::string_view path);

/// Applies the limit and the reply throttle to a request whose texts are built, before it
/// connects: over the limit, the request ends with 429 "Too many submissions"; a reply
/// address whose mailbox had its reply within 24 hours leaves the list of replies. A dry run
/// (`render`) neither reads nor writes the store. A store that cannot be used ends the
/// request with "Mail error" and the reason in the log line's state_error.
void enforce_limits(MailRequest& request);

}  // namespace postlark::guard
