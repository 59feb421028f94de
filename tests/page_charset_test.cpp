// What every page says of itself and of the bytes it shows, through the built program as a
// process: the character set in the head's Content-type and in the opening's <meta charset>
// (the template's CHARSET, when it is a name, for the template's pages; UTF-8 for the rest),
// and control bytes of the form, the environment and the mail server shown as U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string R = "\xEF\xBF\xBD";

// `sections` stand first: the first of two sections of one name counts.
std::string page_template(const std::string& server, const std::string& sections) {
  return sections + "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n<SUBJECT>A note</SUBJECT>\n"
         "<MSGBODY>$note$</MSGBODY>\n"
         "<SUCCEEDMSG><p>$note$</p><p>$http_user_agent$</p></SUCCEEDMSG>\n"
         "<ERRTEMPLATE><p>$note$</p><p>$http_user_agent$</p><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED REQUIREDERR=\"Please tell us your name.\">\n<NAME=\"note\">\n"
         "<NAME=\"to\" SENDTO>\n</FORMDATA>\n";
}

struct Posted {
  ProcessResult result;
  int connections = 0;
};

// One request to a template with `sections` and a mail server of its own (or, with
// `script`, one that plays it).
Posted post_to(const std::string& sections, const std::string& form, const Env& env = {},
               std::vector<PeerStep> script = {}, const std::string& query = "notes.tpl") {
  Site site;
  SmtpPeer peer = script.empty() ? SmtpPeer() : SmtpPeer(std::move(script));
  site.write("notes.tpl", page_template(peer.server(), sections));
  Posted p;
  p.result = site.post(query, form, env);
  peer.finish(1);
  p.connections = peer.connections();
  return p;
}

std::string sent_form(const std::string& note) { return "name=Ann&note=" + url_encode(note) + "&to=owner%40ok.test"; }
std::string unsent_form(const std::string& note) { return "note=" + url_encode(note) + "&to=owner%40ok.test"; }

// The first byte of `out` that is a control byte other than tab, CR and LF, or npos.
std::size_t raw_control(const std::string& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) return i;
  }
  return std::string::npos;
}

