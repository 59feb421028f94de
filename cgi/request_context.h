// What one request has decided about its answer so far: the answer's format, the header
// lines every head carries, the step to undo when it fails, and its log line. The request's
// order (app/request.cpp) owns it and hands it to every step through the MailRequest; no
// state of a request lives anywhere else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cgi/request_log.h"

namespace postlark {

/// How a request is answered: with HTML pages, or (for a script that posts with fetch()
/// and asks for it) with JSON: {"ok":true} or {"ok":false,"title":...,"message":...}.
enum class AnswerFormat { html, json };

struct RequestContext {
  AnswerFormat format = AnswerFormat::html;
  std::string header_lines;  ///< "name: value\n" each, in every head written
  /// Runs once when a failure ends the request, before its answer is written and while the
  /// request's record still lives: a step that must be undone when the request fails (the
  /// limit's count).
  std::function<void()> failure_hook;
  RequestLog log;

  /// Adds a header line "name: value" to every head written from now on. A line with a
  /// control character is not added.
  void add_header(std::string_view name, std::string_view value);
  /// Runs the failure hook, if one is set, once.
  void run_failure_hook();
};

}  // namespace postlark
