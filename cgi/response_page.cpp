#include "cgi/response_page.h"

#include <string>

#include "cgi/json.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {

// The longest CHARSET name a page takes (as the mail's Content-Type does).
constexpr std::size_t MAX_PAGE_CHARSET = 40;

bool is_page_charset_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// The built-in layout's style: the system's font at a readable width, a heading for the
// title, the browser's dark colours when the visitor's system asks for them; nothing loaded
// from anywhere.
}  // namespace

const std::string_view BUILT_IN_STYLE =
    "<style>:root{color-scheme:light dark}body{margin:0 auto;max-width:40rem;padding:1rem;"
    "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;line-height:1.5}"
    "h1{font-size:1.5rem;line-height:1.25}pre{white-space:pre-wrap;overflow-wrap:anywhere}</style>\n";

namespace {

// Every page's opening in the built-in layout: the doctype, "<HTML>" with the page's
// language, the character set (first, so that a browser meets it before any text) and the
// viewport line. A template's own page names a language only when the template chose one:
// its text may name its own.
std::string page_opening(const RequestContext& context, PageKind kind) {
  std::string opening = "<!DOCTYPE html>\n<HTML";
  if (kind == PageKind::program || context.texts.language != Language::standard) {
    opening += " lang=\"";
    opening += language_code(context.texts.language);
    opening += '"';
  }
  opening += ">\n<meta charset=\"";
  opening += context.page_charset;
  opening += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  return opening;
}

// The content type of every HTML page: "text/html; charset=" and the pages' character set.
std::string html_type(const RequestContext& context) { return "text/html; charset=" + context.page_charset; }

}  // namespace

void RequestContext::add_header(std::string_view name, std::string_view value) {
  for (char c : std::string(name) + std::string(value))
    if (static_cast<unsigned char>(c) < 32 || c == 127) return;
  header_lines += std::string(name) + ": " + std::string(value) + "\n";
}

void RequestContext::use_page_charset(const std::optional<std::string>& section) {
  page_charset = "UTF-8";
  if (!section) return;
  const std::string_view name = trim_blanks(*section);
  if (name.empty() || name.size() > MAX_PAGE_CHARSET) return;
  for (char c : name)
    if (!is_page_charset_char(c)) return;
  page_charset = std::string(name);
}

void RequestContext::run_failure_hook() {
  if (std::function<void()> hook = std::move(failure_hook)) {
    failure_hook = nullptr;
    hook();
  }
}

bool accepts_json(std::string_view accept) {
  std::size_t json = std::string_view::npos, html = std::string_view::npos, index = 0;
  for (std::size_t start = 0; start <= accept.size(); ++index) {
    std::size_t end = accept.find(',', start);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view range = trim_blanks(accept.substr(start, end - start));
    range = trim_blanks(range.substr(0, range.find(';')));
    if (json == std::string_view::npos && equals_nocase(range, "application/json")) json = index;
    if (html == std::string_view::npos && equals_nocase(range, "text/html")) html = index;
    start = end + 1;
  }
  return json != std::string_view::npos && (html == std::string_view::npos || json < html);
}

std::string_view status_text(HttpStatus status) {
  switch (status) {
    case HttpStatus::ok: return "200 OK";
    case HttpStatus::no_content: return "204 No Content";
    case HttpStatus::see_other: return "303 See Other";
    case HttpStatus::bad_request: return "400 Bad Request";
    case HttpStatus::forbidden: return "403 Forbidden";
    case HttpStatus::not_found: return "404 Not Found";
    case HttpStatus::method_not_allowed: return "405 Method Not Allowed";
    case HttpStatus::payload_too_large: return "413 Payload Too Large";
    case HttpStatus::too_many_requests: return "429 Too Many Requests";
    case HttpStatus::server_error: return "500 Internal Server Error";
    case HttpStatus::bad_gateway: return "502 Bad Gateway";
  }
  return "500 Internal Server Error";
}

