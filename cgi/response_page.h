// The response head and the failure pages. Every failure of a request ends here: the page
// is written byte for byte (never used as a format) and the process ends with status 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postlark {

/// How failures are shown: as the CGI page (a request); as plain text for a person at a
/// command prompt (the administrator's tool), which then ends with status 2; or, for code
/// that runs the steps inside one process (fuzzing, the tool), as a thrown `RequestEnded`.
enum class FailureMode { page, plain_text, exception };

/// What `fail_with_page` throws in `FailureMode::exception`: the page it would have written.
struct RequestEnded {
  std::optional<std::string> title;
  std::string message;
};

/// Chooses how `fail_with_page` shows failures; the default is `FailureMode::page`.
void set_failure_mode(FailureMode mode);

/// Writes the CGI header ("HTTP/1.0 200 OK" head for a Microsoft server) and "<HTML>", then
/// "<TITLE>title</TITLE>" when a title is given.
void write_page_head(std::optional<std::string_view> title);

/// Writes the page head and `message` unchanged, nothing after it, and ends the process
/// with exit status 0. Never returns.
[[noreturn]] void fail_with_page(std::optional<std::string_view> title, std::string_view message);

}  // namespace postlark
