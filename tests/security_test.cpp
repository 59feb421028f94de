// What an anonymous visitor who controls the query string, the body and CONTENT_LENGTH, and
// a mail server that works against the program, must never achieve: a data file read as a
// template, a forged record, the transcript without the template's consent, a process held
// without end, memory multiplied by the body, or mail sent and then a failure page.
// Everything runs through the built program as a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/in_process.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

const std::string LOADING_PAGE =
    failure_page(404, "Error loading template file",
                 "Error occured loading the template file.  Please contact your system administrator");
const std::string OVER_15K_PAGE =
    failure_page(500, "Mail send error",
                 "Your message body is over 15k (15360 bytes).  Please trim down in &lt;msgbody&gt; and/or "
                 "&lt;rmsgbody&gt; in your template file");

// A contact form as the examples were once laid out: the data file beside the template, in
// the program's folder, with a record format that holds what the visitor typed.
std::string contact_template(const std::string& server, const std::string& dfile = "contact-log.txt") {
  return "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n"
         "<SUBJECT>Message from $name$</SUBJECT>\n<RSUBJECT>Re: $name$</RSUBJECT>\n"
         "<MSGBODY>Name: $name$\nMessage:\n$message$\n</MSGBODY>\n"
         "<RMSGBODY>Hello $name$, we have your message.\n</RMSGBODY>\n"
         "<DFILE>" +
         dfile +
         "</DFILE>\n<DFILEFORMAT>contact;$name$;$email$;$message$;$http_user_agent$</DFILEFORMAT>\n"
         "<SUCCEEDMSG>Thank you, $name$.</SUCCEEDMSG>\n<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"email\" REQUIRED TYPE=\"EMAIL\" RESPONDTO>\n"
         "<NAME=\"message\">\n<NAME=\"recipient\" SENDTO>\n</FORMDATA>\n";
}

const std::string GOOD_FORM = "name=Ann&email=ann%40ok.test&message=Hi&recipient=owner%40ok.test";

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// --- The data file as a template -----------------------------------------------------------

TEST(Security, ARecordCanNeverBeLoadedAsATemplate) {
  Site site;
  SmtpPeer peer;
  SmtpPeer target;  // where the forged template would send its mail
  site.write("contact.tpl", contact_template(peer.server()));
  // The visitor's value holds a whole template: sections, a relay to any address, a data file
  // of its own choosing, a page that shows the environment.
  const std::string forged = "<SENDER>boss@victim.test</SENDER><SMTPSERVER>" + target.server() +
                             "</SMTPSERVER><RECIPIENTS>anyone@victim.test</RECIPIENTS><SUBJECT>spam</SUBJECT>"
                             "<MSGBODY>spam</MSGBODY><DFILE>owned.html</DFILE><DFILEFORMAT>x</DFILEFORMAT>"
                             "<SUCCEEDMSG>$document_root$ $secret_token$</SUCCEEDMSG><ERRTEMPLATE>$err$"
                             "</ERRTEMPLATE><FORMDATA><NAME=\"to\" SENDTO></FORMDATA>";
  ProcessResult first = site.post("contact.tpl", "name=Ann&email=ann%40ok.test&message=" + url_encode(forged) +
                                                     "&recipient=owner%40ok.test");
  peer.finish();
  ASSERT_EQ(first.out, page_head(200, "") + "Thank you, Ann.");
  ASSERT_NE(site.read("contact-log.txt").find("<SMTPSERVER>"), std::string::npos);

  for (const char* query : {"contact-log.txt", "contact-log.txt&debug", "./contact-log.txt", "contact-log.txt%00.tpl"}) {
    SCOPED_TRACE(query);
    ProcessResult r = site.post(query, "to=anyone%40victim.test", {{"SECRET_TOKEN", "s3cret"}});
    EXPECT_EQ(r.out, LOADING_PAGE);
    EXPECT_FALSE(site.exists("owned.html"));
  }
  target.finish(1);
  EXPECT_EQ(target.connections(), 0);
}

