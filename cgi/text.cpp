#include "cgi/text.h"

#include <cstring>

namespace postlark {

std::size_t find_nocase(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  if (pattern.size() > text.size()) return std::string_view::npos;
  // Compares in place instead of upper-casing copies: the result is the same, and a search
  // over a large form body does not copy it each time.
  const char first_upper = ascii_upper(pattern[0]);
  const char first_lower = ascii_lower(pattern[0]);
  const std::size_t last_start = text.size() - pattern.size();
  for (std::size_t i = 0; i <= last_start; ++i) {
    char c = text[i];
    if (c != first_upper && c != first_lower) {
      // Skip ahead to the next byte that can start a match.
      const char* base = text.data() + i;
      std::size_t span = last_start - i + 1;
      const void* a = std::memchr(base, first_upper, span);
      const void* b = first_lower == first_upper ? nullptr : std::memchr(base, first_lower, span);
      const char* next = nullptr;
      if (a && b) next = static_cast<const char*>(a < b ? a : b);
      else next = static_cast<const char*>(a ? a : b);
      if (!next) return std::string_view::npos;
      i = static_cast<std::size_t>(next - text.data());
    }
    std::size_t k = 1;
    while (k < pattern.size() && ascii_upper(text[i + k]) == ascii_upper(pattern[k])) ++k;
    if (k == pattern.size()) return i;
  }
  return std::string_view::npos;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool NocaseEqual::operator()(std::string_view a, std::string_view b) const { return equals_nocase(a, b); }

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\r':
      case '\n': out += c; break;
      default:
        // A control byte has no meaning in a page, and an ESC would start a terminal's
        // sequence where the page is shown as text (curl, a log): the replacement character.
        if (b < 0x20 || b == 0x7F) out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
  return out;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

bool is_template_name(std::string_view path) { return ends_with_nocase(path, ".tpl"); }

bool is_forbidden_write_name(std::string_view path) {
  std::size_t end = path.find_last_not_of(". ");
  return end != std::string_view::npos && ends_with_nocase(path.substr(0, end + 1), ".tpl");
}

bool is_plain_address(std::string_view value) {
  // RFC 5321 4.5.3.1.3: a path holds at most 256 octets with its angle brackets.
  constexpr std::size_t MAX_ADDRESS = 254;
  if (value.size() > MAX_ADDRESS) return false;
  std::size_t at = value.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == value.size() ||
      value.find('@', at + 1) != std::string_view::npos)
    return false;
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == ' ' || c == '<' || c == '>' || c == ',' || c == ';') return false;
  }
  return true;
}

bool is_routed_address(std::string_view address) {
  if (address.find_first_of("%!") != std::string_view::npos) return true;
  const std::size_t at = address.rfind('@');
  return at != std::string_view::npos && address.find_first_of("[]", at + 1) != std::string_view::npos;
}

std::string fill_in(std::string_view format, std::string_view value) {
  std::size_t at = format.find("%s");
  if (at == std::string_view::npos) return std::string(format);
  std::string out(format.substr(0, at));
  out += value;
  out += format.substr(at + 2);
  return out;
}

bool path_stays_below(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[n >> 18];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[n >> 18];
    out += ALPHABET[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  return out;
}

std::string file_base_name(std::string_view filename) {
  std::size_t sep = filename.find_last_of("/\\");
  if (sep != std::string_view::npos) filename.remove_prefix(sep + 1);
  std::string out;
  for (char c : filename)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::size_t utf8_char_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (at(pos + 1) < low || at(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_char_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace postlark
