// The submitted form: the request method, the POST body read from standard input and
// decoded once, and lookups of one field's value by its key. All of it is outside input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace postlark {

/// The largest body accepted: a CONTENT_LENGTH above it gets the "form data is too large" page
/// before anything is allocated.
constexpr std::size_t MAX_BODY = 1048576;

/// True for '0' to '9', 'A' to 'F' and 'a' to 'f'.
bool is_hex_digit_char(char c);

/// `text` with '+' made a blank and every "%XX" made the byte XX. A '%' not followed by two
/// hexadecimal digits ends the request with the "Invalid escape sequence" page. When
/// `escaped_amps` is given, it receives the positions in the result of every '&' that an
/// escape ("%26") produced, in order.
std::string decode_form_data(std::string_view text, std::vector<std::size_t>* escaped_amps = nullptr);

class FormInput {
 public:
  /// REQUEST_METHOD as the environment holds it; null when absent.
  const char* method = nullptr;
  /// The decoded form: "name=value" pairs joined by '&', ending with '&', never holding a zero byte.
  std::string body;

  /// Reads the method, the length and the body from the CGI environment and standard input.
  /// Every failure (no method, a method other than `expected_method`, no or a bad length,
  /// a bad escape) ends the request with its page.
  void read_form(const char* expected_method);

  /// Replaces the body by the decoded form of `raw` (the bytes as read, without the final '&').
  void set_raw_body(std::string raw);

  /// The value of the field whose key (name followed by '=') first occurs in the body,
  /// compared without regard to case: the text behind the first '=' of the piece that runs
  /// from the match to the next '&' that separates pairs (a '&' the browser sent as "%26"
  /// belongs to its value). Nothing when the key does not occur.
  std::optional<std::string> get_field_value(std::string_view key) const;

 private:
  std::string body_upper_;                 // the body in capitals, made once for the lookups
  std::vector<std::size_t> escaped_amps_;  // positions of the '&' characters typed in values
  std::vector<std::size_t> equals_;        // positions of every '=' of the body
  // For each key length asked for: the first start of every body text of that length that
  // ends in '=', so that a form with many fields is not searched once per field.
  // It refers into `body_upper_`, so a copy or a move of the form starts it afresh.
  struct LookupIndex {
    std::unordered_map<std::size_t, std::unordered_map<std::string_view, std::size_t>> first_by_length;
    LookupIndex() = default;
    LookupIndex(const LookupIndex&) {}
    LookupIndex& operator=(const LookupIndex&) {
      first_by_length.clear();
      return *this;
    }
  };
  mutable LookupIndex index_;
  std::size_t first_occurrence(const std::string& key_upper) const;
};

}  // namespace postlark
