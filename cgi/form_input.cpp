#include "cgi/form_input.h"

#include <algorithm>
#include <cstring>

#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

enum class LengthKind { number, negative, too_large };

// Reads CONTENT_LENGTH the way a decimal number is read (blanks, a sign, digits up to the
// first other byte); digits that would overflow count as too large, never wrap around.
LengthKind parse_content_length(const char* text, std::size_t& length) {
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
  if (n > MAX_BODY) return LengthKind::too_large;
  length = static_cast<std::size_t>(n);
  return LengthKind::number;
}

}  // namespace

bool is_hex_digit_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string decode_form_data(std::string_view text, std::vector<std::size_t>* escaped_amps) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 1 >= text.size() || !is_hex_digit_char(text[i + 1]) || i + 2 >= text.size() ||
          !is_hex_digit_char(text[i + 2]))
        fail_with_page("Postlark error", "Invalid escape sequence");
      char byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      if (byte == '&' && escaped_amps) escaped_amps->push_back(out.size());
      out += byte;
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void FormInput::read_form(const char* expected_method) {
  method = platform::get_env("REQUEST_METHOD");
  if (!method) {
    platform::write_stdout(
        "Error occured while collecting some environment variables.\nChances are you are trying to run this "
        "program from the\ncommand line prompt.  It must be run as part of a cgi call\nfrom the web server.");
    platform::exit_process(0);
  }
  if (std::strcmp(method, expected_method) != 0)
    fail_with_page("Form Submit Error", "You must submit a form with a POST method.");
  const char* length_text = platform::get_env("CONTENT_LENGTH");
  if (!length_text) fail_with_page("No data", "Your browser didn't send any content.  Is it not POST capable?");
  std::size_t length = 0;
  switch (parse_content_length(length_text, length)) {
    case LengthKind::negative:
      fail_with_page("No data", "Your browser did not send any data from the form");
    case LengthKind::too_large:
      fail_with_page("No data", "The form data is too large.");
    case LengthKind::number:
      break;
  }
  set_raw_body(platform::read_stdin_text(length));
}

void FormInput::set_raw_body(std::string raw) {
  raw += '&';
  escaped_amps_.clear();
  body = decode_form_data(raw, &escaped_amps_);
  std::string().swap(raw);  // a large body is held twice at most
  // A zero byte would end the text for every later step; cut there and keep the final '&'
  // so that every lookup still ends at one.
  std::size_t zero = body.find('\0');
  if (zero != std::string::npos) {
    body.resize(zero);
    body += '&';
    while (!escaped_amps_.empty() && escaped_amps_.back() >= zero) escaped_amps_.pop_back();
  }
  body_upper_ = ascii_upper(body);
  equals_.clear();
  index_.first_by_length.clear();
  for (std::size_t i = body.find('='); i != std::string::npos; i = body.find('=', i + 1)) equals_.push_back(i);
}

std::size_t FormInput::first_occurrence(const std::string& key_upper) const {
  const std::size_t length = key_upper.size();
  // Every key ends with '=', so each occurrence ends at one of the body's '=' characters, and
  // the '=' positions in order give the starts in order.
  // Past a budget of work and memory, search plainly: the answer is the same.
  constexpr std::size_t MAX_INDEXED = 1 << 16, INDEX_BUDGET = 1 << 24;
  if (length == 0 || key_upper.back() != '=' || equals_.size() > MAX_INDEXED ||
      equals_.size() > INDEX_BUDGET / length)
    return std::string_view(body_upper_).find(key_upper);
  auto [slot, fresh] = index_.first_by_length.try_emplace(length);
  auto& first = slot->second;
  if (fresh) {
    first.reserve(equals_.size());
    for (std::size_t end : equals_)
      if (end + 1 >= length) first.try_emplace(std::string_view(body_upper_).substr(end + 1 - length, length), end + 1 - length);
  }
  auto hit = first.find(key_upper);
  return hit == first.end() ? std::string::npos : hit->second;
}

std::optional<std::string> FormInput::get_field_value(std::string_view key) const {
  if (body_upper_.size() != body.size()) return std::nullopt;
  std::size_t at = first_occurrence(ascii_upper(key));
  if (at == std::string::npos) return std::nullopt;
  // A '&' typed inside a value arrives as "%26": it is text of the value, not a separator,
  // so that a visitor's "Smith & Co" reaches the mail whole.
  std::size_t end = body.find('&', at);
  while (end != std::string::npos && std::binary_search(escaped_amps_.begin(), escaped_amps_.end(), end))
    end = body.find('&', end + 1);
  if (end == std::string::npos) end = body.size();
  std::string_view piece(body.data() + at, end - at);
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::string();
  return std::string(piece.substr(eq + 1));
}

}  // namespace postlark
