#include "net/http_response.h"

#include <optional>

#include "cgi/text.h"

namespace postlark::net {

namespace {

// The digits of a Content-Length or a chunk size are cut off well below what a size_t
// holds: a body that large is refused by its limit anyway.
constexpr std::size_t MAX_SIZE_DIGITS = 12;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One line that ends in LF at or after `pos` (its CR taken off), or nothing when the line
// end has not arrived; `pos` moves behind it.
std::optional<std::string_view> take_line(std::string_view bytes, std::size_t& pos) {
  const std::size_t lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

std::optional<std::size_t> parse_size(std::string_view digits, int base) {
  if (digits.empty() || digits.size() > MAX_SIZE_DIGITS) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return value;
}

HttpRead fail(std::string& error, std::string_view why) {
  error = std::string(why);
  return HttpRead::invalid;
}

// Reads a chunked body starting at `pos` (RFC 9112 7.1): sizes in hexadecimal with optional
// extensions, each chunk's data and its line end, the last chunk of size 0, the trailer lines.
HttpRead read_chunked(std::string_view bytes, std::size_t pos, bool closed, std::size_t max_body, std::string& body,
                      std::string& error) {
  const HttpRead more = closed ? fail(error, "closed in the middle of the body") : HttpRead::incomplete;
  for (;;) {
    const std::size_t line_start = pos;
    std::optional<std::string_view> line = take_line(bytes, pos);
    if (!line) return bytes.size() - line_start > MAX_SIZE_DIGITS + 256 ? fail(error, "chunk size line too long") : more;
    std::optional<std::size_t> size = parse_size(trim_ows(line->substr(0, line->find(';'))), 16);
    if (!size) return fail(error, "chunk size is no number");
    if (*size == 0) break;
    if (*size > max_body - body.size()) return fail(error, "answer too large");
    if (bytes.size() - pos < *size + 2) return more;
    body.append(bytes.substr(pos, *size));
    pos += *size;
    std::optional<std::string_view> end = take_line(bytes, pos);
    if (!end) return more;
    if (!end->empty()) return fail(error, "chunk longer than its size");
  }
  // The trailer section: header lines up to a blank line, which the head's limit bounds too.
  for (;;) {
    const std::size_t line_start = pos;
    std::optional<std::string_view> line = take_line(bytes, pos);
    if (!line) return bytes.size() - line_start > MAX_HTTP_HEAD ? fail(error, "trailer too long") : more;
    if (line->empty()) return HttpRead::complete;
  }
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_nocase(key, name)) return &value;
  return nullptr;
}

HttpRead read_http_response(std::string_view bytes, bool closed, std::size_t max_body, HttpResponse& response,
                            std::string& error) {
  std::size_t pos = 0;
  for (std::size_t interim = 0;; ++interim) {
    if (interim > MAX_HTTP_INTERIM) return fail(error, "too many interim responses");
    response = HttpResponse();
    const std::size_t head_start = pos;
    // The head ends at the first empty line; a head that has not ended within its limit is
    // refused before it grows further.
    std::size_t head_end = std::string_view::npos;
    for (std::size_t scan = pos;;) {
      const std::size_t lf = bytes.find('\n', scan);
      if (lf == std::string_view::npos || lf - head_start > MAX_HTTP_HEAD) break;
      const std::size_t line_length = lf - scan - (lf > scan && bytes[lf - 1] == '\r' ? 1 : 0);
      if (line_length == 0 && scan > head_start) {
        head_end = lf + 1;
        break;
      }
      scan = lf + 1;
    }
    if (head_end == std::string_view::npos) {
      if (bytes.size() - head_start > MAX_HTTP_HEAD) return fail(error, "head too long");
      return closed ? fail(error, bytes.size() == head_start ? "closed without an answer" : "closed in the head")
                    : HttpRead::incomplete;
    }
    std::optional<std::string_view> status_line = take_line(bytes, pos);
    // "HTTP/1.1 200 OK": the version, a blank, three digits, then a blank and a reason or nothing.
    const std::string_view s = *status_line;
    if (s.size() < 12 || s.substr(0, 7) != "HTTP/1." || s[7] < '0' || s[7] > '9' || s[8] != ' ' ||
        (s.size() > 12 && s[12] != ' '))
      return fail(error, "not an HTTP answer");
    std::optional<std::size_t> status = parse_size(s.substr(9, 3), 10);
    if (!status || *status < 100) return fail(error, "not an HTTP answer");
    response.status = static_cast<int>(*status);
    for (;;) {
      std::string_view line = *take_line(bytes, pos);
      if (line.empty()) break;
      if (line.front() == ' ' || line.front() == '\t') return fail(error, "folded header line");
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(error, "header line without a name");
      const std::string_view name = line.substr(0, colon);
      for (char c : name)
        if (!is_token_char(c)) return fail(error, "header line without a name");
      const std::string_view value = trim_ows(line.substr(colon + 1));
      for (char c : value)
        if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return fail(error, "control character in a header");
      response.headers.emplace_back(std::string(name), std::string(value));
    }
    // 100 Continue and the other interim answers come before the final one (RFC 9110 15.2).
    if (response.status < 200) continue;
    break;
  }

  if (response.status == 204 || response.status == 304) return HttpRead::complete;
  std::optional<std::size_t> length;
  bool chunked = false;
  for (const auto& [name, value] : response.headers) {
    if (equals_nocase(name, "Transfer-Encoding")) {
      if (!equals_nocase(value, "chunked") || chunked) return fail(error, "unknown transfer coding");
      chunked = true;
    } else if (equals_nocase(name, "Content-Length")) {
      std::optional<std::size_t> given = parse_size(value, 10);
      if (!given || (length && *length != *given)) return fail(error, "Content-Length is no number");
      length = given;
    }
  }
  // RFC 9112 6.3: a message with both is a sign of request smuggling; refuse it.
  if (chunked && length) return fail(error, "both Content-Length and chunked");
  if (chunked) return read_chunked(bytes, pos, closed, max_body, response.body, error);
  const std::string_view rest = bytes.substr(pos);
  if (length) {
    if (*length > max_body) return fail(error, "answer too large");
    if (rest.size() < *length) return closed ? fail(error, "closed in the middle of the body") : HttpRead::incomplete;
    response.body = std::string(rest.substr(0, *length));
    return HttpRead::complete;
  }
  // Neither: the body is everything up to the close.
  if (rest.size() > max_body) return fail(error, "answer too large");
  if (!closed) return HttpRead::incomplete;
  response.body = std::string(rest);
  return HttpRead::complete;
}

}  // namespace postlark::net
