// The order of one request: read the form, change into the program's directory, take the
// template path and the debug switch from the query string, load and check the template,
// send the mail and write the final page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"

namespace postlark {

/// The longest query string and program directory accepted.
constexpr std::size_t MAX_QUERY = 1024;
constexpr std::size_t MAX_DIRECTORY = 1024;

/// The program's directory from its start path: the text in front of the first "postlark.exe"
/// (any case); without that name, up to and including the last '/' or '\'. Nothing when neither
/// gives one or it is longer than MAX_DIRECTORY.
std::optional<std::string> program_directory(std::string_view start_path);

/// The pieces of `query` between '&' characters, empty pieces skipped.
std::vector<std::string> query_pieces(std::string_view query);

/// True when a piece after the template's name is "challenge": a GET that asks for a
/// proof-of-work challenge.
bool challenge_asked(const std::vector<std::string>& pieces);

/// True when the second piece of the query turns the debug page on.
bool debug_switch(const std::vector<std::string>& pieces);

/// Cuts the template, reads the form and applies the defences (the honeypot, the link rule,
/// the sections of the limit) before the error page of the field checks. False when the request has had its answer
/// (a tripped honeypot: the success page); every other end is a page of its own.
bool read_and_guard(MailRequest& request);

/// Where a request's body comes from and where its effects go. A CGI request reads standard
/// input and sends, writes and counts for real; the administrator's --render gives the body
/// and captures the effects in `render` (nothing is sent, no file is written).
struct RequestIo {
  const std::string* body = nullptr;  ///< the bytes standard input would deliver; null: read it
  RenderLog* render = nullptr;        ///< when set, the effects go here
  HttpStatus* answered = nullptr;     ///< when set, receives the status of the answer written
  TimeLimits limits = {};             ///< the body's and the mail server's (the program's by default)
};

/// Runs a whole request: the CGI program's, or (with `io`) the tool's dry run of the same
/// steps. Every way it ends, the answer is written here once (on standard output's buffer)
/// with the log line: the success page, or the answer a step threw. Returns the exit status: 0.
int run_request(const char* start_path, const RequestIo& io = {});

}  // namespace postlark
