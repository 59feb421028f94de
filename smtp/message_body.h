// Message texts in the form SMTP carries them.
#pragma once

#include <string>
#include <string_view>

namespace postlark {

/// `text` as sound SMTP data: every line end (CR LF, a lone LF, a lone CR) becomes CR LF,
/// and every line that begins with '.' gets one more '.' in front, since a receiver strips
/// the first dot of every such line.
std::string to_wire_text(std::string_view text);

/// `text` with every line end (CR LF, a lone LF, a lone CR) made CR LF and nothing else
/// changed: the message as a receiver stores it, for a check of its content.
std::string to_crlf_text(std::string_view text);

/// `text` with every CR and LF replaced by a blank, for a header line.
std::string single_line(std::string_view text);

}  // namespace postlark
