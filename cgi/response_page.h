// The response head and the pages. A step that ends the request throws its answer
// (`RequestEnded`: status, title, message, the kind of page) up to the request's order in
// app/, which writes it once with the log line; pages are written byte for byte, never used
// as a format.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/page_texts.h"
#include "cgi/request_context.h"

namespace postlark {

/// What a page says happened, as its HTTP status.
enum class HttpStatus : int {
  ok = 200,                  ///< the success page, the debug page
  no_content = 204,          ///< the answer to a CORS preflight of a listed origin
  see_other = 303,           ///< the success of a template with REDIRECT (the head says "Location:")
  bad_request = 400,         ///< the intake's request errors, the validation error page
  forbidden = 403,           ///< a recipient the template does not allow, an origin it does not list
  not_found = 404,           ///< the template cannot be loaded
  method_not_allowed = 405,  ///< not a POST (the head says "Allow: POST")
  payload_too_large = 413,   ///< a body over the limit
  too_many_requests = 429,   ///< over the template's LIMIT (the head says "Retry-After:")
  server_error = 500,        ///< a fault of the template
  bad_gateway = 502,         ///< the mail server cannot be reached or refused a step
};

/// The status line's text: "200 OK", "404 Not Found", ...
std::string_view status_text(HttpStatus status);

/// One failed check of the validation error page, for a JSON answer: the field's name (none
/// for a check that is no field's, like the link rule) and its message.
struct FieldError {
  std::optional<std::string> field;
  std::string message;
};

/// The answer of a request that a step ended: what `fail_with_page` and its kin throw, and
/// what the request's order writes (`write_answer`).
/// `title` and `message` are the standard texts; `key` (when set) names the fixed text that
/// the page shows in the template's language, with `values` put in.
struct RequestEnded {
  HttpStatus status = HttpStatus::ok;
  std::optional<std::string> title;
  std::string message;
  std::vector<FieldError> errors;  ///< the validation error page's checks
  bool transcript = false;         ///< the debug page: `message` is the transcript
  bool preflight = false;          ///< the answer to a CORS preflight of a listed origin
  bool prompt = false;             ///< started from a command prompt: `message` alone, as plain text
  bool json = false;               ///< `message` is a JSON answer, written as it stands
  std::string key;                 ///< "limit": the texts "limit.title" and "limit.message"
  TextValues values;               ///< the values of the texts' places