namespace {

// The head with `status`, the extra lines and `content_type` (none: no Content-type line).
std::string head_of(const RequestContext& context, HttpStatus status, std::string_view extra,
                    std::string_view content_type) {
  const char* server = platform::get_env("SERVER_SOFTWARE");
  // IIS passes a non-parsed-header response through as it stands, so it needs the status line.
  const bool full_head = server && find_nocase(server, "microsoft") != std::string_view::npos;
  std::string head = full_head ? "HTTP/1.0 " : "Status: ";
  head += status_text(status);
  head += '\n';
  if (status == HttpStatus::method_not_allowed) head += "Allow: POST\n";
  head += extra;
  head += context.header_lines;
  if (!content_type.empty()) {
    head += "Content-type: ";
    head += content_type;
    head += '\n';
  }
  head += full_head ? "\n\n" : "\n";
  return head;
}

}  // namespace

std::string response_head(const RequestContext& context, HttpStatus status) {
  return head_of(context, status, {}, html_type(context));
}

std::string json_head(const RequestContext& context, HttpStatus status) {
  return head_of(context, status, {}, "application/json");
}

namespace {

// The page in its layout.
std::string html_page(const RequestContext& context, HttpStatus status, std::optional<std::string_view> title,
                      std::string_view message, PageKind kind) {
  if (context.layout) {
    // A page of the template has no title of its own: the layout's gets the page's kind.
    std::string shown = title ? std::string(*title)
                              : context.texts.text(status == HttpStatus::ok ? "success.title" : "error.title");
    return fill_layout(*context.layout, shown, message, std::to_string(static_cast<int>(status)));
  }
  std::string page = page_opening(context, kind);
  if (kind == PageKind::template_page) return page.append(message);
  page += BUILT_IN_STYLE;
  if (title) page.append("<TITLE>").append(*title).append("</TITLE>\n<main>\n<h1>").append(*title).append("</h1>\n");
  else page += "<main>\n";
  return page.append(message).append("</main>\n");
}

}  // namespace

void write_page(const RequestContext& context, HttpStatus status, std::optional<std::string_view> title,
                std::string_view message, PageKind kind) {
  platform::write_stdout(response_head(context, status));
  platform::write_stdout(html_page(context, status, title, message, kind));
}

void write_failure_answer(const RequestContext& context, const RequestEnded& ended) {
  std::optional<std::string> title = ended.title;
  std::string message = ended.message;
  if (!ended.key.empty()) {
    title = context.texts.text(ended.key + ".title", ended.values, ended.title ? std::string_view(*ended.title) : "");
    message = context.texts.text(ended.key + ".message", ended.values, ended.message);
  }
  const std::vector<FieldError>& errors = ended.errors;
  if (context.format == AnswerFormat::html) {
    // The field checks' error page is the template's ERRTEMPLATE: a page of its own.
    write_page(context, ended.status, title, message, title ? PageKind::program : PageKind::template_page);
    return;
  }
  // The error page of the field checks is the template's whole ERRTEMPLATE, with its own
  // title, headings and links around the list: its message is the list's texts alone.
  std::string text;
  if (errors.empty()) {
    text = plain_text(message);
  } else {
    for (const FieldError& error : errors) {
      const std::string piece = plain_text(error.message);
      if (piece.empty()) continue;
      if (!text.empty()) text += ' ';
      text += piece;
    }
  }
  std::string body = "{\"ok\":false,\"title\":" + json_string(title ? std::string_view(*title) : std::string_view()) +
                     ",\"message\":" + json_string(text);
  if (!errors.empty()) {
    body += ",\"errors\":[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      body += i ? ",{\"field\":" : "{\"field\":";
      body += errors[i].field ? json_string(*errors[i].field) : std::string("null");
      body += ",\"message\":" + json_string(plain_text(errors[i].message)) + "}";
    }
    body += "]";
  }
  body += "}";
  platform::write_stdout(json_head(context, ended.status));
  platform::write_stdout(body);
}

void fail_with_page(HttpStatus status, std::optional<std::string_view> title, std::string_view message) {
  throw RequestEnded::page(status, title ? std::optional<std::string>(std::string(*title)) : std::nullopt,
                           std::string(message));
}

