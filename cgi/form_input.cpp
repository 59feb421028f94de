#include "cgi/form_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "cgi/multipart.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {

enum class LengthKind { number, negative, too_large };

// Reads CONTENT_LENGTH the way a decimal number is read (blanks, a sign, digits up to the
// first other byte); digits that would overflow count as too large, never wrap around.
LengthKind parse_content_length(const char* text, std::size_t& length, std::size_t limit) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned long long n = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > 0x7fffffffULL) overflow = true, n = 0x80000000ULL;
  }
  if (overflow) return LengthKind::too_large;
  if (negative && n > 0) return LengthKind::negative;
  if (n > limit) return LengthKind::too_large;
  length = static_cast<std::size_t>(n);
  return LengthKind::number;
}

}  // namespace

bool is_hex_digit_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

namespace {

[[noreturn]] void fail_bad_escape() {
  fail_with_text(HttpStatus::bad_request, "escape");
}

[[noreturn]] void fail_unreadable() {
  fail_with_text(HttpStatus::bad_request, "unreadable");
}

// True when one of the eight bytes of `v` is `c` (the classic test for a zero byte, on v ^ c...c).
inline std::uint64_t has_byte(std::uint64_t v, unsigned char c) {
  const std::uint64_t x = v ^ (0x0101010101010101ULL * c);
  return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// Decodes [p, end) behind `w` ('+' a blank, "%XX" the byte XX), which may be `p` itself: it
// never writes past what it has read. Notes a zero byte in `zero`.
char* decode_into(const char* p, const char* end, char* w, bool& zero) {
  while (p < end) {
    // Runs of plain bytes are most of a body: found eight bytes at a time and moved whole.
    const char* run = p;
    while (end - run >= 8) {
      std::uint64_t v;
      std::memcpy(&v, run, 8);
      if (has_byte(v, 0) | has_byte(v, '+') | has_byte(v, '%')) break;
      run += 8;
    }
    while (run < end && *run != '+' && *run != '%' && *run != '\0') ++run;
    if (run > p) {
      if (w != p) std::memmove(w, p, static_cast<std::size_t>(run - p));
      w += run - p;
      p = run;
      if (p == end) break;
    }
    char c = *p;
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (end - p < 3 || !is_hex_digit_char(p[1]) || !is_hex_digit_char(p[2])) fail_bad_escape();
      c = static_cast<char>(hex_digit_value(p[1]) * 16 + hex_digit_value(p[2]));
      p += 2;
    }
    zero |= c == '\0';
    *w++ = c;
    ++p;
  }
  return w;
}

// The next field of a form text ("name\0value\0" each) at `pos`; false at its end.
bool next_in(std::string_view text, std::size_t& pos, FormField& field) {
  if (pos >= text.size()) return false;
  const std::size_t name_end = text.find('\0', pos);
  const std::size_t value_end = text.find('\0', name_end + 1);
  field.name = text.substr(pos, name_end - pos);
  field.value = text.substr(name_end + 1, value_end - name_end - 1);
  pos = value_end + 1;
  return true;
}

}  // namespace

std::string decode_form_data(std::string_view text) {
  std::string out(text.size(), '\0');
  bool zero = false;
  out.resize(static_cast<std::size_t>(decode_into(text.data(), text.data() + text.size(), out.data(), zero) - out.data()));
  return out;
}

FormInput::FormInput() : text_(std::make_unique<std::string>()), raw_(std::make_unique<std::string>()) {}

std::optional<std::size_t> parse_size(std::string_view text) {
  text = trim_blanks(text);
  std::size_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1048576;
  if (unit != 1) text.remove_suffix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n > MAX_UPLOAD / unit) return std::nullopt;
  return n * unit;
}

