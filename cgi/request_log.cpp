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

// What stands in front of the pairs in the line on standard error.
constexpr std::string_view PREFIX = "postlark: ";

}  // namespace

platform::LogSeverity log_severity(std::string_view outcome, int status, std::string_view record,
                                   bool mail_trouble) {
  using platform::LogSeverity;
  // A fault that the administrator must mend: the record lost, the template or a file wrong.
  if (record == "failed" || status == 500 || status == 404) return LogSeverity::error;
  // The mail server failed: not reached, the TLS handshake, a step refused; or, with the
  // main message taken, an automatic reply or the rest of the dialogue.
  if (status == 502) return LogSeverity::warning;
  if (outcome == "sent") return mail_trouble ? LogSeverity::warning : LogSeverity::info;
  if (outcome == "invalid" || outcome == "honeypot" || outcome == "preflight" || outcome == "limited" ||
      outcome == "spam")
    return LogSeverity::info;
  // A request that no working form sends (no body, not a POST, over the limit, an address it
  // may not name, another site's script): the visitor's doing, worth a look when it repeats.
  if (outcome == "failed" && status >= 400 && status < 500) return LogSeverity::notice;
  return LogSeverity::warning;
}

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

std::string RequestLog::line() const { return std::string(PREFIX) + message() + '\n'; }

std::string RequestLog::message() const {
  std::string out;
  append_pair(out, "template", template_path_);
  append_pair(out, "remote", remote_);
  append_pair(out, "outcome", outcome_.empty() ? "unknown" : outcome_);
  if (status_ != 200) append_pair(out, "status", std::to_string(status_));
  if (!page_.empty()) append_pair(out, "page", page_);
  for (const auto& [key, value] : details_) append_pair(out, key, value);
  append_pair(out, "record", record_);
  if (!reason_.empty()) append_pair(out, "reason", reason_);
  out.erase(0, 1);  // the blank in front of the first pair
  return out;
}

platform::LogSeverity RequestLog::severity() const {
  bool mail_trouble = false;
  for (const auto& [key, value] : details_)
    if (key == "replies_failed" || key == "smtp" || key == "spamcheck_error") mail_trouble = true;
  return log_severity(outcome_, status_, record_, mail_trouble);
}

void RequestLog::finish() {
  if (!active_) return;
  // Standard error first, as it always was; the system log gets the same pairs, each value
  // already escaped by format_value (no control character, no line break).
  platform::write_stderr(line());
  platform::system_log(severity(), message());
  active_ = false;
}

}  // namespace postlark
