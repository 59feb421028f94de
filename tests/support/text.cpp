#include "tests/support/text.h"

#include <gtest/gtest.h>

namespace postlark_test {

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#39;";
    else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
      out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

std::string normalised(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string fill_in(const std::string& format, const std::string& value) {
  std::string out = format;
  std::size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

const std::vector<std::pair<std::string, std::string>>& reference_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Dear $name$, thank you.", "Dear Ann, thank you."},
      {"$name$ wrote", " Ann wrote"},
      {" $name$ wrote", " Ann wrote"},
      {"Hello $NAME$", "Hello Ann"},
      {"Date: $SystemDate$.", "Date: ."},
      {"Method: $request_method$", "Method: POST"},
      {"Mode: $mode$", "Mode: slow"},
      {"Phone: [$phone$]", "Phone: []"},
      {"Note: [$note$]", "Note: []"},
      {"Price $5, tax included", "Price "},
      {"a$$city", "aOslo"},
      {"$name$$city$", " Anncity"},
      {"$name$ $city$", " Ann Oslo"},
      {"total$", "total"},
      {"$", " "},
      {"", ""},
  };
  return table;
}

bool whole_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string url_encode(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The lines of a text whose every line end must be CR LF; a lone CR or LF fails the test.
std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines.push_back(line);
      line.clear();
      ++i;
    } else {
      EXPECT_NE(text[i], '\r') << "lone CR at " << i;
      EXPECT_NE(text[i], '\n') << "lone LF at " << i;
      line += text[i];
    }
  }
  lines.push_back(line);
  return lines;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  EXPECT_EQ(text.size() % 4, 0u);
  for (std::size_t i = 0; i + 3 < text.size(); i += 4) {
    unsigned long group = 0;
    int pads = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      if (c == '=') {
        ++pads;
        EXPECT_GE(k, 2u) << "padding too early at " << i + k;
        EXPECT_EQ(i + 4, text.size()) << "padding before the end at " << i + k;
      } else {
        v = base64_value(c);
        EXPECT_GE(v, 0) << "not base64: " << c;
        EXPECT_EQ(pads, 0) << "a digit after padding at " << i + k;
      }
      group = (group << 6) | static_cast<unsigned long>(v < 0 ? 0 : v);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& unusable_helo_names() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"empty", ""},
      {"blanks and line breaks only", " \r\n\t"},
      {"an underscore", "web_1.example.org"},
      {"a blank inside", "web 1.example.org"},
      {"a label that begins with '-'", "-web.example.org"},
      {"a label that ends with '-'", "web-.example.org"},
      {"two dots in a row", "web..example.org"},
      {"a dot first", ".example.org"},
      {"a dot last", "web.example.org."},
      {"a label of 64 characters", std::string(64, 'a') + ".example.org"},
      {"254 characters", std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                             std::string(62, 'd') + ".ef"},
      {"an address literal", "[192.0.2.1]"},
      {"an IPv4 address without brackets", "192.0.2.1"},
      {"a letter outside ASCII", "b\xC3\xBC" "cher.example.org"},
      {"two names on two lines", "web.example.org\nmail.example.org"},
      {"a command behind a line break", "web.example.org\r\nMAIL FROM:<x@example.org>"},
  };
  return table;
}

std::string scrambled_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  unsigned long state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>((state >> 16) & 0xFF);
  }
  return bytes;
}

}  // namespace postlark_test
