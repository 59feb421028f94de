// What a request tells the web server: the HTTP status of its page, and the one log line it
// writes on standard error, for every way a request can end. The whole of stderr is compared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cgi/request_log.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

// Sent as it stands, with a bare '@'. The email field is the visitor's address, and desk chooses
// the recipient.
const std::string ORDER_FORM = "name=Ann&email=ann@example.org&item=book&desk=desk@example.org";
// Given to the program as REMOTE_ADDR and expected back in the log line's remote pair.
const std::string REMOTE = "203.0.113.7";

// Reads from the source tree, not from the folder of a Site, so a test has to write the text into
// its site itself.
std::string fixture(const std::string& name) { return read_file(source_dir() + "/tests/data/smtp/" + name); }

// The shared order template with DEBUG switched on, which the case with "&debug" in its query
// needs. Host and placeholder port are replaced together, so server must hold both.
std::string order_template(const std::string& server) {
  std::string text = fixture("order.tpl") + "<DEBUG>on</DEBUG>\n";
  replace_all(text, "127.0.0.1:PORT", server);
  return text;
}

// The status line of a CGI answer: "Status: 404 Not Found" gives 404; 0 when there is none.
int status_of(const std::string& out) {
  // Eight characters of "Status: " and three digits make 11, the least that can be read. The
  // length check keeps a cut-off line from being taken for a status.
  if (out.compare(0, 8, "Status: ") != 0 || out.size() < 11) return 0;
  // Takes just the three digits: in "Status: 404 Not Found" they stand at positions 8 to 10. Text
  // there that does not start as a number makes stoi throw.
  return std::stoi(out.substr(8, 3));
}

// The expected whole of standard error: the prefix, the pairs and one line end. A second line or a
// stray message makes the comparison fail.
std::string log_line(const std::string& pairs) { return "postlark: " + pairs + "\n"; }

// One way for a request to end: what goes in, how the mail server behaves, and the status and log
// pairs that must come out.
struct LogCase {
  const char* name;
  std::string query = "order.tpl";
  std::string body = ORDER_FORM;
  Env env;                                   // changes of the POST environment
  // Three states: no value means a refused connection, an empty list means the peer's default
  // behaviour, and a filled list is the script to play.
  std::optional<std::vector<PeerStep>> peer;  // none: the template names a port that refuses
  std::string change_from, change_to;        // one change to the template
  int status;
  std::string log;  // the key=value pairs behind "postlark: "
};

