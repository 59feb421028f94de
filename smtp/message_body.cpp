// The main body: substituted, then carried to the wire by `to_wire_text` with the rest of the
// message text. Form values may bring any line end; none may reach the server alone.
#include "smtp/message_body.h"

#include "cgi/mail_request.h"

namespace postlark {

namespace {

std::string with_crlf(std::string_view text, bool stuff_dots) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    // RFC 5321 4.5.2: the receiver removes the first of the dots at the start of a line.
    if (stuff_dots && line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  return out;
}

}  // namespace

std::string to_wire_text(std::string_view text) { return with_crlf(text, true); }

std::string to_crlf_text(std::string_view text) { return with_crlf(text, false); }

std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

void MailRequest::prepare_message_body() { message_body = substitute_variables(config.message_body); }

}  // namespace postlark
