// JSON from other programs (RFC 8259), read with nlohmann-json, which only this header's
// source file includes: a document is parsed whole within a size limit, never by hand, and
// its top-level members are read by name and type. The text is untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postlark::net {

/// The largest JSON text read; a longer one is refused before it is parsed.
constexpr std::size_t MAX_JSON_TEXT = 64 * 1024;
/// Values nested deeper than this are dropped while parsing: no answer we read needs them.
constexpr int MAX_JSON_DEPTH = 16;

/// A JSON object read from another program's answer.
class JsonObject {
 public:
  /// `text` parsed: nothing when it is longer than MAX_JSON_TEXT, is not valid JSON (UTF-8
  /// included), or its top level is not an object.
  static std::optional<JsonObject> parse(std::string_view text);
  ~JsonObject();
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(JsonObject&&) noexcept;

  /// True when the object has a member `name`, of whatever type.
  bool has_member(std::string_view name) const;
  /// The member `name` when it is a string; nothing when absent or of another type.
  std::optional<std::string> string_member(std::string_view name) const;
  /// The member `name` when it is a finite number; nothing otherwise.
  std::optional<double> number_member(std::string_view name) const;
  /// The member `name` when it is a whole number from 0 to 2^64 - 1 written without a
  /// fraction or exponent; nothing otherwise (a larger one, written so, is no such number).
  std::optional<std::uint64_t> unsigned_member(std::string_view name) const;
  /// The member `name` when it is true or false; nothing otherwise.
  std::optional<bool> bool_member(std::string_view name) const;
  /// The member `name` when it is an array of strings only (an empty one too), its strings in
  /// order; nothing when absent, of another type, or holding anything but strings.
  std::optional<std::vector<std::string>> string_list_member(std::string_view name) const;

 private:
  struct Document;
  explicit JsonObject(std::unique_ptr<Document> document);
  std::unique_ptr<Document> document_;
};

/// `body`, another program's whole answer, parsed as a JSON object: nothing, with a short
/// reason in `error`, when it is longer than `max_body` ("answer too large") or is not a JSON
/// object ("answer is not a JSON object").
std::optional<JsonObject> read_json_answer(std::string_view body, std::size_t max_body, std::string& error);

}  // namespace postlark::net