TEST(Security, OnlyFilesNamedAsTemplatesAreLoaded) {
  Site site;
  // Every file holds the start of a template: one that is loaded says which tag it misses.
  const std::string text = "<SENDER>a@ok.test</SENDER>\n";
  for (const char* name : {"t.tpl", "U.TPL", "m.Tpl", "t.tpl.txt", "t.tpl.", "log.txt", "tpl", "dir.tpl/x.tpl"})
    site.write(name, text);
  const std::string loaded =
      failure_page(500, "Tag missing", "&lt;SMTPSERVER&gt; is missing, please recheck your template file");
  struct Case {
    const char* query;
    const std::string& page;
  } cases[] = {
      {"t.tpl", loaded},           {"U.TPL", loaded},       {"m.Tpl", loaded},
      {"dir.tpl/x.tpl", loaded},   {"t.tpl&debug", loaded}, {"t.tpl.txt", LOADING_PAGE},
      {"t.tpl.", LOADING_PAGE},    {"dir.tpl/", LOADING_PAGE}, {"dir.tpl", LOADING_PAGE},
      {"t.tpl%00", LOADING_PAGE},  {"t.tpl%00.txt", LOADING_PAGE}, {"t.tpl%20", LOADING_PAGE},
      {"log.txt", LOADING_PAGE},   {"tpl", LOADING_PAGE},   {"t.tp", LOADING_PAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(site.post(c.query, GOOD_FORM).out, c.page);
  }
}

TEST(Security, NoFileNamedLikeATemplateIsEverWritten) {
  // The template itself, new names in any case, and names Windows would store as a template.
  for (const char* dfile : {"contact.tpl", "new.tpl", "NEW.TPL", "logs/x.Tpl", "new.tpl.", "new.tpl .", "new.tpl "}) {
    SCOPED_TRACE(dfile);
    Site site;
    SmtpPeer peer;
    const std::string text = contact_template(peer.server(), dfile);
    site.write("contact.tpl", text);
    site.write("logs/.keep", "");
    ProcessResult r = site.post("contact.tpl", GOOD_FORM);
    peer.finish();
    // The mail went out; only the record is refused.
    EXPECT_EQ(r.out, page_head(200, "") + "Thank you, Ann.");
    EXPECT_EQ(peer.messages().size(), 2u);
    EXPECT_EQ(site.read("contact.tpl"), text);
    for (const char* name : {"new.tpl", "NEW.TPL", "logs/x.Tpl", "new.tpl.", "new.tpl .", "new.tpl "})
      EXPECT_FALSE(site.exists(name)) << name;
  }
}

// --- Records --------------------------------------------------------------------------------

TEST(Security, OneSubmissionWritesOneRecordLine) {
  struct Case {
    const char* name;
    std::string message;
    std::string agent;
    std::string record;
  } cases[] = {
      {"LF in a value", "Hi%0acontact;Forged Person;f@ok.test;x;y", "",
       "contact;Ann;ann@ok.test;Hi contact;Forged Person;f@ok.test;x;y;\r\n"},
      {"CR in a value", "Hi%0dcontact;Forged", "", "contact;Ann;ann@ok.test;Hi contact;Forged;\r\n"},
      {"CR LF in a value", "Hi%0d%0acontact;Forged", "", "contact;Ann;ann@ok.test;Hi  contact;Forged;\r\n"},
      {"LF in an environment value", "Hi", "Agent\ncontact;Forged", "contact;Ann;ann@ok.test;Hi;Agent contact;Forged\r\n"},
      {"CR LF in an environment value", "Hi", "Agent\r\ncontact;Forged",
       "contact;Ann;ann@ok.test;Hi;Agent  contact;Forged\r\n"},
      {"CR in an environment value", "Hi", "Agent\rx", "contact;Ann;ann@ok.test;Hi;Agent x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", contact_template(peer.server()));
    Env env;
    if (!c.agent.empty()) env.push_back({"HTTP_USER_AGENT", c.agent});
    ProcessResult r = site.post(
        "contact.tpl", "name=Ann&email=ann%40ok.test&message=" + c.message + "&recipient=owner%40ok.test", env);
    peer.finish();
    EXPECT_EQ(r.out, page_head(200, "") + "Thank you, Ann.");
    const std::string record = site.read("contact-log.txt");
    EXPECT_EQ(record, c.record);
    EXPECT_EQ(count_lines(record), 1u);
    // The mail keeps what was typed: only the record is made one line.
    ASSERT_EQ(peer.messages().size(), 2u);
  }
}

TEST(Security, ANewDataFileIsReadableByOwnerAndGroupOnly) {
  Site site;
  SmtpPeer peer;
  site.write("contact.tpl", contact_template(peer.server()));
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(site.post("contact.tpl", GOOD_FORM).out, page_head(200, "") + "Thank you, Ann.");
  struct stat st {};
  ASSERT_EQ(stat((site.dir() + "/contact-log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

// --- Sizes: checked before anything is sent --------------------------------------------------

TEST(Security, ATextOverItsLimitEndsTheRequestBeforeAnythingIsSent) {
  const std::string lt4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "%3C";
    return s;
  }();
  struct Case {
    const char* name;
    std::string section, text;  // the section changed, and its new text
    std::string message;        // the message field's value, URL-encoded
  } cases[] = {
      // 4,000 characters fit the mail and the record; escaped as &lt; they do not fit the page.
      {"the success page, escaped", "SUCCEEDMSG", "You wrote: $message$", lt4000},
      {"the subject", "SUBJECT", "$message$", std::string(15400, 'x')},
      {"the reply subject", "RSUBJECT", "$message$", std::string(15400, 'x')},
      {"the reply body", "RMSGBODY", "$message$", std::string(15400, 'x')},
      {"the record", "DFILEFORMAT", "$message$", std::string(15400, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    std::string text = contact_template(peer.server());
    std::size_t open = text.find("<" + c.section + ">") + c.section.size() + 2;
    text.replace(open, text.find("</" + c.section + ">") - open, c.text);
    // The main body stays small, so that only the text of the case is over the limit.
    site.write("contact.tpl", text);
    ProcessResult r = site.post(
        "contact.tpl", "name=Ann&email=ann%40ok.test&message=" + c.message + "&recipient=owner%40ok.test");
    peer.finish(1);
    EXPECT_EQ(r.out, OVER_15K_PAGE);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_FALSE(site.exists("contact-log.txt"));
  }
}

// --- Memory ------------------------------------------------------------------------------------

#ifndef POSTLARK_TEST_SANITIZED
// The peak resident size of the program for one request, measured by /usr/bin/time (a small
// process of its own, so that the figure is the program's and not a copy of this one's).
long peak_kib(const Site& site, const std::string& query, const std::string& body) {
  const std::string report = site.dir() + "/peak.txt";
  ProcessRun run;
  run.program = "/usr/bin/time";
  run.args = {"-f", "%M", "-o", report, site.program()};
  run.env = {{"REQUEST_METHOD", "POST"},
             {"CONTENT_LENGTH", std::to_string(body.size())},
             {"QUERY_STRING", query}};
  run.input = body;
  ProcessResult r = run_process(run);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string text = read_file(report);
  return std::atol(text.c_str());
}

// A template of `fields` fields whose names, made of `letter`, all differ in length, and one
// recipient field.
std::string many_lengths_template(int fields, char letter = '9') {
  std::string t =
      "<SENDER>a@ok.test</SENDER><SMTPSERVER>127.0.0.1:1</SMTPSERVER><SUBJECT>s</SUBJECT><MSGBODY>m</MSGBODY>"
      "<SUCCEEDMSG>ok</SUCCEEDMSG><ERRTEMPLATE>$err$</ERRTEMPLATE><FORMDATA>\n";
  for (int i = 1; i <= fields; ++i) t += "<NAME=\"" + std::string(static_cast<std::size_t>(i), letter) + "\">\n";
  return t + "<NAME=\"t0\" SENDTO>\n</FORMDATA>\n";
}

// 1 MiB of distinct fifteen-letter names, each followed by '=': one text of a different
// length to look up for every field, at every '=' of the body.
std::string distinct_pieces_body() {
  std::mt19937 random(7);
  std::string body;
  while (body.size() + 16 <= (1u << 20)) {
    for (int i = 0; i < 15; ++i) body += static_cast<char>('a' + random() % 26);
    body += '=';
  }
  return body;
}

TEST(SecurityMemory, PeakStaysWithinASmallMultipleOfTheBody) {
  constexpr long BOUND_KIB = 8 * 1024;
  const std::string pieces = distinct_pieces_body();
  // Keys that stand inside the values of the fields before them: every value runs to the
  // end of the body.
  std::string nested;
  for (int i = 1; i <= 1000; ++i) nested += "f" + std::to_string(i) + "=";
  nested += std::string((1u << 20) - nested.size(), 'v');
  std::string nested_template = many_lengths_template(0);
  std::string declarations;
  for (int i = 1; i <= 1000; ++i) declarations += "<NAME=\"f" + std::to_string(i) + "\">\n";
  nested_template.insert(nested_template.find("<NAME=\"t0\""), declarations);

  std::string same_pieces;
  while (same_pieces.size() + 16 <= (1u << 20)) same_pieces += "xxxxxxxxxxxxxxx=";
  const std::string no_recipients = failure_page(
      500, "Mail error", "No recepients.  Please check template file and make sure you have a &lt;sendto&gt; tag");
  const std::string unreadable = failure_page(400, "No data", "The form data could not be read.");
  struct Case {
    const char* name;
    std::string template_text;
    std::string body;
    std::string page;
  } cases[] = {
      // No field is in the body: every lookup searches it all.
      {"254 fields of different name lengths", many_lengths_template(254), pieces, no_recipients},
      {"1000 fields of different name lengths", many_lengths_template(1000), pieces, no_recipients},
      // One field whose name ends with fifteen declared names: its 1 MiB value would be
      // copied for each of them.
      {"254 names found in one another", many_lengths_template(254, 'x'), same_pieces, unreadable},
      // Names inside a value are its text: one field, f1, with the whole body as its value.
      {"1000 names inside one value", nested_template, nested, no_recipients},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.write("t.tpl", c.template_text);
    ProcessResult r = site.post("t.tpl", c.body);
    EXPECT_EQ(r.out, c.page);
    long peak = peak_kib(site, "t.tpl", c.body);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, BOUND_KIB);
  }
}
#endif

// --- Time: nothing from outside holds the process --------------------------------------------
// The program's own limit for the body (60 seconds) is waited by a process; the step's (30
// seconds) by one in the mail dialogue's tests. The other cases run the request in the test
// with short limits.

std::vector<std::string> bytes_of(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

ProcessResult post_within(const Site& site, const std::string& query, const std::string& body,
                          int limit_seconds, bool keep_stdin_open = false, std::size_t content_length = 0) {
  ProcessRun run;
  run.program = site.program();
  run.env = {{"REQUEST_METHOD", "POST"},
             {"CONTENT_LENGTH", std::to_string(content_length ? content_length : body.size())},
             {"QUERY_STRING", query}};
  run.input = body;
  run.keep_stdin_open = keep_stdin_open;
  run.timeout_seconds = limit_seconds;
  return run_process(run);
}

// The dialogue's limits with short values, inside the test process: a tenth of the program's
// step and dialogue times would still be seconds; these are a second or two.
postlark::TimeLimits short_limits() {
  postlark::TimeLimits limits;
  limits.smtp_step_ms = 1000;
  limits.smtp_dialogue_ms = 2000;
  limits.quit_reply_ms = 300;
  return limits;
}

TEST(SecurityTime, AGreetingDrippedEndsWithThePageOfTheStep) {
  Site site;
  // 200 bytes at one every tenth of a second: each within a step's time, all of them far
  // longer than the whole dialogue may take.
  SmtpPeer peer({greeting(bytes_of("220 " + std::string(194, 'x') + "\r\n"), 100)});
  site.write("contact.tpl", contact_template(peer.server()));
  ProcessResult r = request_in_process(site, "contact.tpl", GOOD_FORM, short_limits());
  peer.finish(30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.rfind(page_head(502, "Mail error occured") +
                            "Error occured while communicating with the mail server (SENDTO's HELO).",
                        0),
            0u)
      << r.out.substr(0, 300);
  EXPECT_EQ(peer.messages().size(), 0u);
  EXPECT_FALSE(site.exists("contact-log.txt"));
}

TEST(SecurityTime, AReplyDrippedPastItsStepEndsWithThePageOfTheStep) {
  Site site;
  // The reply to MAIL FROM, a byte every tenth of a second: each byte well within a step's
  // second, the whole reply three seconds, the dialogue's twenty never near.
  SmtpPeer peer({greeting({"220 ready\r\n"}), reply({"250 hi\r\n"}),
                 reply(bytes_of("250 " + std::string(26, 'x') + "\r\n"), 100)});
  site.write("contact.tpl", contact_template(peer.server()));
  postlark::TimeLimits limits = short_limits();
  limits.smtp_dialogue_ms = 20000;
  ProcessResult r = request_in_process(site, "contact.tpl", GOOD_FORM, limits);
  peer.finish(30);
  EXPECT_EQ(r.out.rfind(page_head(502, "Mail error occured") +
                            "Error occured while communicating with the mail server (SENDTO's MAIL FROM).",
                        0),
            0u)
      << r.out.substr(0, 300);
  EXPECT_EQ(peer.messages().size(), 0u);
}

TEST(SecurityTime, ContinuationLinesThatNeverEndEndWithThePageOfTheStep) {
  Site site;
  // Each line comes within the time-out of one receive; together they outlast the dialogue.
  SmtpPeer peer({greeting({"220 ready\r\n"}),
                 reply(std::vector<std::string>(8, "250-still thinking\r\n"), 600)});
  site.write("contact.tpl", contact_template(peer.server()));
  ProcessResult r = request_in_process(site, "contact.tpl", GOOD_FORM, short_limits());
  peer.finish(30);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.rfind(page_head(502, "Mail error occured") +
                            "Error occured while communicating with the mail server (SENDTO's HELO).",
                        0),
            0u)
      << r.out.substr(0, 300);
  EXPECT_EQ(peer.messages().size(), 0u);
}

TEST(SecurityTime, OnceTheMessageIsTakenADrippingServerStillGivesTheSuccessPage) {
  Site site;
  // The main message is accepted; the automatic reply's MAIL FROM is answered one byte every
  // tenth of a second, past the dialogue's time.
  SmtpPeer peer({greeting({"220 ready\r\n"}), reply({"250 hi\r\n"}), reply({"250 ok\r\n"}), reply({"250 ok\r\n"}),
                 reply({"354 go\r\n"}), reply({"250 queued\r\n"}),
                 reply(bytes_of("250 " + std::string(200, 'x') + "\r\n"), 100)});
  site.write("contact.tpl", contact_template(peer.server()));
  ProcessResult r = request_in_process(site, "contact.tpl", GOOD_FORM, short_limits());
  peer.finish(30);
  EXPECT_FALSE(r.timed_out);
  // The mail went out: the visitor must not send it again.
  EXPECT_EQ(r.out, page_head(200, "") + "Thank you, Ann.");
  EXPECT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(site.read("contact-log.txt"), "contact;Ann;ann@ok.test;Hi;\r\n");
}

TEST(SecurityTime, ABodyThatNeverArrivesEndsWithItsPage) {
  Site site;
  site.write("contact.tpl", contact_template("127.0.0.1:1"));
  // Ten bytes of the hundred announced, and the pipe stays open.
  ProcessResult r = post_within(site, "contact.tpl", "name=Ann&e", 100, true, 100);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, failure_page(400, "No data", "The form data did not arrive in time."));
}

}  // namespace
}  // namespace postlark_test