void FormInput::read_form(const char* expected_method, std::size_t upload_limit, const std::string* given_body,
                          long body_ms) {
  method = platform::get_env("REQUEST_METHOD");
  if (!method) {
    // A person at a command prompt, not a web server: a plain text, no page around it.
    RequestEnded ended = RequestEnded::page(
        HttpStatus::ok, std::nullopt,
        "Error occured while collecting some environment variables.\nChances are you are trying to run this program "
        "from the\ncommand line prompt.  It must be run as part of a cgi call\nfrom the web server.");
    ended.prompt = true;
    throw ended;
  }
  if (std::strcmp(method, expected_method) != 0)
    fail_with_text(HttpStatus::method_not_allowed, "method");
  const char* length_text = platform::get_env("CONTENT_LENGTH");
  if (!length_text) fail_with_text(HttpStatus::bad_request, "no_length");
  // A multipart body may be as large as the template allows; it is read as it came, since
  // its files are binary.
  const char* content_type = platform::get_env("CONTENT_TYPE");
  const std::optional<std::string> boundary = content_type ? multipart_boundary(content_type) : std::nullopt;
  std::size_t length = 0;
  switch (parse_content_length(length_text, length, boundary ? std::max(upload_limit, MAX_BODY) : MAX_BODY)) {
    case LengthKind::negative:
      fail_with_text(HttpStatus::bad_request, "negative_length");
    case LengthKind::too_large:
      fail_with_text(HttpStatus::payload_too_large, "too_large");
    case LengthKind::number:
      break;
  }
  std::optional<std::string> raw;
  if (given_body) {
    raw = given_body->substr(0, length);
    if (!boundary) platform::text_mode_input_in_place(*raw);
  } else {
    raw = boundary ? platform::read_stdin_bytes(length, body_ms) : platform::read_stdin_text(length, body_ms);
  }
  if (!raw) fail_with_text(HttpStatus::bad_request, "slow_body");
  if (boundary) set_multipart_body(std::move(*raw), *boundary);
  else set_raw_body(std::move(*raw));
}

void FormInput::set_multipart_body(std::string raw, std::string_view boundary) {
  *raw_ = std::move(raw);
  std::optional<std::vector<MultipartPart>> parts = parse_multipart(*raw_, boundary);
  if (!parts) fail_unreadable();
  std::string& text = *text_;
  text.clear();
  files.clear();
  for (const MultipartPart& part : *parts) {
    if (part.filename) {
      files.push_back({part.name, *part.filename, part.value});
      continue;
    }
    // A zero byte in a text would end it for every later step: such a form is refused whole,
    // as a URL-encoded one is.
    if (part.name.find('\0') != std::string::npos || part.value.find('\0') != std::string_view::npos)
      fail_unreadable();
    text.append(part.name).append(1, '\0').append(part.value).append(1, '\0');
  }
}

void FormInput::set_raw_body(std::string raw) {
  // Each piece "name=value&" becomes "name\0value\0", never longer, so the body is split in
  // place: the form then takes no more memory than its body. Only a piece without '=' ("a&")
  // grows by a byte, and a last piece without its '&' needs one more: then the fields go
  // into a buffer of their own.
  const char* const data = raw.data();
  bool grows = false;
  for (std::size_t at = 0; at < raw.size() && !grows;) {
    const void* amp = std::memchr(data + at, '&', raw.size() - at);
    const std::size_t end = amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - data) : raw.size();
    grows = end > at && !std::memchr(data + at, '=', end - at);
    at = end + 1;
  }
  std::string& text = *text_;
  if (grows) {
    const std::size_t pieces = 1 + static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&'));
    text.assign(raw.size() + pieces, '\0');
  } else {
    text.swap(raw);
    text.push_back('\0');  // the spare byte for a last piece without '&'
  }
  const std::string_view in = grows ? std::string_view(raw) : std::string_view(text.data(), text.size() - 1);
  char* w = text.data();
  bool zero = false;
  std::size_t at = 0;
  while (at < in.size()) {
    const void* amp = std::memchr(in.data() + at, '&', in.size() - at);
    const std::size_t end = amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - in.data()) : in.size();
    if (end > at) {
      const void* eq = std::memchr(in.data() + at, '=', end - at);
      const std::size_t name_end = eq ? static_cast<std::size_t>(static_cast<const char*>(eq) - in.data()) : end;
      w = decode_into(in.data() + at, in.data() + name_end, w, zero);
      *w++ = '\0';
      if (eq) w = decode_into(in.data() + name_end + 1, in.data() + end, w, zero);
      *w++ = '\0';
    }
    at = end + 1;
  }
  text.resize(static_cast<std::size_t>(w - text.data()));
  std::string().swap(raw);
  files.clear();
  // The escapes are all checked first: a bad one anywhere gets its own page.
  if (zero) fail_unreadable();
}

