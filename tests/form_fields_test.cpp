// The form as browsers send it, through the built program and a scripted mail server: whole
// names, every value of a repeated name, nothing read from inside a value. The cases are
// those of the application/x-www-form-urlencoded parser (WHATWG) and of RFC 7578 multipart
// bodies; each one checks what reached the mail server: the RCPT commands and the values
// in the mailed text, or the page and that nothing was sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"

namespace {

using postlark_test::Env;
using postlark_test::failure_page;
using postlark_test::page_head;
using postlark_test::ProcessResult;
using postlark_test::Site;
using postlark_test::SmtpPeer;

std::string form_template(const std::string& server) {
  return "A test form: a checkbox group of recipients, a select that may hold several choices.\n"
         "<SENDER>forms@ok.test</SENDER>\n"
         "<SMTPSERVER>" + server + "</SMTPSERVER>\n"
         "<RECIPIENTS>a@ok.test, b@ok.test, c@ok.test</RECIPIENTS>\n"
         "<SUBJECT>Form</SUBJECT>\n"
         "<MSGBODY>message=[$message$] choice=[$choice$] rcpt=[$rcpt$] email=[$email$] count=[$count$]\n"
         "</MSGBODY>\n"
         "<RMSGBODY>Thanks</RMSGBODY>\n"
         "<SUCCEEDMSG>OK [$choice$]</SUCCEEDMSG>\n"
         "<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<DFILE>log.txt</DFILE>\n"
         "<DFILEFORMAT>$choice$;$rcpt$</DFILEFORMAT>\n"
         "<FORMDATA>\n"
         "<NAME=\"rcpt\" SENDTO>\n"
         "<NAME=\"email\" TYPE=\"EMAIL\" RESPONDTO TYPEERR=\"Check the address.\">\n"
         "<NAME=\"message\">\n"
         "<NAME=\"choice\" REQUIRED REQUIREDERR=\"Pick one.\">\n"
         "<NAME=\"count\" TYPE=\"INT\" TYPEERR=\"Count must be a number.\">\n"
         "</FORMDATA>\n";
}

const std::string UNREADABLE = failure_page(400, "No data", "The form data could not be read.");
const std::string NOT_ALLOWED =
    failure_page(403, "Mail error",
                 "The address in rcpt= is not allowed.  Please list it in the &lt;recipients&gt; section of "
                 "the template file");

std::string error_page(const std::string& items) { return page_head(400, "") + "<ul>" + items + "</ul>"; }

const std::string BOUNDARY = "----formBoundary7MA4YWxkTrZu0gW";
const std::string MULTIPART = "multipart/form-data; boundary=" + BOUNDARY;

// A multipart body of text parts, as a browser writes it.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, value] : parts)
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return body + "--" + BOUNDARY + "--\r\n";
}

struct Case {
  const char* what;
  std::string body;
  std::string content_type;         // empty: URL-encoded
  std::vector<std::string> rcpts;   // every RCPT command's address, main message first
  std::string line = {};            // the first line of the main message's body
  std::string page = {};            // a failure: the whole page, and nothing sent
  std::string log = {};             // a pair the log line must hold
};

// One line of the mailed values; absent fields show as empty.
std::string line(const std::string& message, const std::string& choice, const std::string& rcpt,
                 const std::string& email = "", const std::string& count = "") {
  return "message=[" + message + "] choice=[" + choice + "] rcpt=[" + rcpt + "] email=[" + email + "] count=[" +
         count + "]";
}

std::string body_line(const std::string& text) {
  std::size_t start = text.find("\r\n\r\n");
  if (start == std::string::npos) return "(no body)";
  start += 4;
  return text.substr(start, text.find("\r\n", start) - start);
}

