// The request intake: the method and length checks, reading and decoding the body, the query
// string and the program's directory. The program runs as a process; the probe template's
// error page shows the field values exactly as they arrived.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cgi/form_input.h"
#include "app/request.h"
#include "tests/support/process.h"
#include "tests/support/windows_build.h"

namespace postlark_test {
namespace {

const char* const kCommandPromptText =
    "Error occured while collecting some environment variables.\r\nChances are you are trying to run this "
    "program from the\r\ncommand line prompt.  It must be run as part of a cgi call\r\nfrom the web server.";

std::string probe_page(const std::string& a, const std::string& b = "", const std::string& c = "") {
  return failure_page(400, "", "a=[" + a + "] b=[" + b + "] c=[" + c + "]<li>stop");
}

std::string no_post() { return failure_page(405, "Form Submit Error", "You must submit a form with a POST method."); }

// --- Failure pages of the intake -------------------------------------------------------

struct IntakeCase {
  const char* name;
  Env env;
  std::string input;
  std::string expected;
};

TEST(IntakeProcess, FailurePagesAndTheirOrder) {
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  const std::string no_content =
      failure_page(400, "No data", "Your browser didn't send any content.  Is it not POST capable?");
  const std::string negative = failure_page(400, "No data", "Your browser did not send any data from the form");
  const std::string too_large = failure_page(413, "No data", "The form data is too large.");
  const std::string bad_escape = failure_page(400, "Postlark error", "Invalid escape sequence");
  const Env q{{"QUERY_STRING", "t_probe.tpl"}};
  auto env = [&](Env extra) {
    Env e = q;
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  const std::vector<IntakeCase> cases = {
      {"no method at all", {}, "", kCommandPromptText},
      {"no method, with length and query", env({{"CONTENT_LENGTH", "3"}}), "a=1", kCommandPromptText},
      {"GET", env({{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "3"}}), "a=1", no_post()},
      {"GET without a length", env({{"REQUEST_METHOD", "GET"}}), "", no_post()},
      {"HEAD", env({{"REQUEST_METHOD", "HEAD"}}), "", no_post()},
      {"post in small letters", env({{"REQUEST_METHOD", "post"}, {"CONTENT_LENGTH", "3"}}), "a=1", no_post()},
      {"Post", env({{"REQUEST_METHOD", "Post"}, {"CONTENT_LENGTH", "3"}}), "a=1", no_post()},
      {"empty method", env({{"REQUEST_METHOD", ""}, {"CONTENT_LENGTH", "3"}}), "a=1", no_post()},
      {"no length", env({{"REQUEST_METHOD", "POST"}}), "a=1", no_content},
      {"length -5", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-5"}}), "a=1", negative},
      {"length with blanks and -1", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "  -1"}}), "a=1",
       negative},
      {"length 1048577", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "1048577"}}), "a=1", too_large},
      {"length 2^31", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "2147483648"}}), "a=1", too_large},
      {"length wrapping to 3 in 32 bits", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "4294967299"}}),
       "a=1", too_large},
      {"overflowing digits",
       env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "999999999999999999999999999999"}}), "a=1", too_large},
      {"%G1", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}}), "a=%G1", bad_escape},
      {"%1G", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}}), "a=%1G", bad_escape},
      {"%1 before the end", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "4"}}), "a=%1", bad_escape},
      {"x% at the end", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "4"}}), "a=x%", bad_escape},
      {"%% then digits", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"}}), "a=%%41", bad_escape},
      {"bad escape behind good fields", env({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "12"}}),
       "a=1&b=2&c=%z", bad_escape},
      // The form is read before the query string is looked at.
      {"bad escape, no query string", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, "a=%", bad_escape},
      {"negative length, missing template",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-5"}, {"QUERY_STRING", "none.tpl"}}, "", negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = site.run(c.env, c.input);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(IntakeProcess, MicrosoftServerGetsTheFullHead) {
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  // The same status in both heads: the CGI "Status:" line, or IIS's status line.
  auto full_head = [](const std::string& status_line) {
    return crlf(status_line + HTML_TYPE + "\n\n\n");
  };
  auto plain_head = [](const std::string& status_line) {
    return crlf(status_line + HTML_TYPE + "\n\n");
  };
  struct Case {
    const char* server;  // nullptr: no SERVER_SOFTWARE at all
    bool full;
  } cases[] = {
      {"Microsoft-IIS/3.0", true}, {"MICROSOFT", true},   {"my-microsoft-box", true},
      {"Apache/2.4.57", false},    {"lighttpd/1.4", false}, {"", false},
      {"Micro soft", false},       {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server ? c.server : "(absent)");
    auto head = [&](const std::string& cgi_status, const std::string& iis_status) {
      return c.full ? full_head(iis_status) : plain_head(cgi_status);
    };
    Env get{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "t_probe.tpl"}};
    if (c.server) get.emplace_back("SERVER_SOFTWARE", c.server);
    EXPECT_EQ(site.run(get).out,
              head("Status: 405 Method Not Allowed\nAllow: POST\n", "HTTP/1.0 405 Method Not Allowed\nAllow: POST\n") +
                  program_page_start("Form Submit Error") + "You must submit a form with a POST method." + PAGE_END);
    // The error page has no title: the head is followed directly by the text.
    Env extra;
    if (c.server) extra.emplace_back("SERVER_SOFTWARE", c.server);
    EXPECT_EQ(site.post("t_probe.tpl", "a=1", extra).out,
              head("Status: 400 Bad Request\n", "HTTP/1.0 400 Bad Request\n") + PAGE_OPENING + "a=[1] b=[] c=[]<li>stop");
  }
}

