// The response head and the failure pages. Every failure of a request ends here: the page
// is written byte for byte (never used as a format), the request's log line goes to
// standard error, and the process ends with status 0.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace postlark {

/// What a page says happened, as its HTTP status.
enum class HttpStatus : int {
  ok = 200,                  ///< the success page, the debug page
  bad_request = 400,         ///< the intake's request errors, the validation error page
  forbidden = 403,           ///< a recipient the template does not allow
  not_found = 404,           ///< the template cannot be loaded
  method_not_allowed = 405,  ///< not a POST (the head says "Allow: POST")
  payload_too_large = 413,   ///< a body over the limit
  too_many_requests = 429,   ///< over the template's LIMIT (the head says "Retry-After:")
  server_error = 500,        ///< a fault of the template
  bad_gateway = 502,         ///< the mail server cannot be reached or refused a step
};

/// The status line's text: "200 OK", "404 Not Found", ...
std::string_view status_text(HttpStatus status);

/// How failures are shown: as the CGI page (a request); as plain text for a person at a
/// command prompt (the administrator's tool), which then ends with status 2; or, for code
/// that runs the steps inside one process (fuzzing, the tool), as a thrown `RequestEnded`.
enum class FailureMode { page, plain_text, exception };

/// What `fail_with_page` throws in `FailureMode::exception`: the page it would have written.
struct RequestEnded {
  HttpStatus status;
  std::optional<std::string> title;
  std::string message;
};

/// Chooses how `fail_with_page` shows failures; the default is `FailureMode::page`.
void set_failure_mode(FailureMode mode);

/// Adds a header line "name: value" to every response head written from now on. A value
/// with a control character is not added.
void add_response_header(std::string_view name, std::string_view value);

/// Sets what runs once when a failure page ends the request (in page mode), before the page
/// is written: a step that must be undone when the request fails. Replaces an earlier one.
void set_failure_hook(std::function<void()> hook);

/// The response head as it goes out: "Status: ..." and the content type for a CGI server,
/// or the full head with an "HTTP/1.0 ..." status line for a Microsoft server
/// (`SERVER_SOFTWARE`).
std::string response_head(HttpStatus status);

/// Writes the response head and the page's opening: the doctype, "<HTML>", the viewport
/// line, then "<TITLE>title</TITLE>" when a title is given.
void write_page_head(HttpStatus status, std::optional<std::string_view> title);

/// Writes the page head and `message` unchanged, nothing after it, writes the request's log
/// line and ends the process with exit status 0. Never returns.
[[noreturn]] void fail_with_page(HttpStatus status, std::optional<std::string_view> title, std::string_view message);

}  // namespace postlark
