// The parts of the platform layer that are the same on every system: what the text-mode
// streams do (both backends keep their standard streams binary and convert here, so no line
// end is ever converted twice) and the zone offset's text.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace postlark::platform {

namespace {

std::string& stdout_buffer() {
  static std::string buffer;
  return buffer;
}

}  // namespace

std::string to_text_mode_output(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void text_mode_input_in_place(std::string& text) {
  // A Ctrl-Z ends the input; up to there only the CR of each CR LF pair goes. Whole runs
  // without a CR are moved at once: a large body is mostly such runs.
  if (const void* eof = std::memchr(text.data(), 26, text.size()))
    text.resize(static_cast<std::size_t>(static_cast<const char*>(eof) - text.data()));
  char* const data = text.data();
  const std::size_t size = text.size();
  const void* first = std::memchr(data, '\r', size);
  if (!first) return;
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(first) - data), j = i;
  while (i < size) {
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;  // the LF is copied below
    const void* next = std::memchr(data + i + 1, '\r', size - i - 1);
    const std::size_t run_end = next ? static_cast<std::size_t>(static_cast<const char*>(next) - data) : size;
    std::memmove(data + j, data + i, run_end - i);
    j += run_end - i;
    i = run_end;
  }
  text.resize(j);
}

std::string from_text_mode_input(std::string_view raw) {
  std::string out(raw);
  text_mode_input_in_place(out);
  return out;
}

void write_stdout(std::string_view text) { stdout_buffer() += to_text_mode_output(text); }

void write_stdout_raw(std::string_view bytes) { stdout_buffer() += bytes; }

std::string take_stdout() {
  std::string out;
  out.swap(stdout_buffer());
  return out;
}

std::string zone_offset_text(long seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  const long offset = seconds_east < 0 ? -seconds_east : seconds_east;
  const long hours = offset / 3600, minutes = (offset % 3600) / 60;
  std::string out(1, sign);
  out += static_cast<char>('0' + hours / 10);
  out += static_cast<char>('0' + hours % 10);
  out += static_cast<char>('0' + minutes / 10);
  out += static_cast<char>('0' + minutes % 10);
  return out;
}

}  // namespace postlark::platform
