#include "cgi/request_log.h"

#include <utility>
#include <vector>

#include "platform/platform.h"

namespace postlark::request_log {

namespace {

struct Log {
  bool active = false;
  std::string template_path;
  std::string remote;
  std::string outcome;
  int status = 200;
  std::string page;
  std::vector<std::pair<std::string, std::string>> details;
  std::string record = "none";
  std::string reason;
};

Log& log() {
  static Log the_log;
  return the_log;
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += format_value(value);
}

}  // namespace

void begin(std::string_view template_path, std::string_view remote) {
  Log& l = log();
  l = Log{};
  l.active = true;
  l.template_path = std::string(template_path);
  l.remote = std::string(remote);
}

bool active() { return log().active; }

void set_outcome(std::string_view outcome, int status, std::string_view page) {
  log().outcome = std::string(outcome);
  log().status = status;
  log().page = std::string(page);
}

const std::string& outcome() { return log().outcome; }

void set(std::string_view key, std::string_view value) {
  for (auto& [k, v] : log().details) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  log().details.emplace_back(std::string(key), std::string(value));
}

void record_written() {
  log().record = "written";
  log().reason.clear();
}

void record_failed(std::string_view reason) {
  log().record = "failed";
  log().reason = std::string(reason);
}

std::string format_value(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  bool quote = value.empty();
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 15];
      continue;
    }
    if (c == ' ' || c == '"' || c == '=') quote = true;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return quote ? '"' + out + '"' : out;
}

std::string line() {
  const Log& l = log();
  std::string out = "postlark:";
  append_pair(out, "template", l.template_path);
  append_pair(out, "remote", l.remote);
  append_pair(out, "outcome", l.outcome.empty() ? "unknown" : l.outcome);
  if (l.status != 200) append_pair(out, "status", std::to_string(l.status));
  if (!l.page.empty()) append_pair(out, "page", l.page);
  for (const auto& [key, value] : l.details) append_pair(out, key, value);
  append_pair(out, "record", l.record);
  if (!l.reason.empty()) append_pair(out, "reason", l.reason);
  out += '\n';
  return out;
}

void finish() {
  if (!log().active) return;
  platform::write_stderr(line());
  log().active = false;
}

}  // namespace postlark::request_log
