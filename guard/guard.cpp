/*
 * Works on views of submitted or template text and keeps no state between calls; link counting
 * walks the text once and looks back to avoid counting one link twice.
 */
#include "guard/guard.h"

#include <algorithm>

#include "cgi/text.h"

namespace postlark::guard {

bool honeypot_tripped(const FieldSpec* fields) {
  for (const FieldSpec* f = fields; f; f = f->next)
    if (f->role == FieldRole::honeypot && (!f->value || std::any_of(f->values.begin(), f->values.end(),
                                                      [](std::string_view v) { return !v.empty(); })))
      return true;
  return false;
}

namespace {

bool starts_nocase(std::string_view text, std::size_t at, std::string_view word) {
  return equals_nocase(text.substr(at, word.size()), word);
}

bool behind(std::string_view text, std::size_t at, std::string_view word) {
  // The size test comes first because `at - word.size()` would wrap around near the start of the
  // text.
  return at >= word.size() && starts_nocase(text, at - word.size(), word);
}

}  // namespace

std::size_t count_links(std::string_view text) {
  std::size_t links = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == 'h' || c == 'H') {
      if (starts_nocase(text, at, "http://") || starts_nocase(text, at, "https://"))
        links += behind(text, at, "[url=") || behind(text, at, "[url]") ? 0 : 1;
    } else if (c == 'w' || c == 'W') {
      if (starts_nocase(text, at, "www.") && !behind(text, at, "://")) ++links;
    } else if (c == '[') {
      if (starts_nocase(text, at, "[url")) ++links;
    }
  }
  return links;
}

std::optional<std::size_t> parse_max_links(std::string_view section) {
  std::string_view number = trim_blanks(section);
  // Six digits bound the value to 999999, so the sum below cannot overflow; a sign or an inner
  // blank fails the digit test.
  if (number.empty() || number.size() > 6) return std::nullopt;
  std::size_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace postlark::guard