bool FormInput::next_field(std::size_t& pos, FormField& field) const { return next_in(*text_, pos, field); }

std::vector<FormField> FormInput::fields() const {
  std::vector<FormField> out;
  FormField field;
  for (std::size_t pos = 0; next_in(*text_, pos, field);) out.push_back(field);
  return out;
}

std::vector<FieldMatch> FormInput::match(const std::vector<std::string_view>& names) const {
  std::vector<FieldMatch> matches(names.size());
  const std::string_view text(*text_);
  FormField field;
  // A declared name longer than every field's can match none of them.
  std::size_t longest_field = 0;
  for (std::size_t pos = 0; next_in(text, pos, field);) longest_field = std::max(longest_field, field.name.size());
  std::unordered_map<std::string_view, std::vector<std::size_t>, NocaseHash, NocaseEqual> by_name;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() > longest_field) continue;
    by_name[names[i]].push_back(i);
    longest = std::max(longest, names[i].size());
  }
  if (by_name.empty()) return matches;
  for (std::size_t pos = 0; next_in(text, pos, field);) {
    if (field.name.size() > longest) continue;
    auto hit = by_name.find(field.name);
    if (hit == by_name.end()) continue;
    for (std::size_t i : hit->second) {
      matches[i].found = true;
      matches[i].name = field.name;
      matches[i].values.push_back(field.value);
    }
  }

  // Older forms rely on a declared name also matching the end of a longer field name. The
  // names still unmatched, reversed and upper-cased, make a trie; each field's name is walked
  // back from its end through it, never further than the longest of those names.
  struct Node {
    std::vector<std::pair<char, std::uint32_t>> next;
    std::vector<std::size_t> names;
  };
  std::vector<Node> trie(1);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only a field name longer than the declared one can end with it.
    if (matches[i].found || names[i].size() >= longest_field) continue;
    std::uint32_t node = 0;
    for (std::size_t k = names[i].size(); k-- > 0;) {
      const char c = ascii_upper(names[i][k]);
      auto& next = trie[node].next;
      auto step = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
      if (step != next.end()) {
        node = step->second;
      } else {
        const std::uint32_t added = static_cast<std::uint32_t>(trie.size());
        trie[node].next.emplace_back(c, added);
        trie.emplace_back();
        node = added;
      }
    }
    trie[node].names.push_back(i);
    depth = std::max(depth, names[i].size());
  }
  if (trie.size() == 1 && trie[0].names.empty()) return matches;
  auto take = [&](const Node& node, const FormField& f) {
    for (std::size_t i : node.names) {
      FieldMatch& m = matches[i];
      if (!m.found) {
        m.found = m.suffix = true;
        m.name = f.name;
      } else if (!equals_nocase(m.name, f.name)) {
        continue;
      }
      m.values.push_back(f.value);
    }
  };
  for (std::size_t pos = 0; next_in(text, pos, field);) {
    std::uint32_t node = 0;
    take(trie[0], field);
    for (std::size_t k = field.name.size(), walked = 0; k-- > 0 && walked < depth; ++walked) {
      const char c = ascii_upper(field.name[k]);
      const auto& next = trie[node].next;
      auto step = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
      if (step == next.end()) break;
      node = step->second;
      take(trie[node], field);
    }
  }
  return matches;
}

}  // namespace postlark
