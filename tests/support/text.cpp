#include "tests/support/text.h"

namespace postlark_test {

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#39;";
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

}  // namespace postlark_test
