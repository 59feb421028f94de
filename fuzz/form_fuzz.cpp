// Fuzzes the URL-encoded POST body: the text-mode read of standard input, the split into
// fields and the lookup of declared names. The input is the raw body as a browser would send
// it. Checked beside the sanitizers against a plain reading of the rules, written as simply
// as possible: split on '&', empty pieces passed over, each piece on its first '=', '+' and
// the escapes of name and value each on their own; a bad escape refuses the body, then a
// zero byte; a name matches whole in any case, else the first field whose name ends with it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/form_input.h"
#include "cgi/response_page.h"
#include "platform/platform.h"

namespace {

using postlark::FormInput;
using postlark::RequestEnded;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "form_fuzz: %s\n", what);
  std::abort();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Nothing for a bad escape.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

enum class Outcome { fields, bad_escape, zero_byte };

Outcome expected_fields(std::string_view raw, std::vector<std::pair<std::string, std::string>>& fields) {
  bool zero = false;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::optional<std::string> name = decode(piece.substr(0, eq));
      std::optional<std::string> value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
      if (!name || !value) return Outcome::bad_escape;
      zero = zero || name->find('\0') != std::string::npos || value->find('\0') != std::string::npos;
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return zero ? Outcome::zero_byte : Outcome::fields;
}

bool ends_with_nocase(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && upper(text.substr(text.size() - tail.size())) == upper(tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Standard input is a text stream: CR LF arrives as LF, a byte 26 ends it.
  const std::string raw =
      postlark::platform::from_text_mode_input(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::pair<std::string, std::string>> expected;
  const Outcome outcome = expected_fields(raw, expected);

  FormInput form;
  try {
    form.set_raw_body(raw);
  } catch (const RequestEnded& ended) {
    if (outcome == Outcome::fields) fault("a readable body was refused");
    const bool escape_page = ended.title && *ended.title == "Postlark error" && ended.message == "Invalid escape sequence";
    const bool zero_page = ended.title && *ended.title == "No data" && ended.message == "The form data could not be read.";
    if (outcome == Outcome::bad_escape && !escape_page) fault("a bad escape gave another page");
    if (outcome == Outcome::zero_byte && !zero_page) fault("a zero byte gave another page");
    return 0;
  }
  if (outcome != Outcome::fields) fault("a body that must be refused was taken");
  std::vector<postlark::FormField> fields = form.fields();
  if (fields.size() != expected.size()) fault("the number of fields differs from the rules");
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name != expected[i].first || fields[i].value != expected[i].second)
      fault("a field differs from the rules");

  // Names: those of the form, their ends and beginnings, names that templates use.
  std::vector<std::string> names = {"name", "email", "recipient", "", "a", "message"};
  for (const auto& [name, value] : expected) {
    if (names.size() >= 48) break;
    names.push_back(name);
    if (name.size() > 1) names.push_back(name.substr(1));
    if (name.size() > 1) names.push_back(name.substr(0, name.size() - 1));
    if (!value.empty()) names.push_back(value.substr(0, 8));
  }
  std::vector<std::string_view> views(names.begin(), names.end());
  const std::vector<postlark::FieldMatch> matches = form.match(views);
  if (matches.size() != names.size()) fault("not one match per name");
  for (std::size_t n = 0; n < names.size(); ++n) {
    std::vector<std::string> values;
    std::optional<std::string> matched;
    bool suffix = false;
    for (const auto& [name, value] : expected)
      if (upper(name) == upper(names[n])) values.push_back(value), matched = name;
    if (!matched) {
      for (const auto& [name, value] : expected) {
        if (!matched && ends_with_nocase(name, names[n])) matched = name, suffix = true;
        if (matched && upper(name) == upper(*matched)) values.push_back(value);
      }
    }
    const postlark::FieldMatch& m = matches[n];
    if (m.found != matched.has_value() || m.suffix != suffix) fault("a lookup found other fields than the rules");
    if (m.values.size() != values.size()) fault("a lookup gave another number of values");
    for (std::size_t i = 0; i < values.size(); ++i)
      if (m.values[i] != values[i]) fault("a lookup gave another value");
    if (matched && upper(std::string(m.name)) != upper(*matched)) fault("a lookup names another field");
  }
  return 0;
}
