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
/// before anything is allocated. A template's MAXUPLOAD raises it for multipart bodies, up
/// to MAX_UPLOAD.
constexpr std::size_t MAX_BODY = 1048576;
constexpr std::size_t MAX_UPLOAD = 25 * 1048576;

/// The bytes of a MAXUPLOAD section: a whole number with an optional K or M (any case;
/// blanks and line breaks around it ignored), at most MAX_UPLOAD. Nothing for any other text.
std::optional<std::size_t> parse_size(std::string_view text);

/// A file of a multipart body: the field it came in, the file name as the browser sent it,
/// and its bytes, which stay in the body as read (nothing is copied, nothing stored on disk).
struct UploadedFile {
  std::string field;
  std::string filename;
  std::string_view bytes;
};

/// The body must have arrived within this many seconds: a client (or a web server) that
/// keeps the pipe open with the body short gets the "did not arrive in time" page.
constexpr int BODY_TIMEOUT_SECONDS = 60;

/// True for '0' to '9', 'A' to 'F' and 'a' to 'f'.
bool is_hex_digit_char(char c);

/// `text` with '+' made a blank and every "%XX" made the byte XX. A '%' not followed by two
/// hexadecimal digits ends the request with the "Invalid escape sequence" page. When
/// `escaped_amps` is given, it receives one flag per byte of the result: true for a '&'
/// that an escape ("%26") produced.
std::string decode_form_data(std::string_view text, std::vector<bool>* escaped_amps = nullptr);

class FormInput {
 public:
  /// REQUEST_METHOD as the environment holds it; null when absent.
  const char* method = nullptr;
  /// The decoded form: "name=value" pairs joined by '&', ending with '&', never holding a zero byte.
  std::string body;

  /// Reads the method, the length and the body from the CGI environment and standard input.
  /// Every failure (no method, a method other than `expected_method`, no or a bad length,
  /// a bad escape, a multipart body that does not parse) ends the request with its page. A
  /// multipart/form-data body (CONTENT_TYPE) may be up to `upload_limit` bytes.
  void read_form(const char* expected_method, std::size_t upload_limit = MAX_BODY);

  /// Replaces the body by the decoded form of `raw` (the bytes as read, without the final '&').
  void set_raw_body(std::string raw);

  /// Takes a multipart/form-data body with that boundary: its fields become the body, as if
  /// they had come URL-encoded, its files `files`. A body that does not parse ends the request
  /// with the "No data" / "The form data could not be read." page.
  void set_multipart_body(std::string raw, std::string_view boundary);

  /// The files of a multipart body, in their order; empty for a URL-encoded one.
  std::vector<UploadedFile> files;

  /// The value of the field whose key (name followed by '=') first occurs in the body,
  /// compared without regard to case: the text behind the first '=' of the piece that runs
  /// from the match to the next '&' that separates pairs (a '&' the browser sent as "%26"
  /// belongs to its value). Nothing when the key does not occur. A key given to
  /// `index_keys` before is found through that index, any other by a search of the body.
  std::optional<std::string> get_field_value(std::string_view key) const;

  /// Finds the first occurrence of every key of `keys` that ends with '=' in one pass over
  /// the body, for the lookups that follow: time linear in the body times the longest key,
  /// memory linear in the keys, whatever the body holds.
  void index_keys(const std::vector<std::string_view>& keys) const;

 private:
  std::string raw_;                // a multipart body as read: the files' bytes stay in it
  std::vector<bool> escaped_amp_;  // per byte of the body: a '&' that "%26" produced
  // Upper-cased key to its first start in the body (npos: it does not occur).
  mutable std::unordered_map<std::string, std::size_t> first_;
  std::size_t first_occurrence(std::string_view key) const;
  void end_at_zero_byte();
};

}  // namespace postlark
