// Fuzzes the pieces of a JSON answer over any bytes, beside the sanitizers: the JSON string
// of a visitor's text, the plain text of a page and the choice by the Accept header. Checked
// with the tests' strict JSON reader: json_string always gives one valid JSON string, with
// no raw control character, that reads back as the input when the input is UTF-8 and
// writes out again the same; plain_text gives no blank at either end nor two in a row, is
// never longer than the page and leaves no tag in a page without entities, and its JSON
// string is valid too; the Accept header counts only where it names application/json and
// its first listed type decides.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/json.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "tests/support/json.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "answer_fuzz: %s\n", what);
  std::abort();
}

// The string that `json` holds; a fault when it is not exactly one valid JSON string.
std::string read_back(const std::string& json, const char* what) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') fault(what);
  for (char c : json)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) fault("a raw control character in a JSON string");
  std::optional<postlark_test::JsonValue> value = postlark_test::parse_json(json);
  if (!value || !value->is_string()) fault(what);
  return value->as_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string json = postlark::json_string(input);
  const std::string decoded = read_back(json, "json_string gave no valid JSON string");
  if (postlark_test::is_utf8(input) && decoded != input) fault("UTF-8 text did not read back as it was");
  // What reads back is UTF-8 with the same escapes, so it comes out the same.
  if (postlark::json_string(decoded) != json) fault("json_string of its own reading differs");

  const std::string text = postlark::plain_text(input);
  if (text.size() > input.size()) fault("plain text longer than the page");
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) fault("plain text begins or ends with a blank");
  if (text.find("  ") != std::string::npos) fault("two blanks in a row in plain text");
  // Without entities nothing turns into '<' or '>': a '<' kept is one with no '>' after it.
  if (input.find('&') == std::string_view::npos) {
    const std::size_t open = text.find('<');
    if (open != std::string::npos && text.find('>', open) != std::string::npos) fault("a tag left in plain text");
  }
  (void)read_back(postlark::json_string(text), "json_string of plain text gave no valid JSON string");

  const bool json_answer = postlark::accepts_json(input);
  if (json_answer && postlark::find_nocase(input, "application/json") == std::string_view::npos)
    fault("JSON chosen where application/json is not named");
  if (!postlark::accepts_json("application/json, " + std::string(input))) fault("JSON listed first not chosen");
  if (postlark::accepts_json("text/html, " + std::string(input))) fault("JSON chosen after text/html");
  return 0;
}
