// Runs the built program as a real process: an exact environment, bytes on stdin,
// every byte of stdout kept. A Site is a scratch folder holding a link to the program,
// so that the program's directory (taken from its start path) is that folder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace postlark_test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ProcessRun {
  std::string program;            ///< path executed; also argv[0] unless `argv0` is set
  std::string argv0;              ///< start path the program sees, when not empty
  std::vector<std::string> args;  ///< further arguments
  Env env;                        ///< the whole environment: nothing is inherited
  std::string input;              ///< bytes on standard input
  bool keep_stdin_open = false;   ///< like a web server that never closes the body's pipe
  std::string cwd;                ///< working directory at start; empty: the test's own
  int timeout_seconds = 90;       ///< the process is killed after this
};

struct ProcessResult {
  std::string out;     ///< every byte written to stdout
  std::string err;     ///< every byte written to stderr
  int exit_status = -1;  ///< exit status, or -1 when killed by a signal
  int signal = 0;        ///< the signal that ended it, 0 when it exited
  bool timed_out = false;
  /// Why the run was not made: a start path that the Windows build cannot be given (see
  /// windows_build.h). Empty when it ran.
  std::string not_run;
};

/// True, with a note in the test's output, when `r` was not run because the builds differ
/// there by design: the caller moves on to its next case.
bool differs_by_design(const ProcessResult& r, const std::string& what);

/// Starts the process, feeds `input`, waits for it to end; never throws.
ProcessResult run_process(const ProcessRun& run);

/// The path of the program under test: the built program, or the Windows build that the
/// settings file named by POSTLARK_TEST_WINDOWS gives (run by the runner it names).
std::string program_path();
/// True when the program under test is the Windows build under its runner.
bool testing_windows_build();
/// The source tree (for fixtures in tests/data).
std::string source_dir();
/// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

/// A TCP port on 127.0.0.1 that nothing listens on now (the kernel's choice); 0 when none.
std::uint16_t free_loopback_port();

/// A scratch folder with a link `postlark` to the built program.
class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::string& dir() const { return dir_; }
  /// The link's path: start the program by it so its directory is this folder.
  std::string program() const { return dir_ + "/postlark"; }
  /// Writes `content` to `rel` below the folder, creating folders on the way.
  void write(const std::string& rel, const std::string& content) const;
  /// Copies a fixture from tests/data into the folder under the same name.
  void copy_fixture(const std::string& fixture, const std::string& rel) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;

  /// A POST through the CGI interface: REQUEST_METHOD=POST, CONTENT_LENGTH the body's size,
  /// QUERY_STRING `query`, plus `extra` (which may override any of them).
  ProcessResult post(const std::string& query, const std::string& body, const Env& extra = {}) const;
  /// Runs the program with exactly `env` and `input`.
  ProcessResult run(const Env& env, const std::string& input = "") const;

 private:
  std::string dir_;
};

/// The status line's text for `status`: "200 OK", "404 Not Found", ...
std::string status_text(int status);
/// The CGI header with its status line and the start of a page up to its message (LF already
/// turned into CR LF): with a title, a program page of the built-in layout (its `lang`, style,
/// "<TITLE>title</TITLE>", <main> and the title as <h1>); without, the template's own page.
/// `charset` is the one the head's Content-type and the opening's <meta charset> name.
std::string page_head(int status, const std::string& title, const std::string& charset = "UTF-8");
/// A program page's start behind the response head, up to its message.
std::string program_page_start(const std::string& title, const std::string& charset = "UTF-8",
                               const std::string& lang = "en");
/// What follows the message of a program page.
inline constexpr char PAGE_END[] = "</main>\r\n";
/// A whole failure page as the program writes it (LF already turned into CR LF).
std::string failure_page(int status, const std::string& title, const std::string& message);
/// The page opening behind the response head: the doctype, "<HTML>", <meta charset> with
/// `charset` and the viewport line.
std::string page_opening(const std::string& charset);
/// The page opening of a UTF-8 page: every page but those of a template with a CHARSET.
inline constexpr char PAGE_OPENING[] =
    "<!DOCTYPE html>\r\n<HTML>\r\n<meta charset=\"UTF-8\">\r\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n";
/// The Content-type line of a UTF-8 page, without its line end.
inline constexpr char HTML_TYPE[] = "Content-type: text/html; charset=UTF-8";
/// Turns every LF into CR LF, as the program's text-mode output does.
std::string crlf(const std::string& text);
/// `text` as the program hands it to its text-mode output when it has CR LF line ends of
/// its own (the SMTP transcript): each CR LF pair one LF, a lone CR or LF as it is. A page
/// that shows it, `failure_page` or `crlf` of it, has each of those lines end in one CR LF.
std::string as_page_text(const std::string& text);

}  // namespace postlark_test