// --- The body as it arrives ------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string length;  // CONTENT_LENGTH
  std::string input;   // bytes on standard input
  std::string expected;
};

TEST(IntakeProcess, BodyReadingAndDecoding) {
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  const std::vector<BodyCase> cases = {
      {"plain fields", "11", "a=1&b=2&c=3", probe_page("1", "2", "3")},
      {"length 0", "0", "a=1", probe_page("")},
      {"empty length", "", "a=1", probe_page("")},
      {"length not a number", "abc", "a=1", probe_page("")},
      {"length -0", "-0", "a=1", probe_page("")},
      {"length with blanks and +", " +3", "a=123", probe_page("1")},
      {"length followed by text", "5xyz", "a=123&b=4", probe_page("123")},
      {"only the first length bytes", "3", "a=1&b=2&c=3", probe_page("1")},
      {"body shorter than the length", "12", "a=1234", probe_page("1234")},
      {"the largest length accepted", "1048576", "a=1&c=3", probe_page("1", "", "3")},
      {"CR LF arrives as LF", "10", "a=1\r\n2&b=3", probe_page("1\n2", "3")},
      {"a lone CR stays", "9", "a=1\r2&b=3", probe_page("1\r2", "3")},
      {"byte 26 ends the body", "10", "a=xy\x1a&b=zz", probe_page("xy")},
      {"%00 refuses the form", "11", "a=x%00y&b=z", failure_page(400, "No data", "The form data could not be read.")},
      {"a raw zero byte refuses the form", "9", std::string("a=x\0y&b=z", 9),
       failure_page(400, "No data", "The form data could not be read.")},
      {"zero byte at the very start", "5", std::string("\0a=1&", 5),
       failure_page(400, "No data", "The form data could not be read.")},
      {"+ and %21", "8", "a=a+b%21", probe_page("a b!")},
      {"hex digits in both cases", "19", "a=%41%42&b=%4a%4A&c", probe_page("AB", "JJ")},
      {"%2 at the end", "10", "a=%2B%25%2", failure_page(400, "Postlark error", "Invalid escape sequence")},
      {"%2B and %25 are plain bytes", "8", "a=%2B%25", probe_page("+%")},
      {"keys in any case", "6", "A=Rome", probe_page("Rome")},
      {"the whole name before a longer one", "15", "usera=ann&a=bob", probe_page("bob")},
      {"the end of a longer name when the name is absent", "9", "usera=ann", probe_page("ann")},
      {"a name inside a value is text", "19", "b=my+c%3Dparis&c=ro", probe_page("", "my c=paris", "ro")},
      {"every value of a repeated name", "7", "a=1&a=2", probe_page("1, 2")},
      {"an empty value", "6", "a=&b=1", probe_page("", "1")},
      {"no body at all", "0", "", probe_page("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = site.post("t_probe.tpl", c.input, {{"CONTENT_LENGTH", c.length}});
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(IntakeProcess, StandardInputKeptOpenAfterTheBody) {
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  struct Case {
    const char* name;
    std::string length;
    std::string input;
    std::string expected;
  } cases[] = {
      {"exactly the body", "7", "a=1&b=2", probe_page("1", "2")},
      {"more bytes than the length", "3", "a=1&b=2", probe_page("1")},
      {"no body", "0", "", probe_page("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun run;
    run.program = site.program();
    run.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", c.length}, {"QUERY_STRING", "t_probe.tpl"}};
    run.input = c.input;
    run.keep_stdin_open = true;
    run.timeout_seconds = 20;
    ProcessResult r = run_process(run);
    EXPECT_FALSE(r.timed_out) << "the program read past the body";
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

// --- The query string ----------------------------------------------------------------------

TEST(IntakeProcess, QueryStringRules) {
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  site.copy_fixture("t_probe.tpl", "forms/t_probe.tpl");
  const std::string loading = failure_page(
      404, "Error loading template file",
      "Error occured loading the template file.  Please contact your system administrator");
  const std::string longest = "t_probe.tpl&" + std::string(1024 - 12, 'x');
  ASSERT_EQ(longest.size(), 1024u);
  struct Case {
    const char* name;
    const char* query;  // nullptr: no QUERY_STRING
    std::string query_text;
    std::string expected;
  } cases[] = {
      {"no query string", nullptr, "", loading},
      {"empty query string", "", "", loading},
      {"only '&'", "&&&", "", loading},
      {"one '&'", "&", "", loading},
      {"over 1024 characters", "", longest + "x", loading},
      {"exactly 1024 characters", "", longest, probe_page("1")},
      {"the template path alone", "t_probe.tpl", "", probe_page("1")},
      {"leading and doubled '&'", "&&t_probe.tpl&&debug", "", probe_page("1")},
      {"debug switch with a failing form", "t_probe.tpl&debug", "", probe_page("1")},
      {"a path below the program", "forms/t_probe.tpl&x&debug", "", probe_page("1")},
      {"a path that does not exist", "t_missing.tpl&t_probe.tpl", "", loading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}};
    if (c.query) env.emplace_back("QUERY_STRING", std::string(c.query) + c.query_text);
    ProcessResult r = site.run(env, "a=1");
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

// --- The program's directory -------------------------------------------------------------------

std::string backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

TEST(IntakeProcess, ProgramDirectoryFromTheStartPath) {
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  site.copy_fixture("t_probe.tpl", "cgi-bin/t_probe.tpl");
  site.write("elsewhere/readme.txt", "no templates here\n");
  const std::string loading = failure_page(
      404, "Error loading template file",
      "Error occured loading the template file.  Please contact your system administrator");
  // The template below cgi-bin answers differently from the one in the site's folder.
  site.write("cgi-bin/t_probe.tpl", [&] {
    std::string t = site.read("cgi-bin/t_probe.tpl");
    t.replace(t.find("a=[$a$]"), 7, "cgi-bin a=[$a$]");
    return t;
  }());
  const std::string from_site = probe_page("1");
  const std::string from_cgi_bin = failure_page(400, "", "cgi-bin a=[1] b=[] c=[]<li>stop");
  const std::string top = site.dir();
  struct Case {
    const char* name;
    std::string argv0;
    std::string cwd;
    std::string expected;
  } cases[] = {
      {"postlark.exe in mixed case", top + "/PostLark.EXE", top + "/elsewhere", from_site},
      {"only the first postlark.exe counts", top + "/postlark.exe.d/postlark.exe", top + "/elsewhere", from_site},
      {"no postlark.exe: up to the last '/'", top + "/cgi-bin/postlark", top + "/elsewhere", from_cgi_bin},
      {"no postlark.exe: up to the last '\\'", backslashed(top + "/cgi-bin/") + "postlark", top + "/elsewhere",
       from_cgi_bin},
      {"mixed separators", top + "/cgi-bin\\postlark", top + "/elsewhere", from_cgi_bin},
      {"no separator: directory unchanged", "postlark", top, from_site},
      {"no separator, started elsewhere", "postlark", top + "/elsewhere", loading},
      {"just postlark.exe: directory unchanged", "postlark.exe", top + "/cgi-bin", from_cgi_bin},
      {"a directory that does not exist", top + "/gone/postlark", top + "/cgi-bin", from_cgi_bin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun run;
    run.program = site.program();
    run.argv0 = c.argv0;
    run.cwd = c.cwd;
    run.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}, {"QUERY_STRING", "t_probe.tpl"}};
    run.input = "a=1";
    ProcessResult r = run_process(run);
    if (differs_by_design(r, c.name)) continue;
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(IntakeProcess, ProgramDirectoryLongerThan1024IsNotEntered) {
  if (const char* why = windows_difference(Difference::kLongPaths)) GTEST_SKIP() << why;
  Site site;
  site.copy_fixture("t_probe.tpl", "t_probe.tpl");
  // Builds a real folder whose path, with its trailing '/', has exactly `length` characters.
  auto deep_folder = [&](std::size_t length) {
    std::string rel;
    std::size_t full = site.dir().size() + 1;  // the '/' behind the site's folder
    char letter = 'a';
    while (length - full > 202) {
      rel += std::string(200, letter++) + "/";
      full += 201;
    }
    rel += std::string(length - full - 1, 'z') + "/";
    return rel;
  };
  for (std::size_t length : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(length);
    std::string rel = deep_folder(length);
    std::string dir = site.dir() + "/" + rel;
    ASSERT_EQ(dir.size(), length);
    std::string deep_template = site.read("t_probe.tpl");
    deep_template.replace(deep_template.find("a=[$a$]"), 7, "deep a=[$a$]");
    site.write(rel + "t_probe.tpl", deep_template);
    ProcessRun run;
    run.program = site.program();
    run.argv0 = dir + "postlark";
    run.cwd = site.dir();
    run.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}, {"QUERY_STRING", "t_probe.tpl"}};
    run.input = "a=1";
    ProcessResult r = run_process(run);
    EXPECT_EQ(r.out, length <= 1024 ? failure_page(400, "", "deep a=[1] b=[] c=[]<li>stop") : probe_page("1"));
  }
}

// --- The helpers of the intake, in process ---------------------------------------------------

TEST(IntakeUnit, ProgramDirectory) {
  const std::string long_dir = "/" + std::string(1022, 'd') + "/";
  ASSERT_EQ(long_dir.size(), 1024u);
  struct Case {
    std::string start_path;
    std::optional<std::string> directory;
  } cases[] = {
      {"D:\\Web\\Scripts\\PostLark.EXE", "D:\\Web\\Scripts\\"},
      {"D:\\postlark.exe.d\\postlark.exe", "D:\\"},
      {"postlark.exe", ""},
      {"POSTLARK.EXE", ""},
      {"/usr/lib/cgi-bin/postlark", "/usr/lib/cgi-bin/"},
      {"C:\\cgi\\postlark", "C:\\cgi\\"},
      {"/srv/a\\b/postlark", "/srv/a\\b/"},
      {"/srv/a/b\\postlark", "/srv/a/b\\"},
      {"/postlark", "/"},
      {"postlark", std::nullopt},
      {"", std::nullopt},
      {long_dir + "postlark", long_dir},
      {long_dir + "x/postlark", std::nullopt},
      {long_dir + "postlark.exe", long_dir},
      {long_dir + "xpostlark.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_path.substr(0, 60));
    EXPECT_EQ(postlark::program_directory(c.start_path), c.directory);
  }
}

TEST(IntakeUnit, QueryPiecesAndDebugSwitch) {
  struct Case {
    std::string query;
    std::vector<std::string> pieces;
    bool debug;
  } cases[] = {
      {"forms/order.tpl&debug", {"forms/order.tpl", "debug"}, true},
      {"forms/order.tpl&DEBUG", {"forms/order.tpl", "DEBUG"}, true},
      {"forms/order.tpl&nodebugging", {"forms/order.tpl", "nodebugging"}, true},
      {"forms/order.tpl", {"forms/order.tpl"}, false},
      {"forms/order.tpl&x&debug", {"forms/order.tpl", "x", "debug"}, false},
      {"&&forms/order.tpl&&debug", {"forms/order.tpl", "debug"}, true},
      {"forms/order.tpl&debu", {"forms/order.tpl", "debu"}, false},
      {"debug", {"debug"}, false},
      {"", {}, false},
      {"&&&", {}, false},
      {"a&b&", {"a", "b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> pieces = postlark::query_pieces(c.query);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(postlark::debug_switch(pieces), c.debug);
  }
}

TEST(IntakeUnit, HexDigits) {
  for (char c : std::string("0123456789ABCDEFabcdef")) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(postlark::is_hex_digit_char(c));
  }
  for (char c : std::string("gGzZ/:@`[{ %+-.x\x7f\x80\xff")) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_FALSE(postlark::is_hex_digit_char(c));
  }
  EXPECT_FALSE(postlark::is_hex_digit_char('\0'));
}

TEST(IntakeUnit, DecodeFormData) {
  struct Case {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"a+b%21", "a b!"},
      {"%41%42", "AB"},
      {"%4a", "J"},
      {"%4A", "J"},
      {"%2B", "+"},
      {"%25", "%"},
      {"%2541", "%41"},
      {"%252B", "%2B"},
      {"++", "  "},
      {"%0D%0A", "\r\n"},
      {"%FF%fe", "\xff\xfe"},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(postlark::decode_form_data(c.raw), c.decoded);
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const postlark::FormInput& form) {
  Pairs out;
  for (const postlark::FormField& f : form.fields()) out.emplace_back(f.name, f.value);
  return out;
}

// The application/x-www-form-urlencoded parser's cases (WHATWG URL standard, and the
// parser tests of the well-known web frameworks): split on '&', then on the first '=',
// then '+' and the escapes of each name and value on their own.
TEST(IntakeUnit, UrlencodedFields) {
  struct Case {
    std::string raw;
    Pairs fields;
  } cases[] = {
      {"", {}},
      {"a=b", {{"a", "b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&&&", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"=x", {{"", "x"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=", {{"", ""}}},
      {"+", {{" ", ""}}},
      {"a=+b+", {{"a", " b "}}},
      {"a=%2B", {{"a", "+"}}},
      {"a=x%3Dy", {{"a", "x=y"}}},
      {"a=Smith+%26+Co&b=2", {{"a", "Smith & Co"}, {"b", "2"}}},
      {"a%3Db=c", {{"a=b", "c"}}},
      {"a%26b=c", {{"a&b", "c"}}},
      {"n%61me=%41nn", {{"name", "Ann"}}},
      {"foo=1&foo=2", {{"foo", "1"}, {"foo", "2"}}},
      {"note=my+city%3Dparis&city=rome", {{"note", "my city=paris"}, {"city", "rome"}}},
      {"Zo%C3%AB=%E2%82%AC", {{"Zo\xC3\xAB", "\xE2\x82\xAC"}}},
      {"t=a%0D%0Ab", {{"t", "a\r\nb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    postlark::FormInput form;
    form.set_raw_body(c.raw);
    EXPECT_EQ(pairs_of(form), c.fields);
  }
}

// A lookup compares whole names in any case, keeps every value in order, and takes the end
// of a longer name only when no field has the name itself. Values are never searched.
TEST(IntakeUnit, MatchDeclaredNames) {
  struct Case {
    const char* what;
    std::string raw;
    std::string name;
    bool found;
    bool suffix;
    std::vector<std::string> values;
  } cases[] = {
      {"name in any case", "CITY=Rome", "city", true, false, {"Rome"}},
      {"value keeps its case", "Name=ANN+Smith", "NAME", true, false, {"ANN Smith"}},
      {"every value of a repeated name", "foo=1&x=0&FOO=2&foo=", "foo", true, false, {"1", "2", ""}},
      {"a name inside a value is text", "message=note%3A+rcpt1%3Db%40x&rcpt1=a%40x", "rcpt1", true, false, {"a@x"}},
      {"only a value holds the name", "x=color%3Dred", "color", false, false, {}},
      {"the whole name before its end", "xfoo=1&foo=2", "foo", true, false, {"2"}},
      {"the end of a longer name", "username=ann&x=1", "name", true, true, {"ann"}},
      {"the first longer name and its repeats", "aname=1&bname=2&ANAME=3", "name", true, true, {"1", "3"}},
      {"absent", "x=1", "name", false, false, {}},
      {"empty form", "", "name", false, false, {}},
      {"empty value is found", "name=&x=1", "name", true, false, {""}},
      {"longer than every field", "a=1", "abc", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    postlark::FormInput form;
    form.set_raw_body(c.raw);
    std::vector<postlark::FieldMatch> m = form.match({c.name, "unrelated"});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].found, c.found);
    EXPECT_EQ(m[0].suffix, c.suffix);
    EXPECT_EQ(std::vector<std::string>(m[0].values.begin(), m[0].values.end()), c.values);
  }
}

// A form moved into the request keeps its views valid (short texts live inside a string).
TEST(IntakeUnit, ViewsSurviveAMove) {
  postlark::FormInput form;
  form.set_raw_body("a=1");
  std::vector<postlark::FormField> before = form.fields();
  postlark::FormInput moved(std::move(form));
  std::vector<postlark::FieldMatch> m = moved.match({"a"});
  ASSERT_EQ(m[0].values.size(), 1u);
  EXPECT_EQ(m[0].values[0].data(), before[0].value.data());
  EXPECT_EQ(m[0].values[0], "1");
}

}  // namespace
}  // namespace postlark_test