// Runs the program once for each case and checks its exit status, the HTTP status and the log
// line, so a new pair or a new order of pairs needs a change in this table.
TEST(RequestLog, EveryOutcomeHasItsStatusAndItsLine) {
  // The start of the line for each case whose query names order.tpl. The "&debug" behind the name
  // is not part of the logged template.
  const std::string t = "template=order.tpl remote=" + REMOTE + " ";
  // An empty list, which is not the same as std::nullopt: there is a mail server, and it takes the
  // mail.
  const std::vector<PeerStep> accept_all;  // the peer's default: greet, take everything
  // The scripts answer in the order of the dialogue. In the case where the reply is refused, six
  // steps carry the order through to "250 taken"; the seventh, 451, meets the reply's MAIL FROM.
  // So messages is 1, replies_failed is 1, and the visitor still gets a 200. With 554 as the
  // answer to HELO nothing has gone out, and the line has step=HELO, code=554 and messages=0.
  const LogCase cases[] = {
      {"sent: the order and one reply", "order.tpl", ORDER_FORM, {}, accept_all, "", "", 200,
       t + "outcome=sent messages=2 record=written"},
      {"the debug page", "order.tpl&debug", ORDER_FORM, {}, accept_all, "", "", 200,
       t + "outcome=sent page=debug messages=2 record=written"},
      {"not a POST", "order.tpl", "", {{"REQUEST_METHOD", "GET"}}, std::nullopt, "", "", 405,
       t + "outcome=failed status=405 page=\"Form Submit Error\" record=none"},
      {"no CONTENT_LENGTH", "order.tpl", "", {{"CONTENT_LENGTH", "-"}}, std::nullopt, "", "", 400,
       t + "outcome=failed status=400 page=\"No data\" record=none"},
      {"negative length", "order.tpl", "a=1", {{"CONTENT_LENGTH", "-5"}}, std::nullopt, "", "", 400,
       t + "outcome=failed status=400 page=\"No data\" record=none"},
      {"body over the limit", "order.tpl", "a=1", {{"CONTENT_LENGTH", "1048577"}}, std::nullopt, "", "", 413,
       t + "outcome=failed status=413 page=\"No data\" record=none"},
      {"bad escape", "order.tpl", "name=%zz", {}, std::nullopt, "", "", 400,
       t + "outcome=failed status=400 page=\"Postlark error\" record=none"},
      {"no such template", "nothere.tpl", ORDER_FORM, {}, std::nullopt, "", "", 404,
       "template=nothere.tpl remote=" + REMOTE +
           " outcome=failed status=404 page=\"Error loading template file\" record=none"},
      {"not a template's name", "orders.txt", ORDER_FORM, {}, std::nullopt, "", "", 404,
       "template=orders.txt remote=" + REMOTE +
           " outcome=failed status=404 page=\"Error loading template file\" record=none"},
      {"validation: a required field empty", "order.tpl", "name=&item=book&desk=desk@example.org", {},
       std::nullopt, "", "", 400, t + "outcome=invalid status=400 fields=name record=none"},
      {"a recipient not listed", "order.tpl", "name=Ann&desk=eve@example.net", {}, std::nullopt, "", "", 403,
       t + "outcome=failed status=403 page=\"Mail error\" field=desk record=none"},
      {"a tag missing", "order.tpl", ORDER_FORM, {}, std::nullopt, "<SUBJECT>", "<SUBJEKT>", 500,
       t + "outcome=failed status=500 page=\"Tag missing\" record=none"},
      {"no SENDTO field", "order.tpl", ORDER_FORM, {}, std::nullopt, " SENDTO>", ">", 500,
       t + "outcome=failed status=500 page=\"Mail error\" record=none"},
      {"the mail server refuses the connection", "order.tpl", ORDER_FORM, {}, std::nullopt, "", "", 502,
       t + "outcome=failed status=502 page=\"Socket Error\" step=connect record=none"},
      {"HELO refused", "order.tpl", ORDER_FORM, {},
       std::vector<PeerStep>{greeting({"220 peer.test\r\n"}), reply({"554 no\r\n"})}, "", "", 502,
       t + "outcome=failed status=502 page=\"Mail error occured\" step=HELO code=554 messages=0 record=none"},
      {"closed at MAIL FROM", "order.tpl", ORDER_FORM, {},
       std::vector<PeerStep>{greeting({"220 peer.test\r\n"}), reply({"250 hi\r\n"}), close_connection()}, "", "",
       502, t + "outcome=failed status=502 page=\"Mail error occured\" step=\"MAIL FROM\" code=none messages=0 "
                "record=none"},
      {"the message refused at its end", "order.tpl", ORDER_FORM, {},
       std::vector<PeerStep>{greeting({"220 peer.test\r\n"}), reply({"250 hi\r\n"}), reply({"250 ok\r\n"}),
                             reply({"250 ok\r\n"}), reply({"354 go\r\n"}), reply({"552 too big\r\n"})},
       "", "", 502,
       t + "outcome=failed status=502 page=\"Mail error occured\" step=\"end of data\" code=552 messages=0 "
           "record=none"},
      {"the reply's MAIL FROM refused after the order went", "order.tpl", ORDER_FORM, {},
       std::vector<PeerStep>{greeting({"220 peer.test\r\n"}), reply({"250 hi\r\n"}), reply({"250 ok\r\n"}),
                             reply({"250 ok\r\n"}), reply({"354 go\r\n"}), reply({"250 taken\r\n"}),
                             reply({"451 later\r\n"})},
       "", "", 200, t + "outcome=sent messages=1 replies_failed=1 record=written"},
      {"DFILE named like a template", "order.tpl", ORDER_FORM, {}, accept_all, "<DFILE>orders.txt",
       "<DFILE>orders.tpl", 200,
       t + "outcome=sent messages=2 record=failed reason=\"not written to orders.tpl: the name of a data file must "
           "not end in .tpl\""},
      {"blanks, quotes and control characters are escaped", "my \"order\"\x01.tpl&debug", ORDER_FORM,
       {{"REMOTE_ADDR", "a b\x1b[31m"}}, std::nullopt, "", "", 404,
       "template=\"my \\\"order\\\"\\x01.tpl\" remote=\"a b\\x1b[31m\" outcome=failed status=404 "
       "page=\"Error loading template file\" record=none"},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // Made for each case and kept until its end, as its address goes into the template when the
    // case has no peer.
    RefusedPort refused;
    std::optional<SmtpPeer> peer;
    if (c.peer) {
      // An empty list must choose the constructor without arguments, which gives the default peer;
      // a filled one is handed over as the script.
      if (c.peer->empty()) peer.emplace();
      else peer.emplace(*c.peer);
    }
    // The address is known only once the peer or the refused port exists, so the template's text
    // is built after them.
    std::string text = order_template(peer ? peer->server() : refused.server());
    if (!c.change_from.empty()) {
      std::size_t at = text.find(c.change_from);
      // Stops the test if the fixture no longer holds the text, since the case would otherwise run
      // with an unchanged template.
      ASSERT_NE(at, std::string::npos);
      // Changes the first place only. For "<SUBJECT>" that is the opening tag, which is enough for
      // the program to report the tag as missing.
      text.replace(at, c.change_from.size(), c.change_to);
    }
    site.write("order.tpl", text);
    // The POST environment with the case's changes; a value "-" takes the variable away.
    Env env{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(c.body.size())},
            {"QUERY_STRING", c.query}, {"REMOTE_ADDR", REMOTE}};
    // Each change first drops the variable and then adds the new value, so that a name does not
    // stand twice in the environment. The value "-5" is an ordinary one; only a lone "-" removes.
    for (const auto& [name, value] : c.env) {
      // There is no step in the loop's head: erase returns the element behind the removed one, and
      // stepping on from there would skip it.
      for (auto it = env.begin(); it != env.end();)
        it = it->first == name ? env.erase(it) : it + 1;
      if (value != "-") env.emplace_back(name, value);
    }
    ProcessResult r = site.run(env, c.body);
    if (peer) peer->finish();
    // A failure page is still a finished request, so the program ends with 0 and the failure shows
    // in the HTTP status alone.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(status_of(r.out), c.status) << r.out.substr(0, 200);
    // Compared whole, so this also proves that nothing else was written to standard error.
    EXPECT_EQ(r.err, log_line(c.log));
  }
}

