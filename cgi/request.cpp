#include "cgi/request.h"

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {
[[noreturn]] void fail_loading() {
  fail_with_page("Error loading template file",
                 "Error occured loading the template file.  Please contact your system administrator");
}
}  // namespace

std::optional<std::string> program_directory(std::string_view start_path) {
  std::size_t at = find_nocase(start_path, "postlark.exe");
  std::string dir;
  if (at != std::string_view::npos) {
    dir = std::string(start_path.substr(0, at));
  } else {
    std::size_t sep = start_path.find_last_of("/\\");
    if (sep == std::string_view::npos) return std::nullopt;
    dir = std::string(start_path.substr(0, sep + 1));
  }
  if (dir.size() > MAX_DIRECTORY) return std::nullopt;
  return dir;
}

std::vector<std::string> query_pieces(std::string_view query) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    if (end > start) pieces.emplace_back(query.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool debug_switch(const std::vector<std::string>& pieces) {
  return pieces.size() >= 2 && find_nocase(pieces[1], "debug") != std::string_view::npos;
}

int run_request(const char* start_path) {
  MailRequest request;

  // A failed change of directory is not an error: the request runs where it was started.
  if (auto dir = program_directory(start_path ? start_path : ""); dir && !dir->empty())
    platform::set_current_directory(*dir);

  const char* query = platform::get_env("QUERY_STRING");
  if (!query || std::string_view(query).size() > MAX_QUERY) fail_loading();
  std::vector<std::string> pieces = query_pieces(query);
  if (pieces.empty()) fail_loading();
  request.load_template(pieces[0]);

  request.parse_template();
  // The transcript shows the mail server and every address: only a template that says so
  // lets a visitor's query string ask for it.
  request.apply_debug_switch(debug_switch(pieces));
  request.send_mail();
  return 0;
}

}  // namespace postlark
