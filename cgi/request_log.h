// The log line of a request: one line on standard error, which CGI servers copy into their
// error log, written when the request ends, whichever way it ends:
//
//   postlark: template=contact.tpl remote=203.0.113.7 outcome=sent messages=2 record=written
//
// Key=value pairs: the template path, REMOTE_ADDR, the outcome and what belongs to it (the
// page's status and title, the step and reply code of the mail server, the refused field's
// key), then whether the data file record was written. It never holds a field value, a
// message text, an address typed by a visitor or a secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postlark {

/// The log of one request, which the request's context owns.
class RequestLog {
 public:
  /// Starts the log of a CGI request; before this, `finish` writes nothing (the tool, tests).
  void begin(std::string_view template_path, std::string_view remote);

  /// True between `begin` and `finish`.
  bool active() const { return active_; }

  /// Sets the outcome ("sent", "invalid", "failed", ...) with the page that ends the request:
  /// its status (not written when 200) and its title (not written when empty).
  void set_outcome(std::string_view outcome, int status = 200, std::string_view page = {});
  /// The outcome set so far, empty when none.
  const std::string& outcome() const { return outcome_; }

  /// Adds a key=value pair behind the outcome, or replaces the value of an earlier one.
  void set(std::string_view key, std::string_view value);

  /// Notes that the record was written, or why it was not.
  void record_written();
  void record_failed(std::string_view reason);

  /// Writes the line once on standard error; later calls write nothing.
  void finish();

  /// The line as `finish` would write it, with its line end.
  std::string line() const;

  /// `value` as it stands in the line: control characters and bytes 127 as \xHH, '\' and '"'
  /// behind a '\', the whole in quotes when it is empty or holds a blank, '"' or '='.
  static std::string format_value(std::string_view value);

 private:
  bool active_ = false;
  std::string template_path_;
  std::string remote_;
  std::string outcome_;
  int status_ = 200;
  std::string page_;
  std::vector<std::pair<std::string, std::string>> details_;
  std::string record_ = "none";
  std::string reason_;
};

}  // namespace postlark