void fail_with_text(HttpStatus status, std::string_view key, TextValues values) {
  const std::string name(key);
  RequestEnded ended = RequestEnded::page(status, standard_text(name + ".title", values), standard_text(name + ".message", values));
  ended.key = name;
  ended.values = std::move(values);
  throw ended;
}

void fail_with_fault(HttpStatus status, std::string_view title, std::string_view message) {
  RequestEnded ended = RequestEnded::page(status, std::string(title), std::string(message));
  ended.key = "setup";
  throw ended;
}

void fail_with_errors(std::string_view page, std::vector<FieldError> errors) {
  RequestEnded ended = RequestEnded::page(HttpStatus::bad_request, std::nullopt, std::string(page));
  ended.errors = std::move(errors);
  throw ended;
}

void answer_with_json(std::string body) {
  RequestEnded ended = RequestEnded::page(HttpStatus::ok, std::nullopt, std::move(body));
  ended.json = true;
  throw ended;
}

void write_answer(const RequestContext& context, const RequestEnded& ended) {
  if (ended.preflight) write_preflight_answer(context);
  else if (ended.json) {
    platform::write_stdout(json_head(context, ended.status));
    platform::write_stdout(ended.message);
  }
  else if (ended.transcript) write_transcript_answer(context, ended.message);
  else write_failure_answer(context, ended);
}

bool origin_listed(const std::vector<std::string>& origins, std::string_view origin) {
  for (const std::string& listed : origins)
    if (equals_nocase(listed, origin)) return true;
  return false;
}

void allow_origin(RequestContext& context, std::string_view origin) {
  context.add_header("Access-Control-Allow-Origin", origin);
  context.add_header("Vary", "Origin");
}

void write_preflight_answer(const RequestContext& context) {
  platform::write_stdout(head_of(context, HttpStatus::no_content,
                                 "Access-Control-Allow-Methods: POST\nAccess-Control-Allow-Headers: Content-Type, "
                                 "Accept\nAccess-Control-Max-Age: 86400\n",
                                 ""));
}

void answer_preflight() {
  RequestEnded ended = RequestEnded::page(HttpStatus::no_content, std::nullopt, std::string());
  ended.preflight = true;
  throw ended;
}

void end_with_transcript(std::string_view transcript) {
  RequestEnded ended = RequestEnded::page(HttpStatus::ok, std::string("rfc821 mail transaction process"), std::string(transcript));
  ended.transcript = true;
  throw ended;
}

std::string dialogue_in_page(std::string_view transcript) {
  return platform::from_text_mode_input(html_escape(transcript));
}

void write_transcript_answer(const RequestContext& context, std::string_view transcript) {
  if (context.format == AnswerFormat::json) {
    platform::write_stdout(json_head(context, HttpStatus::ok));
    platform::write_stdout("{\"ok\":true,\"transcript\":" + json_string(transcript) + "}");
    return;
  }
  write_page(context, HttpStatus::ok, context.texts.text("debug.title", {}, "rfc821 mail transaction process"),
             "<pre>" + dialogue_in_page(transcript) + "</pre>", PageKind::program);
}

void write_success_answer(const RequestContext& context, std::string_view page,
                          const std::optional<std::string>& redirect) {
  if (context.format == AnswerFormat::json) {
    platform::write_stdout(json_head(context, HttpStatus::ok));
    platform::write_stdout("{\"ok\":true}");
  } else if (redirect) {
    platform::write_stdout(head_of(context, HttpStatus::see_other, "Location: " + *redirect + "\n", html_type(context)));
    const TextValues url = {{"url", html_escape(*redirect)}};
    platform::write_stdout(html_page(context, HttpStatus::see_other, context.texts.text("redirect.title", url),
                                     context.texts.text("redirect.message", url), PageKind::program));
  } else {
    write_page(context, HttpStatus::ok, std::nullopt, page, PageKind::template_page);
  }
}

}  // namespace postlark
