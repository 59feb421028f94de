#include "tests/support/json.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace postlark_test {

namespace {

constexpr int MAX_DEPTH = 500;

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not a valid one:
// decoded first, then refused when overlong, a surrogate or above U+10FFFF.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  std::uint32_t code;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  static constexpr std::uint32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < SHORTEST[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

void put_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    skip_space();
    if (!parse_value(value, 0)) return std::nullopt;
    skip_space();
    if (at_ < text_.size()) return fail("text after the value");
    return value;
  }

  const std::string& error() const { return error_; }

 private:
  std::nullopt_t fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(at_);
    return std::nullopt;
  }

  bool failed(const std::string& what) {
    fail(what);
    return false;
  }

  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return failed("not a value");
    at_ += word.size();
    return true;
  }

  bool parse_value(JsonValue& value, int depth) {
    if (!more()) return failed("a value is missing");
    switch (peek()) {
      case '{': return parse_object(value, depth + 1);
      case '[': return parse_array(value, depth + 1);
      case '"': value.kind = JsonValue::Kind::string; return parse_string(value.string);
      case 't': value.kind = JsonValue::Kind::boolean; value.boolean = true; return literal("true");
      case 'f': value.kind = JsonValue::Kind::boolean; value.boolean = false; return literal("false");
      case 'n': value.kind = JsonValue::Kind::null; return literal("null");
      default: return parse_number(value);
    }
  }

  bool parse_object(JsonValue& value, int depth) {
    if (depth > MAX_DEPTH) return failed("nesting too deep");
    value.kind = JsonValue::Kind::object;
    ++at_;
    skip_space();
    if (more() && peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!more() || peek() != '"') return failed("a member name is missing");
      std::string name;
      if (!parse_string(name)) return false;
      skip_space();
      if (!more() || peek() != ':') return failed("':' is missing");
      ++at_;
      skip_space();
      JsonValue member;
      if (!parse_value(member, depth)) return false;
      value.object.emplace_back(std::move(name), std::move(member));
      skip_space();
      if (more() && peek() == ',') {
        ++at_;
      } else if (more() && peek() == '}') {
        ++at_;
        return true;
      } else {
        return failed("',' or '}' is missing");
      }
    }
  }

  bool parse_array(JsonValue& value, int depth) {
    if (depth > MAX_DEPTH) return failed("nesting too deep");
    value.kind = JsonValue::Kind::array;
    ++at_;
    skip_space();
    if (more() && peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      JsonValue element;
      if (!parse_value(element, depth)) return false;
      value.array.push_back(std::move(element));
      skip_space();
      if (more() && peek() == ',') {
        ++at_;
      } else if (more() && peek() == ']') {
        ++at_;
        return true;
      } else {
        return failed("',' or ']' is missing");
      }
    }
  }

  bool digits() {
    const std::size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  // number = [ "-" ] ( "0" / 1-9 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
  bool parse_number(JsonValue& value) {
    const std::size_t start = at_;
    if (more() && peek() == '-') ++at_;
    if (more() && peek() == '0') {
      ++at_;
    } else if (!more() || peek() < '1' || peek() > '9' || !digits()) {
      return failed("not a value");
    }
    if (more() && peek() == '.') {
      ++at_;
      if (!digits()) return failed("no digit after '.'");
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return failed("no digit in the exponent");
    }
    value.kind = JsonValue::Kind::number;
    const char* first = text_.data() + start;
    const auto [end, problem] = std::from_chars(first, text_.data() + at_, value.number);
    // Out of range is no error of the text (the grammar has no limit): strtod gives the
    // infinity or the zero that from_chars leaves out.
    if (problem == std::errc::result_out_of_range) value.number = std::strtod(std::string(first, end).c_str(), nullptr);
    else if (problem != std::errc() || end != text_.data() + at_) return failed("number not read");
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (text_.size() - at_ < 4) return failed("\\u needs four hex digits");
    code = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const char c = peek();
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return failed("\\u needs four hex digits");
      code = code << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    if (!more()) return failed("the string ends in an escape");
    const char c = peek();
    ++at_;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: --at_; return failed("unknown escape");
    }
    std::uint32_t code;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return failed("a low surrogate without a high one");
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low;
      if (text_.substr(at_, 2) != "\\u") return failed("a high surrogate without a low one");
      at_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return failed("a high surrogate without a low one");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    put_utf8(out, code);
    return true;
  }

  bool parse_string(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (!more()) return failed("the string is not closed");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return failed("a raw control character in a string");
      } else if (std::size_t n = utf8_sequence(text_, at_)) {
        out.append(text_.substr(at_, n));
        at_ += n;
      } else {
        return failed("invalid UTF-8 in a string");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

bool JsonValue::as_bool() const {
  if (!is_bool()) throw std::logic_error("JSON value is not a boolean");
  return boolean;
}

double JsonValue::as_number() const {
  if (!is_number()) throw std::logic_error("JSON value is not a number");
  return number;
}

const std::string& JsonValue::as_string() const {
  if (!is_string()) throw std::logic_error("JSON value is not a string");
  return string;
}

const JsonValue* JsonValue::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [name, value] : object)
    if (name == key) return &value;
  return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text, std::string* error) {
  Parser parser(text);
  std::optional<JsonValue> value = parser.document();
  if (!value && error) *error = parser.error();
  return value;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_sequence(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace postlark_test
