#include "cgi/secret_file.h"

#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {

// One line of the file without its line end; `rest` moves behind it.
std::string take_line(std::string_view& rest) {
  std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// A secret goes into a protocol line: a CR or NUL in it would end or cut that line.
bool usable(const std::string& text) {
  return !text.empty() && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

constexpr std::string_view ORDINALS[] = {"first", "second", "third", "fourth"};

}  // namespace

std::optional<std::vector<std::string>> read_secret_lines(std::string_view path,
                                                          const std::vector<std::string_view>& names,
                                                          std::string& why) {
  if (!path_stays_below(path)) {
    why = "the path leaves the program's folder";
    return std::nullopt;
  }
  std::string reason;
  std::optional<std::string> text = platform::read_private_file(path, MAX_SECRET_FILE, reason);
  if (!text) {
    why = "cannot use " + std::string(path) + ": " + reason;
    return std::nullopt;
  }
  std::string_view rest(*text);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < names.size(); ++i) {
    lines.push_back(take_line(rest));
    if (!usable(lines.back())) {
      const std::string_view ordinal = i < std::size(ORDINALS) ? ORDINALS[i] : "next";
      why = std::string(path) + ": " + std::string(names[i]) + " (" + std::string(ordinal) +
            " line) is empty or holds a CR or NUL";
      return std::nullopt;
    }
  }
  return lines;
}

}  // namespace postlark
