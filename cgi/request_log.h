// The log line of a request: one line on standard error, which CGI servers copy into their
// error log, written when the request ends, whichever way it ends:
//
//   postlark: template=contact.tpl remote=203.0.113.7 outcome=sent messages=2 record=written
//
// The same line, without its "postlark: " and its line end, goes to the system log as well
// (`platform::system_log`), with a severity that follows from the outcome (`log_severity`).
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

#include "platform/platform.h"

namespace postlark {

/// The system log's severity of a request's line, the first row that holds:
///
///   record=failed (the data file record was not written)          error
///   status 500 (a fault of the template, the state file)           error
///   status 404 (the template cannot be loaded)                      error
///   status 502 (the mail server unreachable or refusing a step)     warning
///   sent, but `mail_trouble` (an automatic reply failed, or the
///     dialogue's time ran out after the main message was taken, or
///     the content check could not be asked)                         warning
///   sent, invalid, honeypot, preflight, limited, spam               info
///   failed with another 4xx status (400, 403, 405, 413)             notice
///   anything else (no outcome)                                      warning
platform::LogSeverity log_severity(std::string_view outcome, int status, std::string_view record,
                                   bool mail_trouble);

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

  /// Writes the line once on standard error, then hands it to the system log with its
  /// severity; later calls write nothing.
  void finish();

  /// The line as `finish` would write it, with its line end.
  std::string line() const;

  /// The line without its "postlark: " and its line end: what the system log gets.
  std::string message() const;

  /// The severity of the line in the system log (`log_severity` of the outcome so far).
  platform::LogSeverity severity() const;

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
