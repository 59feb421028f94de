// What one request has decided about its answer so far: the answer's format, the header
// lines every head carries, the character set, language and layout of its pages, the step to undo when it
// fails, and its log line. The request's order (app/request.cpp) owns it and hands it to
// every step through the MailRequest; no state of a request lives anywhere else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/page_layout.h"
#include "cgi/page_texts.h"
#include "cgi/request_log.h"

namespace postlark {

/// How a request is answered: with HTML pages, or (for a script that posts with fetch()
/// and asks for it) with JSON: {"ok":true} or {"ok":false,"title":...,"message":...}.
enum class AnswerFormat { html, json };

struct RequestContext {
  AnswerFormat format = AnswerFormat::html;
  std::string header_lines;  ///< "name: value\n" each, in every head written
  /// The character set every HTML page names, in its Content-type line and its
  /// <meta charset>: UTF-8 until the template is read, then its CHARSET's name when that is
  /// one (`use_page_charset`). Always a bare token that may stand in a header line.
  std::string page_charset = "UTF-8";
  /// The fixed texts in the template's language, with its replacements (the standard texts
  /// until the template is read).
  PageTexts texts;
  /// The template's LAYOUT, once read and usable: every HTML page is put into it.
  std::optional<PageLayout> layout;
  /// Runs once when a failure ends the request, before its answer is written and while the
  /// request's record still lives: a step that must be undone when the request fails (the
  /// limit's count).
  std::function<void()> failure_hook;
  RequestLog log;

  /// Adds a header line "name: value" to every head written from now on. A line with a
  /// control character is not added.
  void add_header(std::string_view name, std::string_view value);
  /// Makes the CHARSET section's text (`section`, none for a template without one) the pages'
  /// character set: the text without the blanks and line breaks around it, when what is left
  /// is 1 to 40 letters, digits and "-_.:"; otherwise, and without the section, UTF-8.
  void use_page_charset(const std::optional<std::string>& section);
  /// Runs the failure hook, if one is set, once.
  void run_failure_hook();
};

}  // namespace postlark