TEST(FormFields, AsBrowsersSendThem) {
  const std::string A = "a%40ok.test";
  const Case cases[] = {
      {"plain fields", "rcpt=" + A + "&email=v%40x.test&message=hi&choice=one", "", {"a@ok.test", "v@x.test"},
       line("hi", "one", "a@ok.test", "v@x.test")},
      // Text a visitor typed into one field never takes over another.
      {"a name inside a value", "message=note%3A+rcpt%3Db%40ok.test&rcpt=" + A + "&choice=1", "", {"a@ok.test"},
       line("note: rcpt=b@ok.test", "1", "a@ok.test")},
      {"an address typed into the message",
       "name=Ann&message=My+old+email%3Dold%40x.test&email=ann%40x.test&rcpt=" + A + "&choice=1", "",
       {"a@ok.test", "ann@x.test"}, line("My old email=old@x.test", "1", "a@ok.test", "ann@x.test")},
      {"a whole field typed into a value", "message=x%26rcpt%3Dc%40ok.test&rcpt=" + A + "&choice=1", "",
       {"a@ok.test"}, line("x&rcpt=c@ok.test", "1", "a@ok.test")},
      // A checkbox group and a select that allows several choices.
      {"a checkbox group of recipients", "rcpt=" + A + "&rcpt=b%40ok.test&choice=1", "", {"a@ok.test", "b@ok.test"},
       line("", "1", "a@ok.test, b@ok.test")},
      {"one unlisted recipient among them", "rcpt=" + A + "&rcpt=evil%40x.test&choice=1", "", {}, "", NOT_ALLOWED},
      {"every choice of a select", "choice=red&choice=green&choice=blue&rcpt=" + A, "", {"a@ok.test"},
       line("", "red, green, blue", "a@ok.test")},
      {"names in other cases are one name", "CHOICE=a&Choice=b&rcpt=" + A, "", {"a@ok.test"},
       line("", "a, b", "a@ok.test")},
      {"a longer name in front of the name itself", "xchoice=1&choice=2&rcpt=" + A, "", {"a@ok.test"},
       line("", "2", "a@ok.test")},
      {"the end of a longer name, when the name itself is absent", "mychoice=1&rcpt=" + A, "", {"a@ok.test"},
       line("", "1", "a@ok.test"), "", "suffix_match=mychoice"},
      // One visitor, one reply: the first value that is not empty.
      {"a reply field given three times", "email=&email=v%40x.test&email=w%40x.test&choice=1&rcpt=" + A, "",
       {"a@ok.test", "v@x.test"}, line("", "1", "a@ok.test", ", v@x.test, w@x.test")},
      {"every value of a typed field is checked", "email=v%40x.test&email=bad&choice=1&rcpt=" + A, "", {}, "",
       error_page("<li>Check the address.")},
      {"INT on every value", "count=1&count=x&choice=1&rcpt=" + A, "", {}, "",
       error_page("<li>Count must be a number.")},
      {"empty values of a typed field pass", "count=&count=7&choice=1&rcpt=" + A, "", {"a@ok.test"},
       line("", "1", "a@ok.test", "", ", 7")},
      {"required: one value filled in", "choice=&choice=x&rcpt=" + A, "", {"a@ok.test"},
       line("", ", x", "a@ok.test")},
      {"required: every value empty", "choice=&choice=&rcpt=" + A, "", {}, "", error_page("<li>Pick one.")},
      {"a name without '=' is an empty value", "choice&rcpt=" + A, "", {}, "", error_page("<li>Pick one.")},
      // The parser's own cases.
      {"a=b=c", "message=a=b=c&choice=1&rcpt=" + A, "", {"a@ok.test"}, line("a=b=c", "1", "a@ok.test")},
      {"&&& and empty pieces", "&&&rcpt=" + A + "&&&choice=1&&", "", {"a@ok.test"}, line("", "1", "a@ok.test")},
      {"=x has an empty name", "=x&choice=1&rcpt=" + A, "", {"a@ok.test"}, line("", "1", "a@ok.test")},
      {"+ is a blank, %2B a plus", "message=1+%2B+1&choice=1&rcpt=" + A, "", {"a@ok.test"},
       line("1 + 1", "1", "a@ok.test")},
      {"%26 and %3D inside values", "message=Smith+%26+Co+%3D+1&choice=1&rcpt=" + A, "", {"a@ok.test"},
       line("Smith & Co = 1", "1", "a@ok.test")},
      {"an escaped name", "ch%6Fice=ok&rcpt=" + A, "", {"a@ok.test"}, line("", "ok", "a@ok.test")},
      // A zero byte anywhere in a name or value: the form is refused, nothing is sent.
      {"%00 in a value", "message=a%00b&choice=1&rcpt=" + A, "", {}, "", UNREADABLE},
      {"%00 in a name", "mess%00age=a&choice=1&rcpt=" + A, "", {}, "", UNREADABLE},
      {"a raw zero byte", std::string("message=a\0b&choice=1&rcpt=", 26) + A, "", {}, "", UNREADABLE},
      // multipart/form-data gives the same fields.
      {"multipart: a part holding another's name",
       multipart({{"message", "rcpt=b@ok.test"}, {"rcpt", "a@ok.test"}, {"choice", "1"}}), MULTIPART, {"a@ok.test"},
       line("rcpt=b@ok.test", "1", "a@ok.test")},
      {"multipart: two parts of one name", multipart({{"choice", "x"}, {"choice", "y"}, {"rcpt", "a@ok.test"}}),
       MULTIPART, {"a@ok.test"}, line("", "x, y", "a@ok.test")},
      {"multipart: a zero byte in a text", multipart({{"message", std::string("a\0b", 3)}, {"rcpt", "a@ok.test"}}),
       MULTIPART, {}, "", UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    SmtpPeer peer;
    site.write("f.tpl", form_template(peer.server()));
    Env extra;
    if (!c.content_type.empty()) extra.push_back({"CONTENT_TYPE", c.content_type});
    ProcessResult r = site.post("f.tpl", c.body, extra);
    peer.finish();
    EXPECT_EQ(r.exit_status, 0);
    if (!c.page.empty()) {
      EXPECT_EQ(r.out, c.page);
      EXPECT_EQ(peer.connections(), 0);
      EXPECT_FALSE(site.exists("log.txt"));
      continue;
    }
    std::vector<std::string> rcpts;
    for (const std::string& command : peer.commands())
      if (command.rfind("RCPT TO:<", 0) == 0) rcpts.push_back(command.substr(9, command.size() - 12));
    EXPECT_EQ(rcpts, c.rcpts);
    ASSERT_FALSE(peer.messages().empty()) << r.out;
    EXPECT_EQ(body_line(peer.messages()[0]), c.line);
    if (!c.log.empty()) EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    else EXPECT_EQ(r.err.find("suffix_match="), std::string::npos) << r.err;
  }
}

// The page and the record show every value joined, as the mail does.
TEST(FormFields, PageAndRecordJoinTheValues) {
  Site site;
  SmtpPeer peer;
  site.write("f.tpl", form_template(peer.server()));
  ProcessResult r = site.post("f.tpl", "choice=red&choice=%3Cb%3E&rcpt=a%40ok.test&rcpt=B%40ok.test");
  peer.finish();
  EXPECT_EQ(r.out, page_head(200, "") + "OK [red, &lt;b&gt;]");
  // A text that begins with a reference gets a blank in front; SENDTO values go lower-cased.
  EXPECT_EQ(site.read("log.txt"), " red, <b>;a@ok.test, b@ok.test\r\n");
}

}  // namespace
