// A strict JSON reader (RFC 8259) for the expectations of the tests: a JSON answer is read
// here, independently of the program's own code, and whatever is not valid JSON is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postlark_test {

/// One JSON value. Numbers are doubles, strings are UTF-8, an object keeps its members in
/// the order of the text (a repeated name is kept twice; `get` finds the first).
struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> object;

  bool is_null() const { return kind == Kind::null; }
  bool is_bool() const { return kind == Kind::boolean; }
  bool is_number() const { return kind == Kind::number; }
  bool is_string() const { return kind == Kind::string; }
  bool is_array() const { return kind == Kind::array; }
  bool is_object() const { return kind == Kind::object; }

  /// The value as that kind; std::logic_error when it is another.
  bool as_bool() const;
  double as_number() const;
  const std::string& as_string() const;

  /// The member `key` of an object, or nullptr (none, or not an object).
  const JsonValue* get(std::string_view key) const;
};

/// The value of the JSON text `text` (surrounding white space allowed, nothing else), or
/// nothing when it is not valid JSON: then `error`, when given, says what and where. Strings
/// must be valid UTF-8 without raw control characters, escapes only those of RFC 8259, a
/// \u surrogate only as a pair. Nesting deeper than 500 is refused as well.
std::optional<JsonValue> parse_json(std::string_view text, std::string* error = nullptr);

/// True when `text` is valid UTF-8 (RFC 3629: shortest forms, no surrogates, nothing above
/// U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace postlark_test
