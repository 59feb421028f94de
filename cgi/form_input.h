// The submitted form: the request method, the POST body read from standard input and split
// once into its fields, name and value decoded each on its own, and the lookups of declared
// names among them. All of it is outside input.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/time_limits.h"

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

/// One text field of the form as the browser sent it. Views into the form that gave them,
/// valid as long as that FormInput (moving it keeps them valid).
struct FormField {
  std::string_view name;
  std::string_view value;
};

/// What the lookup of one declared name found: every value of the fields with exactly that
/// name (letters in any case), in the form's order; or, when no field has it, every value of
/// the first field whose name ends with it, and of the later ones of that same name
/// (`suffix` set). `name` is the matching fields' name as sent; no field: `found` false.
struct FieldMatch {
  bool found = false;
  bool suffix = false;
  std::string_view name;
  std::vector<std::string_view> values;
};

/// True for '0' to '9', 'A' to 'F' and 'a' to 'f'.
bool is_hex_digit_char(char c);

/// `text` with '+' made a blank and every "%XX" made the byte XX. A '%' not followed by two
/// hexadecimal digits ends the request with the "Invalid escape sequence" page.
std::string decode_form_data(std::string_view text);

class FormInput {
 public:
  FormInput();

  /// REQUEST_METHOD as the environment holds it; null when absent.
  const char* method = nullptr;

  /// Reads the method, the length and the body from the CGI environment and standard input
  /// (or, when `given_body` is set, takes that as the bytes standard input delivered: the
  /// administrator's tool). Every failure (no method, a method other than `expected_method`,
  /// no or a bad length, a bad escape, a zero byte in a name or value, a multipart body that
  /// does not parse) ends the request with its page. A multipart/form-data body
  /// (CONTENT_TYPE) may be up to `upload_limit` bytes; the body must arrive within `body_ms`.
  /// Memory follows the bytes that came, not the length announced: a client that announces
  /// 25 MiB and sends nothing holds 1 MiB of buffer while the request waits.
  void read_form(const char* expected_method, std::size_t upload_limit = MAX_BODY,
                 const std::string* given_body = nullptr, long body_ms = BODY_TIMEOUT_SECONDS * 1000L);

  /// Takes a URL-encoded body (the bytes as read, after the text-mode conversion): split on
  /// '&', each piece on its first '=' (none: the whole piece is the name, the value empty),
  /// empty pieces passed over, then name and value each decoded on their own ('+' a blank,
  /// "%XX" the byte XX), so that "%26" and "%3D" never separate anything. A bad escape ends
  /// the request with "Invalid escape sequence", a zero byte with "The form data could not
  /// be read.".
  void set_raw_body(std::string raw);

  /// Takes a multipart/form-data body with that boundary: its parts without a file name
  /// become the fields, in order, its file parts `files`. A body that does not parse, or a
  /// zero byte in a field's name or value, ends the request with the "No data" / "The form
  /// data could not be read." page; a file's bytes may be anything.
  void set_multipart_body(std::string raw, std::string_view boundary);

  /// The files of a multipart body, in their order; empty for a URL-encoded one.
  std::vector<UploadedFile> files;

  /// Every text field, in the order the browser sent them.
  std::vector<FormField> fields() const;

  /// The field at `pos` (0 for the first) into `field`, `pos` moved to the next one; false
  /// when there is none. Walks the fields without a list of them.
  bool next_field(std::size_t& pos, FormField& field) const;

  /// The bytes the fields take, names and values, decoded.
  std::size_t size() const { return text_->size(); }

  /// The lookup of each of `names`, in one pass over the fields (and a second only when a
  /// name has no field of its own, for the fields whose names end with it): time linear in
  /// the form, memory linear in the names and the values found. Names compare whole, ASCII
  /// letters without regard to case; values are never searched.
  std::vector<FieldMatch> match(const std::vector<std::string_view>& names) const;

 private:
  // The fields as "name\0value\0" each, in order: a zero byte never stands in a name or a
  // value, so it can separate them. Held apart so that views into it survive a move.
  std::unique_ptr<std::string> text_;
  // A multipart body as read: the files' bytes stay in it.
  std::unique_ptr<std::string> raw_;
};

}  // namespace postlark
