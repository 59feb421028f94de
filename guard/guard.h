// The defences of a public form that need no third party: the honeypot field and the link
// rule. Each is opt-in per template; a template without them behaves as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "cgi/mail_request.h"

namespace postlark::guard {

/// True when a HONEYPOT field of the list is filled, or absent from the form altogether:
/// people never see such a field, bots fill it or drop it. An empty one passes.
bool honeypot_tripped(const FieldSpec* fields);

/// The links in `text`: every "http://", "https://", "www." and "[url", in any case, each
/// link counted once ("www." right behind "://", and "http://" or "https://" right behind
/// "[url=" or "[url]", belong to the link counted before them).
std::size_t count_links(std::string_view text);

/// The number of a MAXLINKS section (blanks and line breaks around it ignored), or nothing
/// when it is not a whole number of at most six digits.
std::optional<std::size_t> parse_max_links(std::string_view section);

}  // namespace postlark::guard
