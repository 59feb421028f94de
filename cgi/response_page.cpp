#include "cgi/response_page.h"

#include <string>

#include "cgi/request_log.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {
FailureMode failure_mode = FailureMode::page;

std::string& extra_headers() {
  static std::string headers;
  return headers;
}

std::function<void()>& failure_hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void add_response_header(std::string_view name, std::string_view value) {
  for (char c : std::string(name) + std::string(value))
    if (static_cast<unsigned char>(c) < 32 || c == 127) return;
  extra_headers() += std::string(name) + ": " + std::string(value) + "\n";
}

void set_failure_hook(std::function<void()> hook) { failure_hook() = std::move(hook); }

void set_failure_mode(FailureMode mode) { failure_mode = mode; }

std::string_view status_text(HttpStatus status) {
  switch (status) {
    case HttpStatus::ok: return "200 OK";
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

std::string response_head(HttpStatus status) {
  const char* server = platform::get_env("SERVER_SOFTWARE");
  // IIS passes a non-parsed-header response through as it stands, so it needs the status line.
  const bool full_head = server && find_nocase(server, "microsoft") != std::string_view::npos;
  std::string head = full_head ? "HTTP/1.0 " : "Status: ";
  head += status_text(status);
  head += '\n';
  if (status == HttpStatus::method_not_allowed) head += "Allow: POST\n";
  head += extra_headers();
  head += full_head ? "Content-type: text/html\n\n\n" : "Content-type: text/html\n\n";
  return head;
}

void write_page_head(HttpStatus status, std::optional<std::string_view> title) {
  platform::write_stdout(response_head(status));
  platform::write_stdout("<!DOCTYPE html>\n<HTML>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  if (title) {
    platform::write_stdout("<TITLE>");
    platform::write_stdout(*title);
    platform::write_stdout("</TITLE>");
  }
}

void fail_with_page(HttpStatus status, std::optional<std::string_view> title, std::string_view message) {
  if (failure_mode == FailureMode::exception)
    throw RequestEnded{status, title ? std::optional<std::string>(std::string(*title)) : std::nullopt,
                       std::string(message)};
  if (failure_mode == FailureMode::plain_text) {
    std::string text = title ? std::string(*title) : std::string("(page without a title)");
    text += "\n";
    text += message;
    text += "\n";
    platform::write_stdout(text);
    platform::exit_process(2);
  }
  if (std::function<void()> hook = std::move(failure_hook())) {
    failure_hook() = nullptr;
    hook();
  }
  write_page_head(status, title);
  platform::write_stdout(message);
  platform::flush_stdout();
  if (request_log::outcome().empty())
    request_log::set_outcome("failed", static_cast<int>(status), title ? *title : std::string_view());
  request_log::finish();
  platform::exit_process(0);
}

}  // namespace postlark