  /// A failure's answer: its status, title and message, nothing else set.
  static RequestEnded page(HttpStatus status, std::optional<std::string> title, std::string message) {
    RequestEnded ended;
    ended.status = status;
    ended.title = std::move(title);
    ended.message = std::move(message);
    return ended;
  }
};

/// True when the Accept header `accept` lists application/json before text/html, or
/// without it (media types compared without regard to case, parameters ignored).
bool accepts_json(std::string_view accept);

/// Writes, in the request's format and with its header lines, the answer of an ended request: the preflight's, the debug page, or the failure's
/// (with the validation's checks for a JSON answer). The command prompt's text is the
/// caller's to write.
void write_answer(const RequestContext& context, const RequestEnded& ended);

/// The response head of a page as it goes out: "Status: ..." and "Content-type: text/html;
/// charset=" with the request's `page_charset` for a CGI server, or the full head with an
/// "HTTP/1.0 ..." status line for a Microsoft server (`SERVER_SOFTWARE`).
std::string response_head(const RequestContext& context, HttpStatus status);

/// The built-in layout's <style> line, which every program page of it holds.
extern const std::string_view BUILT_IN_STYLE;

/// Whose words a page holds: the program's own (a fixed text, the debug page, the
/// redirect's page), or the template's (the success page, the field checks' error page).
enum class PageKind { program, template_page };

/// Writes a whole HTML page with its head: in the template's LAYOUT when it has a usable one
/// (`$title$`, `$message$` and `$status$` put in), else in the built-in layout. The built-in
/// layout opens every page with the doctype, "<HTML>" with the page's language,
/// `<meta charset="...">` with the request's `page_charset` and the viewport line; a program
/// page then gets a small style, "<TITLE>title</TITLE>" and the title as its heading, with
/// the message in <main>; a template page gets its message alone after the opening.
void write_page(const RequestContext& context, HttpStatus status, std::optional<std::string_view> title,
                std::string_view message, PageKind kind);

/// The response head of a JSON answer with `status`.
std::string json_head(const RequestContext& context, HttpStatus status);

/// Writes the answer of a failure: as HTML, the page with its title and message (the fixed
/// texts in the request's language); as JSON, {"ok":false,"title":...,"message":...} with the
/// same title and message as plain text, and "errors" when the validation's checks failed
/// (the error page's message is then its checks' texts alone, joined by blanks).
void write_failure_answer(const RequestContext& context, const RequestEnded& ended);

/// Ends the request with a failure page: throws it as a `RequestEnded`. Never returns.
[[noreturn]] void fail_with_page(HttpStatus status, std::optional<std::string_view> title, std::string_view message);

/// Ends the request with the page of the fixed texts `key`.title and `key`.message, `values`
/// put in. Never returns.
[[noreturn]] void fail_with_text(HttpStatus status, std::string_view key, TextValues values = {});

/// Ends the request with the page of a fault of the template: `title` and `message` in the
/// standard texts, the language's "setup" texts otherwise. Never returns.
[[noreturn]] void fail_with_fault(HttpStatus status, std::string_view title, std::string_view message);

/// `fail_with_page` for the validation error page: `page` is the substituted ERRTEMPLATE,
/// `errors` its checks for a JSON answer.
[[noreturn]] void fail_with_errors(std::string_view page, std::vector<FieldError> errors);

/// True when `origin` (a request's Origin header) is one of the origins of an ORIGINS
/// section, compared without regard to the case of ASCII letters.
bool origin_listed(const std::vector<std::string>& origins, std::string_view origin);

/// Lets a script of `origin` read every answer of the request written from now on:
/// "Access-Control-Allow-Origin: origin" and "Vary: Origin".
void allow_origin(RequestContext& context, std::string_view origin);

/// Answers a CORS preflight of an allowed origin: 204 with the methods, headers and the
/// time the browser may keep the answer (`write_preflight_answer`). Ends the request: throws
/// it, `preflight` set.
[[noreturn]] void answer_preflight();

/// Writes the answer to a preflight: 204 with the methods, headers and the time the browser
/// may keep it.
void write_preflight_answer(const RequestContext& context);

/// Ends the request with `body`, a JSON text made by the program, as its answer (status 200,
/// application/json, the request's header lines): throws it, `json` set.
[[noreturn]] void answer_with_json(std::string body);

/// Ends the request with the debug page (`write_transcript_answer`): throws it, `transcript` set.
[[noreturn]] void end_with_transcript(std::string_view transcript);

/// The mail server's dialogue as a page shows it: escaped, and each CR LF of it made the LF
/// of a text-mode stream, which the page's output writes as CR LF (else every line would end
/// in CR CR LF). Escaped first, a Ctrl-Z from the server is U+FFFD, never the text's end.
std::string dialogue_in_page(std::string_view transcript);

/// Writes the debug page (status 200): as HTML, the page titled "rfc821 mail transaction
/// process" (the "debug.title" text) holding `transcript` escaped in <pre>; as JSON, {"ok":true,"transcript":...}.
void write_transcript_answer(const RequestContext& context, std::string_view transcript);

/// Writes the success: as HTML, the page head and `page`, or with `redirect` the 303 answer
/// with its Location line and a short page with the link; as JSON, {"ok":true}.
void write_success_answer(const RequestContext& context, std::string_view page,
                          const std::optional<std::string>& redirect);

}  // namespace postlark
