#include "smtp/ehlo.h"

#include "cgi/text.h"

namespace postlark {

namespace {

// The words of `text`, separated by blanks, tabs and stray CRs (a line may end in more than
// the one CR of its line end); calls `each` for every word.
template <typename Each>
void for_each_word(std::string_view text, Each each) {
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\r", pos)) != std::string_view::npos) {
    std::size_t end = text.find_first_of(" \t\r", pos);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(pos, end - pos));
    pos = end;
  }
}

}  // namespace

EhloExtensions parse_ehlo(std::string_view reply) {
  EhloExtensions found;
  bool first = true;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t lf = reply.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? reply.size() : lf;
    std::string_view line = reply.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line holds the server's name and greeting, whatever it says.
    if (first) {
      first = false;
      continue;
    }
    // "250-KEYWORD params" or "250 KEYWORD params": the code and its separator first.
    if (line.size() < 4) continue;
    std::string_view text = line.substr(4);
    bool is_auth = false;
    bool keyword = true;
    for_each_word(text, [&](std::string_view word) {
      if (keyword) {
        keyword = false;
        if (equals_nocase(word, "STARTTLS")) found.starttls = true;
        if (equals_nocase(word, "AUTH")) is_auth = true;
        if (word.size() > 5 && equals_nocase(word.substr(0, 5), "AUTH=")) {
          is_auth = true;
          word.remove_prefix(5);
        } else {
          return;
        }
      }
      if (!is_auth) return;
      if (equals_nocase(word, "PLAIN")) found.auth_plain = true;
      if (equals_nocase(word, "LOGIN")) found.auth_login = true;
    });
  }
  return found;
}

}  // namespace postlark
