// The template engine up to the error page: loading the template named by the query string,
// cutting it into sections, validating the form and writing the error page. Most cases run
// the program as a process against an administrator's template; the section cutting and
// the field checks also run in process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/read_template.h"
#include "cgi/mail_request.h"
#include "tests/support/process.h"
#include "tests/support/windows_build.h"

namespace postlark_test {
namespace {

const std::string kLoading =
    failure_page(404, "Error loading template file",
                 "Error occured loading the template file.  Please contact your system administrator");

std::string fixture(const std::string& name) { return read_file(source_dir() + "/tests/data/" + name); }

std::string tag_missing(const std::string& tag) {
  return failure_page(500, "Tag missing", "&lt;" + tag + "&gt; is missing, please recheck your template file");
}

// `text` with the content between "<TAG>" and "</TAG>" (as the fixture writes them) replaced.
std::string set_section(std::string text, const std::string& tag, const std::string& content) {
  std::size_t open = text.find("<" + tag + ">");
  std::size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return text;
  open += tag.size() + 2;
  return text.replace(open, close - open, content);
}

// `text` without the first occurrence of `piece`.
std::string without(std::string text, const std::string& piece) {
  std::size_t at = text.find(piece);
  if (at != std::string::npos) text.erase(at, piece.size());
  return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The feedback template's error page for an empty form: only the name is missing.
std::string feedback_error(const std::string& items = "<li>Please tell us your name.",
                           const std::string& name = "") {
  return failure_page(400, "", "<h1>Please check your feedback</h1>\n<ul>" + items + "</ul>\n<p>Name given: " + name +
                              "</p>");
}

// --- Loading -------------------------------------------------------------------------------

TEST(TemplateLoading, PathsThatMustNotBeOpened) {
  Site site;
  // The program lives in cgi-bin; a valid template one level up must stay out of reach.
  site.write("cgi-bin/.keep", "");
  site.copy_fixture("t_feedback.tpl", "x.tpl");
  site.copy_fixture("t_feedback.tpl", "cgi-bin/forms/t_feedback.tpl");
  site.copy_fixture("t_feedback.tpl", "cgi-bin/forms/a..b.tpl");
  site.copy_fixture("t_feedback.tpl", "cgi-bin/..x.tpl");
  site.copy_fixture("t_feedback.tpl", "cgi-bin/C:x.tpl");
  site.copy_fixture("t_feedback.tpl", "cgi-bin/x.tpl:stream");
  site.write("cgi-bin/folder.tpl/inside.tpl", fixture("t_feedback.tpl"));
  site.write("cgi-bin/empty.tpl", "");
  const std::string absolute = site.dir() + "/x.tpl";
  std::string absolute_backslashed = absolute;
  for (char& c : absolute_backslashed)
    if (c == '/') c = '\\';
  struct Case {
    std::string query;
    std::string expected;
  } cases[] = {
      {"missing.tpl", kLoading},
      {"folder.tpl", kLoading},
      {"forms", kLoading},
      {"../x.tpl", kLoading},
      {"..\\x.tpl", kLoading},
      {"a/../../x.tpl", kLoading},
      {"forms/../../x.tpl", kLoading},
      {"forms\\..\\..\\x.tpl", kLoading},
      {"forms/..\\../x.tpl", kLoading},
      {"forms/../forms/t_feedback.tpl", kLoading},
      {"..", kLoading},
      {"/etc/passwd", kLoading},
      {absolute, kLoading},
      {absolute_backslashed, kLoading},
      {"\\etc\\passwd", kLoading},
      {"C:x.tpl", kLoading},
      {"C:\\x.tpl", kLoading},
      {"x.tpl:stream", kLoading},
      // Paths below the program's directory open as they should.
      {"forms/t_feedback.tpl", feedback_error()},
      {"forms\\t_feedback.tpl", feedback_error()},
      {"./forms/t_feedback.tpl", feedback_error()},
      {"forms/a..b.tpl", feedback_error()},
      {"..x.tpl", feedback_error()},
      {"folder.tpl/inside.tpl", feedback_error()},
      {"empty.tpl", tag_missing("SENDER")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ProcessRun run;
    run.program = site.program();
    run.argv0 = site.dir() + "/cgi-bin/postlark";
    run.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "0"}, {"QUERY_STRING", c.query}};
    ProcessResult r = run_process(run);
    if (differs_by_design(r, c.query)) continue;
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(TemplateLoading, TextModeReading) {
  Site site;
  const std::string lf = fixture("t_feedback.tpl");
  std::string crlf_text;
  for (char c : lf) crlf_text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  site.write("crlf.tpl", crlf_text);
  site.write("ctrlz.tpl", replaced(lf, "<FORMDATA>", "\x1a<FORMDATA>"));
  site.write("ctrlz-end.tpl", crlf_text + "\x1a");
  site.write("zero.tpl", replaced(lf, "<FORMDATA>", std::string(1, '\0') + "<FORMDATA>"));
  struct Case {
    const char* query;
    std::string expected;
  } cases[] = {
      // CR LF pairs arrive as LF: the page's line ends are single CR LF pairs.
      {"crlf.tpl", feedback_error()},
      {"ctrlz.tpl", tag_missing("FORMDATA")},
      {"ctrlz-end.tpl", feedback_error()},
      {"zero.tpl", tag_missing("FORMDATA")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(site.post(c.query, "").out, c.expected);
  }
}

TEST(TemplateLoading, ReadTemplateFileInProcess) {
  char dir_template[] = "/tmp/postlark-read-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"CR LF", "<SENDER>\r\na@b\r\n</SENDER>\r\n", "<SENDER>\na@b\n</SENDER>\n"},
      {"lone CR", "a\rb", "a\rb"},
      {"byte 26", "before\x1a" "after", "before"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/t.tpl";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    std::optional<std::string> text = postlark::read_template_file(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
  EXPECT_FALSE(postlark::read_template_file(dir + "/none.tpl").has_value());
  EXPECT_FALSE(postlark::read_template_file(dir).has_value());
  std::system(("rm -rf '" + dir + "'").c_str());
}

// --- Sections --------------------------------------------------------------------------------

TEST(TemplateSections, TagMissingForEveryRequiredSection) {
  Site site;
  const std::string good = fixture("t_feedback.tpl");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases;
  for (std::string tag : {"SENDER", "SMTPSERVER", "ERRTEMPLATE", "SUBJECT", "SUCCEEDMSG", "MSGBODY", "FORMDATA"}) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    cases.push_back({tag + " opening tag", without(good, open), tag_missing(tag)});
    cases.push_back({tag + " closing tag", without(good, close), tag_missing("/" + tag)});
    cases.push_back({tag + " both tags", without(without(good, open), close), tag_missing(tag)});
    cases.push_back({tag + " closing tag before the opening tag", close + "\n" + without(good, close),
                     tag_missing("/" + tag)});
  }
  // The first failure in the order of the sections counts.
  cases.push_back({"SMTPSERVER and SUBJECT", without(without(good, "<SMTPSERVER>"), "<SUBJECT>"),
                   tag_missing("SMTPSERVER")});
  cases.push_back({"closing SENDER and opening MSGBODY", without(without(good, "</SENDER>"), "<MSGBODY>"),
                   tag_missing("/SENDER")});
  cases.push_back({"empty template", "", tag_missing("SENDER")});
  cases.push_back({"words only", "This file has no sections at all.\n", tag_missing("SENDER")});
  // Optional sections with a tag missing are never reported.
  cases.push_back({"no RSUBJECT end", without(good, "</RSUBJECT>"), feedback_error()});
  cases.push_back({"no RMSGBODY", without(without(good, "<RMSGBODY>"), "</RMSGBODY>"), feedback_error()});
  cases.push_back({"no DFILE", without(without(good, "<DFILE>"), "</DFILE>"), feedback_error()});
  cases.push_back({"DFILEFORMAT unfinished", without(good, "</DFILEFORMAT>"), feedback_error()});
  cases.push_back({"RECIPIENTS missing", without(good, "<RECIPIENTS>"), feedback_error()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("t.tpl", c.text);
    ProcessResult r = site.post("t.tpl", "");
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(TemplateSections, TagsInAnyCase) {
  Site site;
  std::string text = fixture("t_feedback.tpl");
  for (std::string tag : {"SENDER", "SMTPSERVER", "RECIPIENTS", "SUBJECT", "RSUBJECT", "MSGBODY", "RMSGBODY",
                          "DFILE", "DFILEFORMAT", "SUCCEEDMSG", "ERRTEMPLATE", "FORMDATA"}) {
    std::string lower = tag, mixed = tag;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 1; i < mixed.size(); ++i)
      mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
    text = replaced(text, "<" + tag + ">", "<" + lower + ">");
    text = replaced(text, "</" + tag + ">", "</" + mixed + ">");
  }
  site.write("t.tpl", text);
  EXPECT_EQ(site.post("t.tpl", "").out, feedback_error());
}

struct SectionCase {
  const char* name;
  std::string text;
  const char* open;
  const char* close;
  std::optional<std::string> section;
};

TEST(TemplateSections, ExtractSectionInProcess) {
  const std::vector<SectionCase> cases = {
      {"plain", "<SENDER>a@b.c</SENDER>", "<SENDER>", "</SENDER>", "a@b.c"},
      {"lower and mixed case", "<sender>a@b.c</Sender>", "<SENDER>", "</SENDER>", "a@b.c"},
      {"nothing trimmed", "<SENDER>\n  a@b.c \n</SENDER>", "<SENDER>", "</SENDER>", "\n  a@b.c \n"},
      {"empty section", "<SUBJECT></SUBJECT>", "<SUBJECT>", "</SUBJECT>", ""},
      {"first of two", "<SUBJECT>one</SUBJECT><SUBJECT>two</SUBJECT>", "<SUBJECT>", "</SUBJECT>", "one"},
      {"a tag inside another section counts", "<MSGBODY>see <SUBJECT>x</SUBJECT> here</MSGBODY>", "<SUBJECT>",
       "</SUBJECT>", "x"},
      {"first closing tag, wherever it is", "<SUBJECT>a</SUBJECT>b</SUBJECT>", "<SUBJECT>", "</SUBJECT>", "a"},
      {"optional, opening tag absent", "x</RSUBJECT>", "<RSUBJECT>", "</RSUBJECT>", std::nullopt},
      {"optional, closing tag absent", "<RSUBJECT>x", "<RSUBJECT>", "</RSUBJECT>", std::nullopt},
      {"optional, closing tag in front", "</RSUBJECT>x<RSUBJECT>y", "<RSUBJECT>", "</RSUBJECT>", std::nullopt},
      {"RSUBJECT is not SUBJECT", "<RSUBJECT>r</RSUBJECT>", "<SUBJECT>", "</SUBJECT>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> section = postlark::find_section(c.text, c.open, c.close);
    EXPECT_EQ(section ? std::optional<std::string>(std::string(*section)) : std::nullopt, c.section);
  }
}

TEST(TemplateSections, OptionalSectionsInProcess) {
  const std::string required =
      "<SENDER>s</SENDER><SMTPSERVER>h</SMTPSERVER><ERRTEMPLATE>e</ERRTEMPLATE><SUBJECT>j</SUBJECT>"
      "<SUCCEEDMSG>ok</SUCCEEDMSG><MSGBODY>m</MSGBODY>";
  struct Case {
    const char* name;
    std::string extra;
    std::optional<std::string> reply_subject, reply_body, data_file, data_format;
  } cases[] = {
      {"none", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"all", "<RSUBJECT>rs</RSUBJECT><RMSGBODY>rb</RMSGBODY><DFILE>log.txt</DFILE><DFILEFORMAT>f</DFILEFORMAT>", "rs",
       "rb", "log.txt", "f"},
      {"DFILEFORMAT without DFILE", "<DFILEFORMAT>f</DFILEFORMAT>", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"DFILE without DFILEFORMAT", "<DFILE>log.txt</DFILE>", std::nullopt, std::nullopt, "log.txt", std::nullopt},
      {"RSUBJECT unfinished", "<RSUBJECT>rs", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const postlark::TemplateConfig config = postlark::read_template_text(required + c.extra);
    auto text_of = [](const std::optional<postlark::TemplateText>& text) {
      return text ? std::optional<std::string>(text->text) : std::nullopt;
    };
    EXPECT_EQ(config.sender, "s");
    EXPECT_EQ(config.smtp_server, "h");
    EXPECT_EQ(config.error_template, "e");
    EXPECT_EQ(config.subject.text, "j");
    EXPECT_EQ(config.success_message.text, "ok");
    EXPECT_EQ(config.message_body.text, "m");
    EXPECT_EQ(text_of(config.reply_subject), c.reply_subject);
    EXPECT_EQ(text_of(config.reply_body), c.reply_body);
    EXPECT_EQ(config.data_file, c.data_file);
    EXPECT_EQ(text_of(config.data_format), c.data_format);
  }
}

// --- Validation ----------------------------------------------------------------------------

TEST(TemplateValidation, TypeRulesInProcess) {
  struct Case {
    std::int32_t type;
    std::string value;
    bool invalid;
  } cases[] = {
      {postlark::FIELD_INT, "-12.5", false},
      {postlark::FIELD_INT, "(55)/12-34", false},
      {postlark::FIELD_INT, "", false},
      {postlark::FIELD_INT, "0123456789", false},
      {postlark::FIELD_INT, "()*+,-./", false},
      {postlark::FIELD_INT, "12a", true},
      {postlark::FIELD_INT, "1 000", true},
      {postlark::FIELD_INT, "+49 30", true},
      {postlark::FIELD_INT, "'", true},  // 39, just below '('
      {postlark::FIELD_INT, ":", true},  // 58, just above '9'
      {postlark::FIELD_INT, "12\x80", true},
      {postlark::FIELD_INT, "\xff", true},
      // An address the automatic reply would refuse fails too: text on both sides of the one '@'.
      {postlark::FIELD_EMAIL, "@.", true},
      {postlark::FIELD_EMAIL, ".@", true},
      {postlark::FIELD_EMAIL, "a@.", false},
      {postlark::FIELD_EMAIL, ".@b", false},
      {postlark::FIELD_EMAIL, "ann@example.org", false},
      {postlark::FIELD_EMAIL, "Ann.Lee+forms@Example.ORG", false},
      {postlark::FIELD_EMAIL, "ann@example.org,bob@example.org", true},
      {postlark::FIELD_EMAIL, "ann@example.org bob@example.org", true},
      {postlark::FIELD_EMAIL, "ann@example.org\nbob@example.org", true},
      {postlark::FIELD_EMAIL, "ann@example.org\r", true},
      {postlark::FIELD_EMAIL, "<ann@example.org>", true},
      {postlark::FIELD_EMAIL, "ann@exa@mple.org", true},
      {postlark::FIELD_EMAIL, "ann@example.org;bob@example.org", true},
      {postlark::FIELD_EMAIL, std::string(242, 'a') + "@example.org", false},  // 254 characters
      {postlark::FIELD_EMAIL, std::string(243, 'a') + "@example.org", true},
      {postlark::FIELD_EMAIL, "ann.example.org", true},
      {postlark::FIELD_EMAIL, "ann@example", true},
      {postlark::FIELD_EMAIL, "", true},
      {postlark::FIELD_TEXT, "", false},
      {postlark::FIELD_TEXT, "anything <at> all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + c.value + "'");
    postlark::MailRequest request{postlark::FormInput{}};
    postlark::FieldSpec record;
    record.key = "f=";
    record.type = c.type;
    record.value = c.value;
    request.check_type(record);
    EXPECT_EQ(record.type_invalid, c.invalid ? 1 : 0);
    EXPECT_EQ(request.has_errors, c.invalid ? 1 : 0);
  }
}

TEST(TemplateValidation, RequiredRulesInProcess) {
  struct Case {
    const char* name;
    std::int32_t required;
    std::optional<std::string> value;
    bool missing;
  } cases[] = {
      {"absent", 1, std::nullopt, true},     {"empty", 1, "", true},       {"one blank", 1, " ", false},
      {"a value", 1, "Ann", false},          {"not required, absent", 0, std::nullopt, false},
      {"not required, empty", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    postlark::MailRequest request{postlark::FormInput{}};
    postlark::FieldSpec record;
    record.key = "f=";
    record.required = c.required;
    record.value = c.value;
    request.check_required(record);
    EXPECT_EQ(record.missing, c.missing ? 1 : 0);
    EXPECT_EQ(request.has_errors, c.missing ? 1 : 0);
  }
  // A missing field, or one the form does not hold, is never type-checked.
  postlark::MailRequest request{postlark::FormInput{}};
  postlark::FieldSpec record;
  record.type = postlark::FIELD_EMAIL;
  record.missing = true;
  record.value = "";
  request.check_type(record);
  EXPECT_EQ(record.type_invalid, 0);
  record.missing = false;
  record.value.reset();
  request.check_type(record);
  EXPECT_EQ(record.type_invalid, 0);
  EXPECT_EQ(request.has_errors, 0);
}

// One failing field closes every list, so each case ends with the error page.
struct CheckCase {
  const char* name;
  std::string declarations;
  std::string body;
  std::string items;  // the items before the closing "<li>stop"
};

TEST(TemplateValidation, ErrorPageItems) {
  Site site;
  const std::string base = set_section(fixture("t_feedback.tpl"), "ERRTEMPLATE", "<ul>$err$</ul>");
  const std::string required_name = "<li>name= is a required field. Please go back";
  const std::string bad_n = "<li>Invalid type in n=, Please go back";
  const std::string bad_e = "<li>Invalid type in e=, Please go back";
  const std::vector<CheckCase> cases = {
      {"required, absent", "<NAME=\"name\" REQUIRED>", "", required_name},
      {"required, empty", "<NAME=\"name\" REQUIRED>", "name=", required_name},
      {"required, one blank", "<NAME=\"name\" REQUIRED>", "name=+", ""},
      {"required, given", "<NAME=\"name\" REQUIRED>", "name=Ann", ""},
      {"INT -12.5", "<NAME=\"n\" TYPE=\"INT\">", "n=-12.5", ""},
      {"INT (55)/12-34", "<NAME=\"n\" TYPE=\"INT\">", "n=(55)%2F12-34", ""},
      {"INT empty", "<NAME=\"n\" TYPE=\"INT\">", "n=", ""},
      {"INT 12a", "<NAME=\"n\" TYPE=\"INT\">", "n=12a", bad_n},
      {"INT 1 000", "<NAME=\"n\" TYPE=\"INT\">", "n=1+000", bad_n},
      {"INT +49 30", "<NAME=\"n\" TYPE=\"INT\">", "n=%2B49+30", bad_n},
      {"EMAIL a@b.c", "<NAME=\"e\" TYPE=\"EMAIL\">", "e=a@b.c", ""},
      {"EMAIL @.", "<NAME=\"e\" TYPE=\"EMAIL\">", "e=@.", bad_e},
      {"EMAIL two addresses", "<NAME=\"e\" TYPE=\"EMAIL\">", "e=a@b.c,+d@e.f", bad_e},
      {"EMAIL without @", "<NAME=\"e\" TYPE=\"EMAIL\">", "e=ann.example.org", bad_e},
      {"EMAIL without .", "<NAME=\"e\" TYPE=\"EMAIL\">", "e=ann%40example", bad_e},
      {"EMAIL empty, not required", "<NAME=\"e\" TYPE=\"EMAIL\">", "e=", bad_e},
      {"EMAIL absent, not required", "<NAME=\"e\" TYPE=\"EMAIL\">", "x=1", ""},
      {"required INT, empty", "<NAME=\"n\" REQUIRED TYPE=\"INT\">", "n=",
       "<li>n= is a required field. Please go back"},
      {"declared messages", "<NAME=\"n\" REQUIRED TYPE=\"INT\" REQUIREDERR=\"Give n.\" TYPEERR=\"Digits.\">",
       "n=x", "<li>Digits."},
      {"two failures in declaration order", "<NAME=\"first\" REQUIRED>\n<NAME=\"second\" TYPE=\"INT\">",
       "second=x&first=", "<li>first= is a required field. Please go back<li>Invalid type in second=, Please go back"},
      {"COMPUTE changes nothing", "<NAME=\"n\" COMPUTE=\"n*2\" COMPUTEERR=\"Bad.\">", "n=abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("t.tpl", set_section(base, "FORMDATA",
                                    c.declarations + "\n<NAME=\"stop\" REQUIRED REQUIREDERR=\"stop\">\n"));
    ProcessResult r = site.post("t.tpl", c.body);
    EXPECT_EQ(r.out, failure_page(400, "", "<ul>" + c.items + "<li>stop</ul>"));
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(TemplateErrorPage, MarkerRules) {
  Site site;
  const std::string base = fixture("t_guestbook.tpl");
  const std::string item = "<li>name= is a required field. Please go back";
  struct Case {
    const char* name;
    std::string error_template;
    std::string page;
  } cases[] = {
      {"one-line template", "Please correct: $err$ Thank you", "Please correct: " + item + " Thank you"},
      {"no marker", "Sorry, something is wrong.", ""},
      {"marker in capitals", "Please correct: $ERR$!", "Please correct: " + item + "!"},
      {"marker twice", "A $err$ B $err$ C", "A " + item + " B  C"},
      {"lines around the marker", "<ul>\n$err$\n</ul>\n", "<ul>\n" + item + "\n</ul>\n"},
      {"marker only", "$err$", item},
      {"references around the marker", "[$city$] $err$ [$note$]", "[Oslo] " + item + " [a&lt;b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("t.tpl", set_section(base, "ERRTEMPLATE", c.error_template));
    ProcessResult r = site.post("t.tpl", "city=Oslo&note=a%3Cb");
    EXPECT_EQ(r.out, failure_page(400, "", c.page));
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(TemplateErrorPage, SizeLimits) {
  Site site;
  const std::string base = set_section(fixture("t_guestbook.tpl"), "FORMDATA",
                                       "<NAME=\"name\" REQUIRED REQUIREDERR=\"Name.\">\n<NAME=\"comment\">");
  const std::string too_big =
      failure_page(500, "Mail send error", "Maximum size reached on &lt;errTemplate&gt;.  Please trim it down");
  const std::string over_15k = failure_page(
      500, "Mail send error",
      "Your message body is over 15k (15360 bytes).  Please trim down in &lt;msgbody&gt; and/or &lt;rmsgbody&gt; in "
      "your template file");
  auto escaped_lt = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "&lt;";
    return s;
  };
  auto encoded_lt = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "%3C";
    return s;
  };
  struct Case {
    const char* name;
    std::string error_template;
    std::string body;
    std::string expected;
  } cases[] = {
      // The page text is the text in front, "<li>Name." (9) and the text behind.
      {"page of 15359 characters", std::string(15350, 'x') + "$err$", "", failure_page(400, "", std::string(15350, 'x') +
                                                                                           "<li>Name.")},
      {"page of 15360 characters", std::string(15351, 'x') + "$err$", "", too_big},
      {"text behind the marker", "$err$" + std::string(15351, 'y'), "", too_big},
      {"text behind the marker fits", "$err$" + std::string(15350, 'y'), "",
       failure_page(400, "", "<li>Name." + std::string(15350, 'y'))},
      {"far over", std::string(20000, 'x') + "$err$", "", too_big},
      {"no marker: the text is not used", std::string(20000, 'x'), "", failure_page(400, "", "")},
      // The page text fits; the substituted text is "<li>Name.[" (10), the value and "]".
      {"substituted text of 15359", "$err$[$comment$]", "comment=" + std::string(15348, 'v'),
       failure_page(400, "", "<li>Name.[" + std::string(15348, 'v') + "]")},
      {"substituted text of 15360", "$err$[$comment$]", "comment=" + std::string(15349, 'v'), over_15k},
      // The limit counts the value as written into the page, escaped.
      {"escaped value of 15359", "$err$[$comment$]", "comment=" + encoded_lt(3837),
       failure_page(400, "", "<li>Name.[" + escaped_lt(3837) + "]")},
      {"escaped value over the limit", "$err$[$comment$]", "comment=" + encoded_lt(3838), over_15k},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("t.tpl", set_section(base, "ERRTEMPLATE", c.error_template));
    ProcessResult r = site.post("t.tpl", c.body);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(TemplateErrorPage, OutsideValuesAreEscapedTemplateTextIsNot) {
  Site site;
  const std::string base = set_section(
      set_section(fixture("t_feedback.tpl"), "ERRTEMPLATE",
                  "<h1>Check \"this\" & that</h1><p>Card: $card$</p><p>Agent: $http_user_agent$</p><ul>$err$</ul>"),
      "FORMDATA",
      "<NAME=\"card\" TYPE=\"INT\" TYPEERR=\"Digits & dashes only, 'please'.\">\n"
      "<NAME=\"stop\" REQUIRED REQUIREDERR=\"stop\">");
  site.write("t.tpl", base);
  struct Case {
    const char* name;
    std::string body;
    std::string agent;
    std::string card, agent_shown;
  } cases[] = {
      {"script in a field", "card=%3Cscript%3Ealert('x')%3C%2Fscript%3E", "Bot",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;", "Bot"},
      {"quotes and brackets", "card=%22a%22+%3E+b", "Bot \"<b>\" & co", "&quot;a&quot; &gt; b",
       "Bot &quot;&lt;b&gt;&quot; &amp; co"},
      {"a '$' in a value stays", "card=5%24+off", "$HOME$", "5$ off", "$HOME$"},
      {"entities are escaped again", "card=x", "&amp;", "x", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = site.post("t.tpl", c.body, {{"HTTP_USER_AGENT", c.agent}});
    EXPECT_EQ(r.out, failure_page(400, "", "<h1>Check \"this\" & that</h1><p>Card: " + c.card + "</p><p>Agent: " +
                                          c.agent_shown + "</p><ul><li>Digits & dashes only, 'please'.<li>stop</ul>"));
  }
}

TEST(TemplateErrorPage, NoMailForAFailingForm) {
  // The template's mail server is a loopback socket that listens but never accepts: any
  // connection attempt of the program would wait in its queue.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Site site;
  site.write("t.tpl", set_section(fixture("t_feedback.tpl"), "SMTPSERVER",
                                  "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));
  struct Case {
    const char* query;
    std::string body;
    std::string expected;
  } cases[] = {
      {"t.tpl", "card=12&email=x%40y.z&desk=desk%40example.org", feedback_error()},
      {"t.tpl&debug", "card=12&email=x%40y.z&desk=desk%40example.org", feedback_error()},
      {"t.tpl", "name=%3CAnn%3E&card=1x&desk=desk%40example.org",
       feedback_error("<li>Your card number has digits only.", "&lt;Ann&gt;")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + std::string(" ") + c.body);
    ProcessResult r = site.post(c.query, c.body);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a request with a failing form connected to the mail server";
  close(listener);
}

}  // namespace
}  // namespace postlark_test
