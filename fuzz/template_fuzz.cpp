// Fuzzes a whole request on a fuzzed template and a fuzzed form, through the request's own
// order (run_request, as --render runs it): the template's head, the form, sections,
// declarations, validation, the defences and the error page, substitution, the mail
// transaction with its message texts, the data file record and the final page. Nothing is
// sent or written but the template itself, in a scratch folder. Input: the template file's
// bytes, then a zero byte, then the raw POST body ("debug" in the body asks for the debug
// page). A template file alone (no zero byte) is a request with an empty form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/request.h"
#include "cgi/form_input.h"
#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"
#include "smtp/mime.h"
#include "smtp/smtp_connection.h"

namespace {

using namespace postlark;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "template_fuzz: %s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 2000)),
               detail.data());
  std::abort();
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The addresses of a RECIPIENTS section, compared without regard to case.
bool listed(const std::optional<std::string>& section, std::string_view address) {
  if (!section) return false;
  std::string_view text(*section);
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(",; \t\r\n", pos)) != std::string_view::npos) {
    std::size_t end = std::min(text.find_first_of(",; \t\r\n", pos), text.size());
    if (equals_nocase(text.substr(pos, end - pos), address)) return true;
    pos = end;
  }
  return false;
}

// What went "on the wire" in the dry run, checked where the template's own texts cannot
// make it fail (a SENDER that is one short line): every RCPT TO of the main message names a
// listed address, and every message text is sound data with no line past RFC 5322's limit.
void check_dialogue(std::string_view sender, const std::optional<std::string>& recipients, const std::string& wire) {
  if (has_line_break(sender) || sender.size() > 200) return;
  std::size_t pos = 0;
  bool main_message = true;
  while (pos < wire.size()) {
    std::size_t end = wire.find("\r\n", pos);
    if (end == std::string::npos) fault("a command without CR LF", wire.substr(pos));
    std::string_view line(wire.data() + pos, end - pos);
    pos = end + 2;
    if (main_message && line.substr(0, 9) == "RCPT TO:<") {
      std::string_view address = line.substr(9, line.size() - 10);
      if (!listed(recipients, address)) fault("the main message went to an address that is not listed", line);
    }
    if (line != "DATA") continue;
    // The text ends at the first lone '.' line: the end-of-data command behind it.
    std::size_t stop = wire.find("\r\n.\r\n", pos);
    if (stop == std::string::npos) fault("a message text without its end of data", wire.substr(pos));
    std::string_view text(wire.data() + pos, stop + 2 - pos);
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) fault("a lone LF in a message text", text);
      if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) fault("a lone CR in a message text", text);
      if (text[i] == '\n') {
        if (i - 1 - line_start > MAX_MESSAGE_LINE)
          fault("a message line over 998 characters", text.substr(line_start, 200));
        line_start = i + 1;
      }
    }
    pos = stop + 2;  // the ".\r\n" that follows is the end-of-data command's own line
    main_message = false;
  }
}

}  // namespace

std::string scratch;  // the folder the request runs in: the program's, as far as it knows

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Values that templates bring in by reference, as a web server sets them.
  setenv("REMOTE_ADDR", "192.0.2.7", 1);
  setenv("HTTP_USER_AGENT", "Mozilla/5.0 <b>\"x\"</b> $name$", 1);
  setenv("REQUEST_METHOD", "POST", 1);
  char folder[] = "/tmp/postlark-template-fuzz-XXXXXX";
  if (!mkdtemp(folder)) fault("no scratch folder");
  scratch = folder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t zero = input.find('\0');
  std::string_view template_bytes = input.substr(0, zero);
  const std::string body(zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1));
  {
    std::FILE* file = std::fopen((scratch + "/t.tpl").c_str(), "wb");
    if (!file) fault("cannot write the template");
    std::fwrite(template_bytes.data(), 1, template_bytes.size(), file);
    std::fclose(file);
  }
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  setenv("QUERY_STRING", body.find("debug") != std::string::npos ? "t.tpl&debug" : "t.tpl", 1);
  RenderLog log;
  HttpStatus answered = HttpStatus::ok;
  run_request((scratch + "/postlark").c_str(), RequestIo{&body, &log, &answered});
  const std::string page = platform::take_stdout();
  if (page.rfind("Status: ", 0) != 0) fault("an answer without its status line", page);
  // The template as the request read it: a text stream that ends at its first zero byte.
  const std::string text = platform::from_text_mode_input(template_bytes);
  const std::optional<std::string_view> sender = find_section(text, "<SENDER>", "</SENDER>");
  const std::optional<std::string_view> recipients = find_section(text, "<RECIPIENTS>", "</RECIPIENTS>");
  if (sender)
    check_dialogue(*sender, recipients ? std::optional<std::string>(std::string(*recipients)) : std::nullopt, log.smtp);
  return 0;
}
