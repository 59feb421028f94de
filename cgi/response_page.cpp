#include "cgi/response_page.h"

#include <string>

#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {
FailureMode failure_mode = FailureMode::page;
}

void set_failure_mode(FailureMode mode) { failure_mode = mode; }

void write_page_head(std::optional<std::string_view> title) {
  const char* server = platform::get_env("SERVER_SOFTWARE");
  // IIS passes a non-parsed-header response through as it stands, so it needs the status line.
  if (server && find_nocase(server, "microsoft") != std::string_view::npos)
    platform::write_stdout("HTTP/1.0 200 OK\nContent-type: text/html\n\n\n");
  else
    platform::write_stdout("Content-type: text/html\n\n");
  platform::write_stdout("<HTML>\n");
  if (title) {
    platform::write_stdout("<TITLE>");
    platform::write_stdout(*title);
    platform::write_stdout("</TITLE>");
  }
}

void fail_with_page(std::optional<std::string_view> title, std::string_view message) {
  if (failure_mode == FailureMode::exception)
    throw RequestEnded{title ? std::optional<std::string>(std::string(*title)) : std::nullopt, std::string(message)};
  if (failure_mode == FailureMode::plain_text) {
    std::string text = title ? std::string(*title) : std::string("(page without a title)");
    text += "\n";
    text += message;
    text += "\n";
    platform::write_stdout(text);
    platform::exit_process(2);
  }
  write_page_head(title);
  platform::write_stdout(message);
  platform::exit_process(0);
}

}  // namespace postlark
