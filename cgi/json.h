// The pieces of a JSON answer: strings that are valid JSON whatever bytes they hold, and the
// plain text of a page's message.
#pragma once

#include <string>
#include <string_view>

namespace postlark {

/// `text` as a JSON string, quotes included: valid UTF-8 kept as it is, each byte of an
/// invalid sequence written as U+FFFD, '"' and '\' behind a '\', every control character
/// (below 32, and 127) as \u00XX.
std::string json_string(std::string_view text);

/// The text of an HTML fragment as a reader sees it: every tag left out, the entities
/// decoded (&lt; &gt; &amp; &quot; &#39; &nbsp; and numeric ones), every run of blanks and
/// line breaks made one blank, none at either end.
std::string plain_text(std::string_view html);

}  // namespace postlark
