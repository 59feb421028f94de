#include "smtp/mime.h"

#include "cgi/text.h"

namespace postlark {

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The header name in front of the encoded subject: "Subject: ".
constexpr std::size_t SUBJECT_PREFIX = 9;

bool is_7bit(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127) return false;
  return true;
}

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2978 mime-charset-chars. Anything else (blanks, quotes, ';', CR, LF) would break the
// Content-Type line or the encoded-words, so such a CHARSET section is not used.
bool is_charset_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (char allowed : std::string_view("!#$%&'+-^_`{}~"))
    if (c == allowed) return true;
  return false;
}

bool is_charset_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_CHARSET_NAME) return false;
  for (char c : name)
    if (!is_charset_char(c)) return false;
  return true;
}

bool is_utf8_label(std::string_view charset) {
  constexpr std::string_view UTF8 = "utf-8";
  if (charset.size() != UTF8.size()) return false;
  for (std::size_t i = 0; i < UTF8.size(); ++i) {
    char c = charset[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != UTF8[i]) return false;
  }
  return true;
}

// Length of the line end at `pos` (2 for CR LF, 1 for a lone CR or LF), 0 when none starts there.
std::size_t line_end_length(std::string_view text, std::size_t pos) {
  if (text[pos] == '\n') return 1;
  if (text[pos] != '\r') return 0;
  return (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
}

// True when some line of `body` would pass 998 characters on the wire, counting the dot that
// dot-stuffing puts before a line that begins with '.'.
bool has_long_line(std::string_view body) {
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= body.size();) {
    const std::size_t end_length = i < body.size() ? line_end_length(body, i) : 1;
    if (end_length == 0) {
      ++i;
      continue;
    }
    std::size_t length = i - line_start;
    if (length > 0 && body[line_start] == '.') ++length;
    if (length > MAX_MESSAGE_LINE) return true;
    i += end_length;
    line_start = i;
  }
  return false;
}

void append_hex(std::string& out, unsigned char c) {
  out += '=';
  out += HEX_DIGITS[c >> 4];
  out += HEX_DIGITS[c & 0x0F];
}

// Appends one input line (without its line end) as quoted-printable, breaking it softly so that
// no encoded line passes 76 characters.
void append_qp_line(std::string& out, std::string_view line) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    // RFC 2045 rule 3: a blank or tab that ends a line would be lost to trailing-space
    // stripping by relays, so it is encoded there; in the middle of a line it stands as it is.
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    std::size_t width = literal ? 1 : 3;
    // Every encoded line but the last of an input line ends with the soft-break '=', which
    // takes one of the 76 places; the last may use them all.
    const std::size_t room = last ? MAX_QP_LINE : MAX_QP_LINE - 1;
    if (column + width > room) {
      out += "=\r\n";
      column = 0;
    }
    // A '.' that opens an encoded line is encoded too, so that dot-stuffing on the wire never
    // makes such a line longer than 76.
    if (literal && c == '.' && column == 0) {
      literal = false;
      width = 3;
    }
    if (literal) out += static_cast<char>(c);
    else append_hex(out, c);
    column += width;
  }
}

std::string quoted_printable(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t end_length = line_end_length(body, i);
    if (end_length == 0) {
      ++i;
      continue;
    }
    append_qp_line(out, body.substr(line_start, i - line_start));
    out += "\r\n";
    i += end_length;
    line_start = i;
  }
  append_qp_line(out, body.substr(line_start));
  return out;
}

void append_base64(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned long group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    out += BASE64_DIGITS[(group >> 18) & 0x3F];
    out += BASE64_DIGITS[(group >> 12) & 0x3F];
    out += n > 1 ? BASE64_DIGITS[(group >> 6) & 0x3F] : '=';
    out += n > 2 ? BASE64_DIGITS[group & 0x3F] : '=';
  }
}

// How many bytes of text fit in one "B" encoded-word of `word_limit` characters.
std::size_t word_capacity(std::size_t word_limit, std::size_t charset_length) {
  const std::size_t overhead = charset_length + 7;  // "=?" charset "?B?" ... "?="
  const std::size_t quads = word_limit > overhead ? (word_limit - overhead) / 4 : 0;
  return quads * 3;
}

}  // namespace

std::string choose_charset(std::string_view body, std::string_view subject, std::string_view explicit_charset) {
  std::size_t first = 0, last = explicit_charset.size();
  while (first < last && is_blank_or_break(explicit_charset[first])) ++first;
  while (last > first && is_blank_or_break(explicit_charset[last - 1])) --last;
  const std::string_view trimmed = explicit_charset.substr(first, last - first);
  if (is_charset_name(trimmed)) return std::string(trimmed);
  if (is_7bit(body) && is_7bit(subject)) return "us-ascii";
  if (is_valid_utf8(body) && is_valid_utf8(subject)) return "utf-8";
  // The code page the administrators' texts were written in on the original platform.
  return "windows-1252";
}

MimeBody encode_body(std::string_view body) {
  if (is_7bit(body) && !has_long_line(body)) return {"7bit", std::string(body)};
  return {"quoted-printable", quoted_printable(body)};
}

std::string encode_subject(std::string_view subject, std::string_view charset) {
  const bool plain_fits = SUBJECT_PREFIX + subject.size() <= MAX_MESSAGE_LINE;
  // A 7-bit subject goes as it is, unless it is too long for one header line, or holds "=?",
  // which a reader would decode as if it were an encoded-word and so show other text.
  if (is_7bit(subject) && plain_fits && subject.find("=?") == std::string_view::npos)
    return std::string(subject);

  const bool whole_characters = is_utf8_label(charset);
  std::string out;
  std::size_t pos = 0;
  bool first_word = true;
  while (pos < subject.size()) {
    // RFC 2047: a line that holds encoded-words is at most 76 characters, so the first word
    // leaves room for "Subject: " and each further one for the blank that folds it.
    const std::size_t limit = first_word ? MAX_QP_LINE - SUBJECT_PREFIX : MAX_ENCODED_WORD;
    std::size_t capacity = word_capacity(limit, charset.size());
    if (capacity == 0) capacity = 3;  // a charset name too long for the limit: still progress
    std::size_t end = pos;
    while (end < subject.size()) {
      std::size_t step = 1;
      if (whole_characters) {
        step = utf8_char_length(subject, end);
        if (step == 0) step = 1;
      }
      if (end + step - pos > capacity) break;
      end += step;
    }
    if (end == pos) end = pos + 1;  // never stall, whatever the capacity
    if (!first_word) out += "\r\n ";
    out += "=?";
    out += charset;
    out += "?B?";
    append_base64(out, subject.substr(pos, end - pos));
    out += "?=";
    pos = end;
    first_word = false;
  }
  return out;
}

std::string mime_headers(std::string_view charset, const MimeBody& body) {
  std::string out = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=";
  out += charset;
  out += "\r\nContent-Transfer-Encoding: ";
  out += body.transfer_encoding;
  out += "\r\n";
  return out;
}

}  // namespace postlark