TEST(TemplatePages, ControlBytesOfTheFormAndTheEnvironmentAreShownAsReplacementCharacters) {
  // Every control byte a form can carry (a zero byte refuses the form), in order.
  std::string every_control, every_control_shown;
  for (int b = 1; b < 0x20; ++b) {
    every_control += static_cast<char>(b);
    every_control_shown += b == '\t' || b == '\r' || b == '\n' ? std::string(1, static_cast<char>(b)) : R;
  }
  every_control += '\x7f';
  every_control_shown += R;
  struct Case {
    const char* what;
    std::string note, agent;              // the form's value and HTTP_USER_AGENT (none when empty)
    std::string note_shown, agent_shown;  // as the pages show them
  } cases[] = {
      {"ESC, 0x01 and DEL", "a\x1b[2Jb\x01" "c\x7f", "", "a" + R + "[2Jb" + R + "c" + R, ""},
      {"tab and CR LF stay", "a\tb\r\nc", "", "a\tb\r\nc", ""},
      {"ESC, 0x01, DEL, tab and CR LF among markup", "<\x1b>\t&\x01\r\n\x7f\"", "",
       "&lt;" + R + "&gt;\t&amp;" + R + "\r\n" + R + "&quot;", ""},
      {"every control byte", every_control, "", every_control_shown, ""},
      {"an environment value", "plain", "Agent\x1b[31m\x01\x7f\tX", "plain", "Agent" + R + "[31m" + R + R + "\tX"},
      {"UTF-8 and bytes above DEL stay", "Zo\xc3\xab \x80", "", "Zo\xc3\xab \x80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Env env = c.agent.empty() ? Env{} : Env{{"HTTP_USER_AGENT", c.agent}};
    const std::string shown = "<p>" + c.note_shown + "</p><p>" + c.agent_shown + "</p>";

    Posted sent = post_to("", sent_form(c.note), env);
    EXPECT_EQ(sent.result.out, page_head(200, "") + crlf(shown));
    EXPECT_EQ(raw_control(sent.result.out), std::string::npos);
    EXPECT_EQ(sent.connections, 1);

    Posted refused = post_to("", unsent_form(c.note), env);
    EXPECT_EQ(refused.result.out, page_head(400, "") + crlf(shown + "<ul><li>Please tell us your name.</ul>"));
    EXPECT_EQ(raw_control(refused.result.out), std::string::npos);
    EXPECT_EQ(refused.connections, 0);
  }
}

TEST(TemplatePages, TheTemplatesOwnTextKeepsItsControlBytes) {
  // The administrator's text is written as it stands; only the value in it is escaped.
  Posted p = post_to("<SUCCEEDMSG>\x1b[1m$note$\x01</SUCCEEDMSG>\n", sent_form("x\x1by"));
  EXPECT_EQ(p.result.out, page_head(200, "") + "\x1b[1mx" + R + "y\x01");
}

TEST(TemplatePages, TheMailServersRepliesShowControlBytesAsReplacementCharacters) {
  // A failure page with the dialogue so far: the refusal and the greeting before it.
  Posted refused = post_to("", sent_form("hi"), {},
                           {greeting({"220 peer\x1b[5m.test\r\n"}), reply({"250 ok\r\n"}),
                            reply({"550 no\x01 sender\x7f\tthere\r\n"})});
  const std::string& page = refused.result.out;
  EXPECT_EQ(page.rfind(page_head(502, "Mail error occured"), 0), 0u) << page;
  EXPECT_NE(page.find("220 peer" + R + "[5m.test"), std::string::npos) << page;
  EXPECT_NE(page.find("550 no" + R + " sender" + R + "\tthere"), std::string::npos) << page;
  EXPECT_EQ(raw_control(page), std::string::npos) << page;

  // The debug page's transcript.
  Posted debug = post_to("<DEBUG>on</DEBUG>\n", sent_form("hi"), {}, {greeting({"220 peer\x1b[5m.test\x01\r\n"})},
                         "notes.tpl&debug");
  const std::string prefix = page_head(200, "rfc821 mail transaction process") + "<pre>220 peer" + R + "[5m.test" + R;
  EXPECT_EQ(debug.result.out.rfind(prefix, 0), 0u) << debug.result.out;
  EXPECT_EQ(raw_control(debug.result.out), std::string::npos) << debug.result.out;
}

TEST(TemplatePages, TheCharsetSectionNamesTheCharacterSetWhenItIsAName) {
  struct Case {
    const char* what;
    std::string section;  // the CHARSET section's text; none when empty
    std::string charset;  // what the pages name
  } cases[] = {
      {"no CHARSET section", "", "UTF-8"},
      {"ISO-8859-1", "<CHARSET>iso-8859-1</CHARSET>\n", "iso-8859-1"},
      {"blanks and line breaks around it", "<CHARSET>\r\n windows-1252\t\n</CHARSET>\n", "windows-1252"},
      {"letters, digits and -_.:", "<CHARSET>ISO_8859-1:1987.x</CHARSET>\n", "ISO_8859-1:1987.x"},
      {"utf-8 as written", "<CHARSET>utf-8</CHARSET>\n", "utf-8"},
      {"40 characters", "<CHARSET>" + std::string(40, 'a') + "</CHARSET>\n", std::string(40, 'a')},
      {"an empty section", "<CHARSET></CHARSET>\n", "UTF-8"},
      {"blanks only", "<CHARSET> \n </CHARSET>\n", "UTF-8"},
      {"a blank inside", "<CHARSET>iso 8859-1</CHARSET>\n", "UTF-8"},
      {"a quote and markup", "<CHARSET>utf-8\"><script>x</script></CHARSET>\n", "UTF-8"},
      {"a parameter", "<CHARSET>utf-8;q=1</CHARSET>\n", "UTF-8"},
      {"a line break inside", "<CHARSET>utf-8\r\nX-Evil: 1</CHARSET>\n", "UTF-8"},
      {"a control byte", "<CHARSET>utf-8\x01</CHARSET>\n", "UTF-8"},
      {"a mail charset character that is no page's", "<CHARSET>x+y</CHARSET>\n", "UTF-8"},
      {"41 characters", "<CHARSET>" + std::string(41, 'a') + "</CHARSET>\n", "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Posted sent = post_to(c.section, sent_form("Hi"));
    EXPECT_EQ(sent.result.out, page_head(200, "", c.charset) + "<p>Hi</p><p></p>");
    Posted refused = post_to(c.section, unsent_form("Hi"));
    EXPECT_EQ(refused.result.out,
              page_head(400, "", c.charset) + "<p>Hi</p><p></p><ul><li>Please tell us your name.</ul>");
  }
}

TEST(TemplatePages, EveryPageAfterTheFormNamesTheTemplatesCharset) {
  const std::string latin = "<CHARSET>iso-8859-1</CHARSET>\n";
  const std::string type = "Content-type: text/html; charset=iso-8859-1\r\n";

  Posted not_allowed = post_to(latin, "name=Ann&note=Hi&to=stranger%40ok.test");
  EXPECT_EQ(not_allowed.result.out, page_head(403, "Mail error", "iso-8859-1") +
                                        "The address in to= is not allowed.  Please list it in the "
                                        "&lt;recipients&gt; section of the template file" + PAGE_END);
  EXPECT_EQ(not_allowed.connections, 0);

  Posted debug = post_to(latin + "<DEBUG>on</DEBUG>\n", sent_form("Hi"), {}, {}, "notes.tpl&debug");
  EXPECT_EQ(debug.result.out.rfind(page_head(200, "rfc821 mail transaction process", "iso-8859-1") + "<pre>", 0), 0u)
      << debug.result.out;

  Posted redirect = post_to(latin + "<REDIRECT>/thanks</REDIRECT>\n", sent_form("Hi"));
  EXPECT_EQ(redirect.result.out, "Status: 303 See Other\r\nLocation: /thanks\r\n" + type + "\r\n" +
                                     program_page_start("See Other", "iso-8859-1") +
                                     "<a href=\"/thanks\">/thanks</a>" + PAGE_END);

  // IIS takes the whole head from the program: the status line, then the same lines.
  Posted iis = post_to(latin, sent_form("Hi"), {{"SERVER_SOFTWARE", "Microsoft-IIS/10.0"}});
  EXPECT_EQ(iis.result.out, "HTTP/1.0 200 OK\r\n" + type + "\r\n\r\n" + page_opening("iso-8859-1") + "<p>Hi</p><p></p>");

  // A JSON answer is no page: its content type stays as it is.
  Posted json = post_to(latin, sent_form("Hi"), {{"HTTP_ACCEPT", "application/json"}});
  EXPECT_EQ(json.result.out, "Status: 200 OK\r\nContent-type: application/json\r\n\r\n{\"ok\":true}");
}

TEST(TemplatePages, ThePagesBeforeTheTemplateAreUtf8) {
  // The template names another character set; the request's own pages come before it counts.
  Site site;
  SmtpPeer peer;
  site.write("notes.tpl", page_template(peer.server(), "<CHARSET>iso-8859-1</CHARSET>\n"));
  struct Case {
    const char* what;
    ProcessResult result;
    std::string expected;
  } cases[] = {
      {"a GET",
       site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "notes.tpl"}}),
       failure_page(405, "Form Submit Error", "You must submit a form with a POST method.")},
      {"no CONTENT_LENGTH",
       site.run({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "notes.tpl"}}),
       failure_page(400, "No data", "Your browser didn't send any content.  Is it not POST capable?")},
      {"an invalid escape", site.post("notes.tpl", "name=Ann&note=%zz"),
       failure_page(400, "Postlark error", "Invalid escape sequence")},
      {"a template that cannot be loaded", site.post("missing.tpl", sent_form("Hi")),
       failure_page(404, "Error loading template file",
                    "Error occured loading the template file.  Please contact your system administrator")},
  };
  peer.finish(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result.out, c.expected);
  }
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace postlark_test