// No field value, message text, typed address or server text reaches the log.
TEST(RequestLog, HoldsNothingTheVisitorTyped) {
  Site site;
  SmtpPeer peer;
  site.write("order.tpl", order_template(peer.server()));
  // Each value carries a word that occurs nowhere in the expected line, so the searches below
  // cannot match by chance.
  ProcessResult r = site.post(
      "order.tpl", "name=Secret+Sam&email=sam.private@example.org&item=hidden+treasure&desk=desk@example.org",
      {{"REMOTE_ADDR", REMOTE}, {"HTTP_USER_AGENT", "agent-secret"}});
  peer.finish();
  // Already rules out every leak in this run; the loop below adds the name of the text that got
  // through.
  EXPECT_EQ(r.err, log_line("template=order.tpl remote=" + REMOTE + " outcome=sent messages=2 record=written"));
  // One piece from each source: the name, the typed address, the item, the chosen recipient, the
  // browser's header and the mail server's text.
  for (const char* secret : {"Secret", "sam.private", "treasure", "desk@", "agent-secret", "peer.test"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
}

// A data file that cannot be written: the visitor still gets the success page (the mail has
// gone out), no record is written, and the log says why.
TEST(RequestLog, AnUnwritableDataFileIsReportedInTheLog) {
  // The reason is both the expected text and the switch for the set-up: the loop looks for
  // "missing/" and "directory" in it, so a change of wording can change what is prepared.
  struct Case {
    const char* name;
    bool needs_a_user_without_root;
    std::string reason;
  } cases[] = {
      {"a folder where the file should be", false, "cannot open orders.txt: Is a directory"},
      {"a file that may not be written", true, "cannot open orders.txt: Permission denied"},
      {"a folder that does not exist", false, "cannot open missing/orders.txt: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The permission bits do not hold root back, so the write would succeed and the expected
    // reason would not appear.
    if (c.needs_a_user_without_root && geteuid() == 0) continue;  // root writes any file
    Site site;
    SmtpPeer peer;
    std::string text = order_template(peer.server());
    // Only the template changes; the folder is not created, and that is the point of the case.
    if (c.reason.find("missing/") != std::string::npos) replace_all(text, "<DFILE>orders.txt", "<DFILE>missing/orders.txt");
    site.write("order.tpl", text);
    // "No such file or directory" holds the word "directory" too, so the second condition keeps
    // that case out. Writing a file below orders.txt makes orders.txt itself a folder.
    if (c.reason.find("directory") != std::string::npos && c.reason.find("missing/") == std::string::npos)
      site.write("orders.txt/keep", "");
    // The file has to exist before its mode can be changed. With 0444 it can be read by all, which
    // the check at the end needs, and written by none.
    if (c.needs_a_user_without_root) {
      site.write("orders.txt", "");
      chmod((site.dir() + "/orders.txt").c_str(), 0444);
    }
    ProcessResult r = site.post("order.tpl", ORDER_FORM, {{"REMOTE_ADDR", REMOTE}});
    peer.finish();
    // The page is the one for a full success, because a visitor who saw a failure might send the
    // order again.
    EXPECT_EQ(r.out, page_head(200, "") + crlf("Order taken for ann@example.org."));
    // The order and the automatic reply: both went out although the record failed.
    EXPECT_EQ(peer.messages().size(), 2u);
    // The reason holds blanks, so it stands in quotes, and it comes last in the line.
    EXPECT_EQ(r.err, log_line("template=order.tpl remote=" + REMOTE + " outcome=sent messages=2 record=failed reason=\"" +
                              c.reason + "\""));
    // The file was empty before, so any byte in it would mean that part of a record was written.
    if (c.needs_a_user_without_root) {
      EXPECT_EQ(site.read("orders.txt"), "");
    }
  }
}

// The prompt's text and the administrator's tool write no log line.
TEST(RequestLog, NoLineOutsideARequest) {
  Site site;
  // With an empty environment there is no request at all, and the program shows its prompt.
  ProcessResult prompt = site.run({});
  EXPECT_EQ(prompt.err, "");
  site.write("order.tpl", order_template("127.0.0.1:1"));
  // A query string without REQUEST_METHOD does not make a request either, so the template's name
  // alone must not lead to a log line.
  ProcessResult plain = site.run({{"QUERY_STRING", "order.tpl"}});
  EXPECT_EQ(plain.err, "");
}

// The severity of the line in the system log, for every outcome and status that a request
// can end with (grep set_outcome and fail_with_page across the sources).
TEST(RequestLog, SeverityFollowsTheOutcome) {
  using postlark::platform::LogSeverity;
  // The four facts that decide the severity, and the result. A failed record outranks trouble with
  // the mail: with both, the severity is error. Among failed requests the status decides: 400,
  // 403, 405 and 413 are notices, 404 and 500 errors, 502 a warning. A request without an outcome
  // gives a warning.
  struct Case {
    const char* name;
    const char* outcome;
    int status;
    const char* record;
    // Trouble with the mail although the outcome is "sent", such as an automatic reply that
    // failed.
    bool mail_trouble;
    LogSeverity severity;
  } cases[] = {
      {"sent, record written", "sent", 200, "written", false, LogSeverity::info},
      {"sent, no DFILE", "sent", 200, "none", false, LogSeverity::info},
      {"sent, an automatic reply failed", "sent", 200, "written", true, LogSeverity::warning},
      {"sent, the record failed", "sent", 200, "failed", false, LogSeverity::error},
      {"sent, the record and a reply failed", "sent", 200, "failed", true, LogSeverity::error},
      {"the field checks' error page", "invalid", 400, "none", false, LogSeverity::info},
      {"a honeypot hit", "honeypot", 200, "none", false, LogSeverity::info},
      {"a listed origin's preflight", "preflight", 204, "none", false, LogSeverity::info},
      {"over the LIMIT", "limited", 429, "none", false, LogSeverity::info},
      {"no body, a bad escape", "failed", 400, "none", false, LogSeverity::notice},
      {"a recipient not listed, an origin not listed", "failed", 403, "none", false, LogSeverity::notice},
      {"not a POST", "failed", 405, "none", false, LogSeverity::notice},
      {"a body over the limit", "failed", 413, "none", false, LogSeverity::notice},
      {"the template cannot be loaded", "failed", 404, "none", false, LogSeverity::error},
      {"a fault of the template or the state file", "failed", 500, "none", false, LogSeverity::error},
      {"the mail server unreachable or refusing", "failed", 502, "none", false, LogSeverity::warning},
      {"no outcome", "", 200, "none", false, LogSeverity::warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postlark::log_severity(c.outcome, c.status, c.record, c.mail_trouble), c.severity);
  }
}

// A request's log takes the facts of the table from what the request noted, and the system
// log's text is the line on standard error without its "postlark: " and its line end.
TEST(RequestLog, TheSystemLogGetsTheLineWithItsSeverity) {
  using postlark::RequestLog;
  using postlark::platform::LogSeverity;
  // Each case plays the calls a request makes on its log, in their order, and gives the severity
  // and the text that must follow.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they know
    // is the log they are given.
    void (*note)(RequestLog&);
    LogSeverity severity;
    std::string message;
  } cases[] = {
      {"sent", [](RequestLog& l) { l.set_outcome("sent"); l.set("messages", "2"); l.record_written(); },
       LogSeverity::info, "template=contact.tpl remote=203.0.113.7 outcome=sent messages=2 record=written"},
      {"a reply failed",
       [](RequestLog& l) {
         l.set_outcome("sent");
         l.set("messages", "1");
         // This pair turns the severity from info to warning; the outcome stays "sent" and the
         // record is written.
         l.set("replies_failed", "1");
         l.record_written();
       },
       LogSeverity::warning,
       "template=contact.tpl remote=203.0.113.7 outcome=sent messages=1 replies_failed=1 record=written"},
      {"out of time after the message",
       [](RequestLog& l) {
         l.set_outcome("sent");
         l.set("messages", "1");
         // Again a pair that makes a sent request a warning. No record call follows, so the line
         // ends with record=none.
         l.set("smtp", "out of time");
       },
       LogSeverity::warning,
       "template=contact.tpl remote=203.0.113.7 outcome=sent messages=1 smtp=\"out of time\" record=none"},
      {"the record failed",
       [](RequestLog& l) {
         l.set_outcome("sent");
         // Gives two pairs, record=failed and the reason, and raises the severity to error.
         l.record_failed("cannot open log.txt: Permission denied");
       },
       LogSeverity::error,
       "template=contact.tpl remote=203.0.113.7 outcome=sent record=failed "
       "reason=\"cannot open log.txt: Permission denied\""},
      {"the mail server refused",
       [](RequestLog& l) {
         l.set_outcome("failed", 502, "Mail error occured");
         // The blank in the value puts it in quotes in the line, while the code 553 stays bare.
         // The severity comes from the 502, not from these pairs.
         l.set("step", "MAIL FROM");
         l.set("code", "553");
       },
       LogSeverity::warning,
       "template=contact.tpl remote=203.0.113.7 outcome=failed status=502 page=\"Mail error occured\" "
       "step=\"MAIL FROM\" code=553 record=none"},
      {"not a POST", [](RequestLog& l) { l.set_outcome("failed", 405, "Form Submit Error"); }, LogSeverity::notice,
       "template=contact.tpl remote=203.0.113.7 outcome=failed status=405 page=\"Form Submit Error\" record=none"},
      {"escaped values stay escaped",
       [](RequestLog& l) {
         // The line feed must come out as \x0a, or one request could write two lines. The "%s" has
         // to pass through unchanged, as text and not as a format.
         l.set_outcome("failed", 500, "Tag\nmissing %s");
       },
       LogSeverity::error,
       "template=contact.tpl remote=203.0.113.7 outcome=failed status=500 page=\"Tag\\x0amissing %s\" record=none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    // Supplies the template and remote pairs that open every message, so it comes before the
    // case's own calls.
    log.begin("contact.tpl", "203.0.113.7");
    c.note(log);
    EXPECT_EQ(log.severity(), c.severity);
    EXPECT_EQ(log.message(), c.message);
    // Both texts come from the same log, so what the system log gets and what standard error gets
    // cannot drift apart unnoticed.
    EXPECT_EQ(log.line(), "postlark: " + c.message + "\n");
  }
}

}  // namespace
}  // namespace postlark_test
