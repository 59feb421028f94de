#include "cgi/request_log.h"

#include "platform/platform.h"

namespace postlark {

namespace {

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += RequestLog::format_value(value);
}

}  // namespace

void RequestLog::begin(std::string_view template_path, std::string_view remote) {
  *this = RequestLog{};
  active_ = true;
  template_path_ = std::string(template_path);
  remote_ = std::string(remote);
}

void RequestLog::set_outcome(std::string_view outcome, int status, std::string_view page) {
  outcome_ = std::string(outcome);
  status_ = status;
  page_ = std::string(page);
}

void RequestLog::set(std::string_view key, std::string_view value) {
  for (auto& [k, v] : details_) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  details_.emplace_back(std::string(key), std::string(value));
}

void RequestLog::record_written() {
  record_ = "written";
  reason_.clear();
}

void RequestLog::record_failed(std::string_view reason) {
  record_ = "failed";
  reason_ = std::string(reason);
}

std::string RequestLog::format_value(std::string_view value) {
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

std::string RequestLog::line() const {
  std::string out = "postlark:";
  append_pair(out, "template", template_path_);
  append_pair(out, "remote", remote_);
  append_pair(out, "outcome", outcome_.empty() ? "unknown" : outcome_);
  if (status_ != 200) append_pair(out, "status", std::to_string(status_));
  if (!page_.empty()) append_pair(out, "page", page_);
  for (const auto& [key, value] : details_) append_pair(out, key, value);
  append_pair(out, "record", record_);
  if (!reason_.empty()) append_pair(out, "reason", reason_);
  out += '\n';
  return out;
}

void RequestLog::finish() {
  if (!active_) return;
  platform::write_stderr(line());
  active_ = false;
}

}  // namespace postlark
