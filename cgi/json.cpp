/*
 * Turns text into forms a JSON answer can carry. One function walks an HTML fragment once,
 * dropping tags, decoding entities and merging blanks; the other quotes and escapes arbitrary
 * bytes as a JSON string. They share no state and do not call each other. The HTML side does no
 * JSON escaping, so its result still has to go through the quoting side before it stands in an
 * answer.
 */
#include "cgi/json.h"

#include "cgi/text.h"

#include <cstdint>

namespace postlark {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

void append_utf8(std::string& out, std::uint32_t code) {
  // Zero, surrogates and values past U+10FFFF become U+FFFD, so a reference such as "&#0;" or
  // "&#xD800;" cannot put a NUL or invalid UTF-8 into the result.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    out += REPLACEMENT;
  } else if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // U+00E9 (233) gives 0xC3 0xA9: the top bits go into the lead byte, the low six into the
    // continuation byte.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The entity at `at` (which holds '&'): its text and its length, or a length of 0.
std::size_t decode_entity(std::string_view text, std::size_t at, std::string& out) {
  static constexpr std::pair<std::string_view, std::string_view> NAMED[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  for (const auto& [entity, value] : NAMED) {
    if (text.substr(at, entity.size()) == entity) {
      out += value;
      return entity.size();
    }
  }
  if (text.substr(at, 2) != "&#") return 0;
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  std::uint32_t code = 0;
  const std::size_t digits = i;
  // Seven digits reach past U+10FFFF in either base and at most 0xFFFFFFF, so `code` cannot
  // overflow; an eighth digit fails the ';' test below.
  for (; i < text.size() && i - digits < 7; ++i) {
    const char c = text[i];
    int value = c >= '0' && c <= '9' ? c - '0' : !hex ? -1 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (value < 0) break;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
  }
  if (i == digits || i >= text.size() || text[i] != ';') return 0;
  append_utf8(out, code);
  return i + 1 - at;
}

}  // namespace

std::string json_string(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
      ++i;
    } else if (std::size_t n = utf8_char_length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so valid text right behind a bad byte is still kept.
      out += REPLACEMENT;
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string plain_text(std::string_view html) {
  std::string out;
  bool blank = false;  // a blank is due before the next character
  auto put = [&](std::string_view piece) {
    // A due blank is written only between two pieces, which leaves none at either end.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += piece;
  };
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<') {
      // A tag separates words, as the browser's rendering does for the ones a page uses here.
      std::size_t end = html.find('>', i);
      if (end == std::string_view::npos) {
        // A '<' that no '>' follows is kept as text.
        put("<");
        ++i;
        continue;
      }
      blank = true;
      i = end + 1;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      ++i;
    } else if (c == '&') {
      std::string decoded;
      std::size_t n = decode_entity(html, i, decoded);
      if (n == 0) {
        put("&");
        ++i;
      } else if (decoded == " ") {
        blank = true;
        i += n;
      } else {
        // Decoded text is not scanned again: "&amp;lt;" gives "&lt;", not "<".
        put(decoded);
        i += n;
      }
    } else {
      put(std::string_view(&html[i], 1));
      ++i;
    }
  }
  return out;
}

}  // namespace postlark
