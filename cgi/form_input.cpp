#include "cgi/form_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

std::string decode_form_data(std::string_view text, std::vector<bool>* escaped_amps) {
  std::string out;
  out.reserve(text.size());
  if (escaped_amps) {
    escaped_amps->clear();
    escaped_amps->reserve(text.size());
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool escaped = false;
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (i + 1 >= text.size() || !is_hex_digit_char(text[i + 1]) || i + 2 >= text.size() ||
          !is_hex_digit_char(text[i + 2]))
        fail_with_page(HttpStatus::bad_request, "Postlark error", "Invalid escape sequence");
      c = static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      escaped = c == '&';
      i += 2;
    }
    out += c;
    if (escaped_amps) escaped_amps->push_back(escaped);
  }
  return out;
}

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

void FormInput::read_form(const char* expected_method, std::size_t upload_limit) {
  method = platform::get_env("REQUEST_METHOD");
  if (!method) {
    platform::write_stdout(
        "Error occured while collecting some environment variables.\nChances are you are trying to run this "
        "program from the\ncommand line prompt.  It must be run as part of a cgi call\nfrom the web server.");
    platform::exit_process(0);
  }
  if (std::strcmp(method, expected_method) != 0)
    fail_with_page(HttpStatus::method_not_allowed, "Form Submit Error", "You must submit a form with a POST method.");
  const char* length_text = platform::get_env("CONTENT_LENGTH");
  if (!length_text) fail_with_page(HttpStatus::bad_request, "No data", "Your browser didn't send any content.  Is it not POST capable?");
  // A multipart body may be as large as the template allows; it is read as it came, since
  // its files are binary.
  const char* content_type = platform::get_env("CONTENT_TYPE");
  const std::optional<std::string> boundary = content_type ? multipart_boundary(content_type) : std::nullopt;
  std::size_t length = 0;
  switch (parse_content_length(length_text, length, boundary ? std::max(upload_limit, MAX_BODY) : MAX_BODY)) {
    case LengthKind::negative:
      fail_with_page(HttpStatus::bad_request, "No data", "Your browser did not send any data from the form");
    case LengthKind::too_large:
      fail_with_page(HttpStatus::payload_too_large, "No data", "The form data is too large.");
    case LengthKind::number:
      break;
  }
  std::optional<std::string> raw = boundary ? platform::read_stdin_bytes(length, BODY_TIMEOUT_SECONDS * 1000L)
                                            : platform::read_stdin_text(length, BODY_TIMEOUT_SECONDS * 1000L);
  if (!raw) fail_with_page(HttpStatus::bad_request, "No data", "The form data did not arrive in time.");
  if (boundary) set_multipart_body(std::move(*raw), *boundary);
  else set_raw_body(std::move(*raw));
}

void FormInput::set_multipart_body(std::string raw, std::string_view boundary) {
  raw_ = std::move(raw);
  std::optional<std::vector<MultipartPart>> parts = parse_multipart(raw_, boundary);
  if (!parts) fail_with_page(HttpStatus::bad_request, "No data", "The form data could not be read.");
  // The fields as a URL-encoded body would give them decoded: "name=value&" each, every '&'
  // of a name or value text of it, not a separator.
  body.clear();
  escaped_amp_.clear();
  files.clear();
  auto append = [&](std::string_view text, bool text_amps) {
    body += text;
    escaped_amp_.insert(escaped_amp_.end(), text.size(), false);
    if (text_amps)
      for (std::size_t i = body.size() - text.size(); i < body.size(); ++i) escaped_amp_[i] = body[i] == '&';
  };
  for (const MultipartPart& part : *parts) {
    if (part.filename) {
      files.push_back({part.name, *part.filename, part.value});
      continue;
    }
    append(part.name, true);
    append("=", false);
    append(part.value, true);
    append("&", false);
  }
  if (body.empty()) append("&", false);
  // The rule of a zero byte is that of a URL-encoded body: the form ends there.
  end_at_zero_byte();
}

void FormInput::set_raw_body(std::string raw) {
  raw += '&';
  body = decode_form_data(raw, &escaped_amp_);
  std::string().swap(raw);  // a large body is held twice at most
  end_at_zero_byte();
}

void FormInput::end_at_zero_byte() {
  // A zero byte would end the text for every later step; cut there and keep the final '&'
  // so that every lookup still ends at one.
  std::size_t zero = body.find('\0');
  if (zero != std::string::npos) {
    body.resize(zero);
    body += '&';
    escaped_amp_.resize(zero);
    escaped_amp_.push_back(false);
  }
  first_.clear();
}

void FormInput::index_keys(const std::vector<std::string_view>& keys) const {
  // Every key ends with '=', so each occurrence ends at one of the body's '=' characters.
  // The keys, reversed and upper-cased, make a trie; walking back from each '=' of the body
  // in order finds, for every key, its occurrences in order of their starts (all have the
  // key's length), so the first one found is the first in the body. The walk from one '='
  // is never longer than the longest key, and nothing is held per byte of the body.
  struct Node {
    std::vector<std::pair<char, std::uint32_t>> next;
    std::int64_t key = -1;
  };
  std::vector<Node> trie(1);
  std::vector<std::string> upper_keys;
  std::size_t pending = 0;
  for (std::string_view key : keys) {
    if (key.empty() || key.back() != '=') continue;
    std::string upper = ascii_upper(key);
    if (first_.count(upper)) continue;
    std::uint32_t node = 0;
    for (std::size_t i = upper.size(); i-- > 0;) {
      char c = upper[i];
      auto& next = trie[node].next;
      auto hit = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
      if (hit != next.end()) {
        node = hit->second;
      } else {
        std::uint32_t added = static_cast<std::uint32_t>(trie.size());
        trie[node].next.emplace_back(c, added);
        trie.emplace_back();
        node = added;
      }
    }
    if (trie[node].key >= 0) continue;  // the same key twice
    trie[node].key = static_cast<std::int64_t>(upper_keys.size());
    first_.emplace(upper, std::string::npos);
    upper_keys.push_back(std::move(upper));
    ++pending;
  }
  const char* data = body.data();
  for (std::size_t eq = body.find('='); eq != std::string::npos && pending > 0; eq = body.find('=', eq + 1)) {
    std::uint32_t node = 0;
    for (std::size_t i = eq + 1; i-- > 0;) {
      const char c = ascii_upper(data[i]);
      const auto& next = trie[node].next;
      auto hit = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
      if (hit == next.end()) break;
      node = hit->second;
      if (trie[node].key >= 0) {
        std::size_t& first = first_[upper_keys[static_cast<std::size_t>(trie[node].key)]];
        if (first == std::string::npos) {
          first = i;
          --pending;
        }
      }
    }
  }
}

std::size_t FormInput::first_occurrence(std::string_view key) const {
  if (auto hit = first_.find(ascii_upper(key)); hit != first_.end()) return hit->second;
  return find_nocase(body, key);
}

std::optional<std::string> FormInput::get_field_value(std::string_view key) const {
  std::size_t at = first_occurrence(key);
  if (at == std::string::npos) return std::nullopt;
  // A '&' typed inside a value arrives as "%26": it is text of the value, not a separator,
  // so that a visitor's "Smith & Co" reaches the mail whole.
  std::size_t end = body.find('&', at);
  while (end != std::string::npos && end < escaped_amp_.size() && escaped_amp_[end]) end = body.find('&', end + 1);
  if (end == std::string::npos) end = body.size();
  std::string_view piece(body.data() + at, end - at);
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::string();
  return std::string(piece.substr(eq + 1));
}

}  // namespace postlark
