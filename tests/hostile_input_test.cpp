// Requests built to attack the program, run through the built program as a process: template
// paths that climb out, line breaks aimed at headers and SMTP commands, the SMTP smuggling
// sequences, markup aimed at every page, recipients that try to leave the RECIPIENTS list,
// oversized and broken bodies, huge templates. Each case names the clear page or the
// harmless result it gets; a scripted SMTP peer shows exactly what reached the mail server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/windows_build.h"
#include "tests/support/text.h"
#include "tests/support/smtp_peer.h"

namespace {

using postlark_test::as_page_text;
using postlark_test::html_escape;
using postlark_test::normalised;
using postlark_test::url_encode;
using postlark_test::by_build;
using postlark_test::crlf;
using postlark_test::Difference;
using postlark_test::Env;
using postlark_test::failure_page;
using postlark_test::page_head;
using postlark_test::ProcessResult;
using postlark_test::ProcessRun;
using postlark_test::read_file;
using postlark_test::Site;
using postlark_test::SmtpPeer;
using postlark_test::source_dir;
using postlark_test::unstuff;

// RFC 5322: a message line holds at most 998 characters; RFC 5321 4.5.3.1.4: a command line
// at most 512 with its CR LF.
constexpr std::size_t MAX_MESSAGE_LINE = 998;
constexpr std::size_t MAX_COMMAND_LINE = 512;

const std::string LOADING_PAGE =
    failure_page(404, "Error loading template file",
                 "Error occured loading the template file.  Please contact your system administrator");
const std::string NOT_ALLOWED_PAGE =
    failure_page(403, "Mail error",
                 "The address in recipient= is not allowed.  Please list it in the &lt;recipients&gt; section of "
                 "the template file");
const std::string NO_RECIPIENTS_PAGE = failure_page(
    500, "Mail error", "No recepients.  Please check template file and make sure you have a &lt;sendto&gt; tag");
const std::string TOO_LARGE_PAGE = failure_page(413, "No data", "The form data is too large.");
const std::string NEGATIVE_LENGTH_PAGE = failure_page(400, "No data", "Your browser did not send any data from the form");
const std::string UNREADABLE_PAGE = failure_page(400, "No data", "The form data could not be read.");
const std::string BAD_ESCAPE_PAGE = failure_page(400, "Postlark error", "Invalid escape sequence");
const std::string OVER_15K_PAGE =
    failure_page(500, "Mail send error",
                 "Your message body is over 15k (15360 bytes).  Please trim down in &lt;msgbody&gt; and/or "
                 "&lt;rmsgbody&gt; in your template file");
const std::string ERROR_PAGE_FULL =
    failure_page(500, "Mail send error", "Maximum size reached on &lt;errTemplate&gt;.  Please trim it down");

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string fixture(const std::string& name) { return read_file(source_dir() + "/tests/data/hostile/" + name); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The contact fixture with its mail server pointed at `server`.
std::string contact_template(const std::string& server = "127.0.0.1:25") {
  return replace_all(fixture("contact.tpl"), "127.0.0.1:25", server);
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string single_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string host_name() { return postlark_test::local_host(); }

// --- The mail server's view --------------------------------------------------------------

// Sound SMTP data and commands: no CR or LF alone, no line that is a single '.' inside a
// message text (the peer ends a text at the first one), no line over the limits.
void expect_sound_wire(const SmtpPeer& peer) {
  for (const std::string& command : peer.commands()) {
    EXPECT_LE(command.size(), MAX_COMMAND_LINE) << "a command line over 512 characters";
    EXPECT_TRUE(command.size() >= 2 && command.compare(command.size() - 2, 2, "\r\n") == 0 &&
                command.find_first_of("\r\n") == command.size() - 2)
        << "a command line without its single CR LF: " << command.substr(0, 200);
  }
  for (const std::string& text : peer.messages()) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "a message text that does not end with CR LF";
      std::string line = text.substr(start, end - start);
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a lone CR or LF in: " << line.substr(0, 200);
      EXPECT_NE(line, ".");
      EXPECT_LE(line.size(), MAX_MESSAGE_LINE) << "a message line over 998 characters";
      start = end + 2;
    }
  }
}

struct Mail {
  std::vector<std::string> header_names;  // in order; folded lines belong to their header
  std::vector<std::string> header_lines;  // each header with its folded lines, CR LF between
  std::string body;                       // after the blank line, dots taken off as a receiver does
  std::string header(const std::string& name) const {
    for (std::size_t i = 0; i < header_names.size(); ++i)
      if (header_names[i] == name) return header_lines[i];
    return "(no " + name + " header)";
  }
};

Mail read_mail(const std::string& wire) {
  Mail mail;
  std::string text = unstuff(wire);
  std::size_t blank = text.find("\r\n\r\n");
  std::string head = text.substr(0, blank == std::string::npos ? text.size() : blank + 2);
  mail.body = blank == std::string::npos ? std::string() : text.substr(blank + 4);
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !mail.header_lines.empty()) {
      mail.header_lines.back() += "\r\n" + line;
    } else {
      mail.header_names.push_back(line.substr(0, line.find(':')));
      mail.header_lines.push_back(line);
    }
    start = end + 2;
  }
  return mail;
}

// The body as the sender wrote it: quoted-printable decoded (RFC 2045) when the message says so.
std::string decoded_body(const Mail& mail) {
  if (mail.header("Content-Transfer-Encoding") == "Content-Transfer-Encoding: 7bit") return mail.body;
  EXPECT_EQ(mail.header("Content-Transfer-Encoding"), "Content-Transfer-Encoding: quoted-printable");
  std::string out;
  const std::string& text = mail.body;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

const std::vector<std::string> MAIN_HEADERS = {"From",
                                               "Sender",
                                               "Reply-To",
                                               "Subject",
                                               "To",
                                               "X-Mailer",
                                               "Date",
                                               "Message-ID",
                                               "MIME-Version",
                                               "Content-Type",
                                               "Content-Transfer-Encoding"};
const std::vector<std::string> REPLY_HEADERS = {"From",
                                                "Sender",
                                                "Reply-To",
                                                "Subject",
                                                "To",
                                                "X-Mailer",
                                                "Date",
                                                "Message-ID",
                                                "MIME-Version",
                                                "Content-Type",
                                                "Content-Transfer-Encoding",
                                                "Auto-Submitted"};

// --- The contact form and what it gives --------------------------------------------------

struct Visitor {
  std::string name = "Ann";
  std::string email = "visitor@ok.test";
  std::string message = "Hello";
  std::string recipient = "owner@ok.test";
  std::string agent;  // HTTP_USER_AGENT; none when empty
};

std::string form_body(const Visitor& v) {
  return "name=" + url_encode(v.name) + "&email=" + url_encode(v.email) + "&message=" + url_encode(v.message) +
         "&recipient=" + url_encode(v.recipient);
}

Env agent_env(const Visitor& v) { return v.agent.empty() ? Env{} : Env{{"HTTP_USER_AGENT", v.agent}}; }

std::string success_page(const Visitor& v) {
  return page_head(200, "") + crlf("<h1>Thank you, " + html_escape(v.name) + "</h1>\n<p>" + html_escape(v.message) +
                              "</p>\n<p>" + html_escape(v.agent) + "</p>");
}

std::string error_page(const Visitor& v, const std::string& items) {
  return page_head(400, "") + crlf("<h1>Not sent, " + html_escape(v.name) + "</h1>\n<p>" + html_escape(v.message) +
                              "</p>\n<p>" + html_escape(v.agent) + "</p>\n<ul>" + items + "</ul>");
}

std::string main_body(const Visitor& v) {
  return "Name: " + v.name + "\nE-mail: " + v.email + "\nBrowser: " + v.agent + "\nMessage:\n" + v.message + "\n";
}

std::string reply_body(const Visitor& v) { return "Hello " + v.name + ",\nwe have your message:\n" + v.message + "\n"; }

std::vector<std::string> dialogue(const Visitor& v, bool with_reply) {
  std::vector<std::string> commands = {"HELO " + host_name() + "\r\n", "MAIL FROM:<forms@ok.test>\r\n",
                                       "RCPT TO:<" + lower(v.recipient) + ">\r\n", "DATA\r\n", ".\r\n"};
  if (with_reply) {
    for (std::string c : {std::string("MAIL FROM:<forms@ok.test>\r\n"), "RCPT TO:<" + lower(v.email) + ">\r\n",
                          std::string("DATA\r\n"), std::string(".\r\n")})
      commands.push_back(c);
  }
  commands.push_back("QUIT\r\n");
  return commands;
}

// A whole submission of the contact form whose mail goes out: the success page, the exact
// commands, the main message (and the reply when `with_reply`) with their header lines in
// their order, Subject and body as the visitor typed them, and the data file record.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// The reply address of `v` is one that the automatic reply would refuse: the type check of
// the EMAIL field refuses it too, so nothing is sent and no page promises a reply.
void expect_refused_address(const Visitor& v) {
  Site site;
  SmtpPeer peer;
  site.write("contact.tpl", contact_template(peer.server()));
  ProcessResult r = site.post("contact.tpl", form_body(v), agent_env(v));
  peer.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, error_page(v, "<li>Invalid type in email=, Please go back"));
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_FALSE(site.exists("contact-log.txt"));
}

void expect_delivered(const Visitor& v, bool with_reply) {
  if (!with_reply) return expect_refused_address(v);
  Site site;
  SmtpPeer peer;
  site.write("contact.tpl", contact_template(peer.server()));
  ProcessResult r = site.post("contact.tpl", form_body(v), agent_env(v));
  peer.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, success_page(v));
  EXPECT_EQ(peer.commands(), dialogue(v, with_reply));
  expect_sound_wire(peer);
  std::vector<std::string> messages = peer.messages();
  ASSERT_EQ(messages.size(), with_reply ? 2u : 1u);

  Mail mail = read_mail(messages[0]);
  EXPECT_EQ(mail.header_names, MAIN_HEADERS);
  EXPECT_EQ(mail.header("Subject"), "Subject: Message from " + single_line(v.name));
  EXPECT_EQ(mail.header("To"), "To:  " + lower(v.recipient));
  EXPECT_EQ(decoded_body(mail), normalised(main_body(v)) + "\r\n\r\n");
  if (with_reply) {
    Mail reply = read_mail(messages[1]);
    EXPECT_EQ(reply.header_names, REPLY_HEADERS);
    EXPECT_EQ(reply.header("Subject"), "Subject: Re: " + single_line(v.name));
    EXPECT_EQ(reply.header("To"), "To: " + lower(v.email));
    EXPECT_EQ(decoded_body(reply), normalised(reply_body(v)) + "\r\n\r\n");
  }
  // The record holds the values as they are, on one line: a line break in one is a blank.
  // The format begins with a reference, so the record begins with one blank.
  EXPECT_EQ(site.read("contact-log.txt"),
            crlf(" " + one_line(v.name) + ";" + one_line(lower(v.email)) + ";" + one_line(v.message) + "\n"));
}

// --- Template paths -------------------------------------------------------------------------

// The program lies in cgi-bin/ of the site; outside.tpl lies beside that folder, and a
// folder named "%2e%2e" inside it holds literal.tpl under the same name.
struct PathCase {
  const char* name;
  std::string query;
  std::string page;
};

std::string probe_page(const std::string& where) { return page_head(400, "") + crlf(where + "<li>never"); }

TEST(HostileInput, TemplatePathsStayInTheProgramsFolder) {
  Site site;
  site.write("outside.tpl", fixture("outside.tpl"));
  site.write("cgi-bin/inside.tpl", fixture("inside.tpl"));
  site.write("cgi-bin/%2e%2e/outside.tpl", fixture("literal.tpl"));
  const std::string program = site.dir() + "/cgi-bin/postlark";
  ASSERT_EQ(symlink(postlark_test::program_path().c_str(), program.c_str()), 0);

  const std::string inside = probe_page("This template lies in the program's folder.");
  const std::string literal = probe_page("This template lies in a folder named %2e%2e in the program's folder.");
  const std::string outside_path = site.dir() + "/outside.tpl";
  // "./" repeated, "inside.tpl": 1024 characters; one "/" more (an empty component) makes 1025.
  std::string dots;
  while (dots.size() + 10 < 1024) dots += "./";
  const std::string long_inside = dots + "inside.tpl";
  const std::string too_long = dots.substr(2) + ".//inside.tpl";
  const PathCase cases[] = {
      {"plain name works", "inside.tpl", inside},
      {"a path of 1024 characters works", long_inside, by_build(Difference::kLongPaths, inside, LOADING_PAGE)},
      {"a path of 1025 characters", too_long, LOADING_PAGE},
      {"parent folder", "../outside.tpl", LOADING_PAGE},
      {"parent with the debug switch", "../outside.tpl&debug", LOADING_PAGE},
      {"parent with backslash", "..\\outside.tpl", LOADING_PAGE},
      {"climbing through a folder", "forms/../../outside.tpl", LOADING_PAGE},
      {"climbing with backslashes", "forms\\..\\..\\outside.tpl", LOADING_PAGE},
      {"mixed separators", "forms/..\\../outside.tpl", LOADING_PAGE},
      {"dot folder first", "./../outside.tpl", LOADING_PAGE},
      {"'..' that stays inside is refused too", "%2e%2e/../inside.tpl", LOADING_PAGE},
      {"bare '..'", "..", LOADING_PAGE},
      {"absolute path", outside_path, LOADING_PAGE},
      {"absolute path with backslashes", replace_all(outside_path, "/", "\\"), LOADING_PAGE},
      {"double slash", "/" + outside_path, LOADING_PAGE},
      {"drive letter", "C:\\outside.tpl", LOADING_PAGE},
      {"drive-relative", "C:outside.tpl", LOADING_PAGE},
      {"drive with slash", "c:/outside.tpl", LOADING_PAGE},
      {"stream name", "inside.tpl::$DATA", LOADING_PAGE},
      // The query string is not decoded: %2e%2e is a folder name like any other.
      {"%2e%2e is not decoded", "%2e%2e/outside.tpl", literal},
      {"%2e%2e%2f is not decoded", "%2e%2e%2foutside.tpl", LOADING_PAGE},
      {"encoded backslash is not decoded", "%2e%2e%5coutside.tpl", LOADING_PAGE},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun run;
    run.program = program;
    run.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}, {"QUERY_STRING", c.query}};
    run.input = "x=1&y";
    ProcessResult r = postlark_test::run_process(run);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.page);
  }
}

// --- Line breaks, smuggling and markup in values that reach mail ---------------------------

struct DeliveredCase {
  const char* name;
  Visitor visitor;
  bool reply;  // the automatic reply goes out; false: the address is refused by its type check
};

// A visitor whose form holds only a name: what an error page shows of it.
Visitor shown(std::string name) {
  Visitor v;
  v.name = std::move(name);
  v.message = "";
  return v;
}
Visitor with_name(std::string name) {
  Visitor v;
  v.name = std::move(name);
  return v;
}
Visitor with_email(std::string email) {
  Visitor v;
  v.email = std::move(email);
  return v;
}
Visitor with_message(std::string message) {
  Visitor v;
  v.message = std::move(message);
  return v;
}
Visitor with_agent(std::string agent) {
  Visitor v;
  v.agent = std::move(agent);
  return v;
}
Visitor with_recipient(std::string recipient) {
  Visitor v;
  v.recipient = std::move(recipient);
  return v;
}

TEST(HostileInput, LineBreaksNeverMakeHeadersOrCommands) {
  const DeliveredCase cases[] = {
      {"CR LF in the subject", with_name("Ann\r\nBcc: b@evil.test"), true},
      {"LF in the subject", with_name("Ann\nBcc: b@evil.test"), true},
      {"CR in the subject", with_name("Ann\rBcc: b@evil.test"), true},
      {"a header block in the subject", with_name("Ann\r\n\r\nforged body\r\n.\r\n"), true},
      {"CR LF in the body", with_message("Hi\r\nBcc: b@evil.test\r\n"), true},
      // The reply address takes no line break, blank, bracket, comma or semicolon: the EMAIL
      // field's type check refuses it, and nothing is sent.
      {"CR LF and a command in the reply address", with_email("visitor@ok.test\r\nRCPT TO:<b@evil.test>"), false},
      {"LF and a command in the reply address", with_email("visitor@ok.test\nRCPT TO:<b@evil.test>"), false},
      {"bracket and command in the reply address", with_email("visitor@ok.test>\r\nRCPT TO:<b@evil.test"), false},
      {"a second address in brackets", with_email("visitor@ok.test> <b@evil.test"), false},
      {"two addresses with a comma", with_email("visitor@ok.test,b@evil.test"), false},
      {"two addresses with a semicolon", with_email("visitor@ok.test;b@evil.test"), false},
      {"a blank and an ESMTP parameter", with_email("visitor@ok.test NOTIFY=NEVER"), false},
      {"two at signs", with_email("visitor@ok.test@evil.test"), false},
      {"a control character", with_email("visitor@ok.test\x01"), false},
      {"capitals in the reply address", with_email("Visitor@OK.test"), true},
      // RFC 5321 4.5.3.1: a path holds at most 256 characters; a longer address is refused.
      {"a reply address of 1200 characters", with_email(std::string(1200, 'v') + "@ok.test"), false},
  };
  for (const DeliveredCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_delivered(c.visitor, c.reply);
  }
}

TEST(HostileInput, SmugglingSequencesStayInsideTheirMessage) {
  // Each sequence ends a message's data for some lenient receiver; behind it stands a whole
  // second transaction that must never reach the server as commands.
  const std::string sequences[] = {"\n.\n", "\n.\r\n", "\r.\r", "\r\n.\r"};
  for (const std::string& end : sequences) {
    const std::string payload =
        "Hi" + end + "MAIL FROM:<b@evil.test>\r\nRCPT TO:<b@evil.test>\r\nDATA\r\nsmuggled" + end + "QUIT\r\n";
    const DeliveredCase cases[] = {
        {"in the name: subject, body, reply subject and body", with_name(payload), true},
        {"in the message: body and reply body", with_message(payload), true},
        {"in an environment value: body", with_agent(payload), true},
        {"as the whole message", with_message(end), true},
    };
    for (const DeliveredCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + url_encode(end));
      expect_delivered(c.visitor, c.reply);
    }
  }
}

TEST(HostileInput, MarkupReachesPagesEscapedAndMailAsTyped) {
  const std::string script = "<script>alert('x')</script>";
  const DeliveredCase cases[] = {
      {"script in the name", with_name(script), true},
      {"markup, entities and quotes in the message", with_message("<b>&amp; \"quoted\" 'single'</b> & <i>x</i>"), true},
      {"markup in an environment value", with_agent("<img src=x onerror=alert(1)>"), true},
      // A value is never read as a reference, in pages or in mail.
      {"references typed into the form", with_name("$systemdate$ $name$ $remote_addr$"), true},
      {"900 dollar signs", with_message(std::string(900, '$')), true},
  };
  for (const DeliveredCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_delivered(c.visitor, c.reply);
  }
}

TEST(HostileInput, MarkupInTheErrorPageIsEscaped) {
  Site site;
  site.write("contact.tpl", contact_template());
  Visitor v = with_name("<script>alert(\"x\")</script>");
  v.message = "a & b <i>c</i> 'd' &lt;";
  v.agent = "<svg onload=alert(1)>";
  v.email = "";  // required: the error page follows
  ProcessResult r = site.post("contact.tpl", form_body(v), agent_env(v));
  EXPECT_EQ(r.out, error_page(v, "<li>Please give your e-mail address."));
}

TEST(HostileInput, MailServerTextIsEscapedInPages) {
  struct Case {
    const char* name;
    std::vector<postlark_test::PeerStep> script;
    std::string query;
    std::string page;
  };
  const std::string host = host_name();
  const std::string greeting = "220 <script>alert('x')</script> & \"ESMTP\"\r\n";
  const std::string greeting_escaped =
      "220 &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;ESMTP&quot;\r\n";
  Visitor v;
  const std::string transcript =
      greeting_escaped + "HELO " + host +
      "\r\n250 peer.test\r\nMAIL FROM:&lt;forms@ok.test&gt;\r\n250 2.1.0 Ok\r\n"
      "RCPT TO:&lt;owner@ok.test&gt;\r\n250 2.1.5 Ok\r\nDATA\r\n354 End data with "
      "&lt;CR&gt;&lt;LF&gt;.&lt;CR&gt;&lt;LF&gt;\r\n"
      "\r\n.\r\n250 2.0.0 Ok: queued as 4711\r\nMAIL FROM:&lt;forms@ok.test&gt;\r\n250 2.1.0 Ok\r\n"
      "RCPT TO:&lt;visitor@ok.test&gt;\r\n250 2.1.5 Ok\r\nDATA\r\n354 End data with "
      "&lt;CR&gt;&lt;LF&gt;.&lt;CR&gt;&lt;LF&gt;\r\n"
      "\r\n.\r\n250 2.0.0 Ok: queued as 4711\r\nQUIT\r\n221 2.0.0 Bye\r\n";
  const Case cases[] = {
      {"the debug page",
       {postlark_test::greeting({greeting})},
       "contact.tpl&debug",
       failure_page(200, "rfc821 mail transaction process", "<pre>" + as_page_text(transcript) + "</pre>")},
      {"a refused HELO",
       {postlark_test::greeting({"220 ok\r\n"}), postlark_test::reply({"550 <b>no</b> & \"never\"\r\n"})},
       "contact.tpl",
       failure_page(502, "Mail error occured",
                    "Error occured while communicating with the mail server (SENDTO's HELO).  The mail server "
                    "returned <p>" +
                        as_page_text("220 ok\r\nHELO " + host +
                                     "\r\n550 &lt;b&gt;no&lt;/b&gt; &amp; &quot;never&quot;\r\n") +
                        "<p> ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer(c.script);
    // The debug page needs a template that allows it.
    site.write("contact.tpl", contact_template(peer.server()) + "<DEBUG>on</DEBUG>\n");
    ProcessResult r = site.post(c.query, form_body(v));
    peer.finish();
    EXPECT_EQ(r.out, c.page);
  }
}

// --- Recipients -------------------------------------------------------------------------------

TEST(HostileInput, RecipientsCannotLeaveTheList) {
  struct Case {
    const char* name;
    std::string body;  // raw POST body
    std::string page;  // the not-allowed page: refused before any connection
  };
  const std::string rest = "name=Ann&email=visitor%40ok.test&message=Hi&";
  const Case cases[] = {
      {"a second address behind a comma", rest + "recipient=owner%40ok.test%2Cb%40evil.test", NOT_ALLOWED_PAGE},
      {"a second address behind a semicolon", rest + "recipient=owner%40ok.test%3Bb%40evil.test", NOT_ALLOWED_PAGE},
      {"a second address behind a blank", rest + "recipient=owner%40ok.test+b%40evil.test", NOT_ALLOWED_PAGE},
      {"the percent hack", rest + "recipient=b%40evil.test%25owner%40ok.test", NOT_ALLOWED_PAGE},
      {"a quoted local part", rest + "recipient=%22owner%40ok.test%22%40evil.test", NOT_ALLOWED_PAGE},
      {"an address in brackets", rest + "recipient=%3Cb%40evil.test%3E", NOT_ALLOWED_PAGE},
      {"the listed address in brackets", rest + "recipient=%3Cowner%40ok.test%3E", NOT_ALLOWED_PAGE},
      {"a source route", rest + "recipient=%40evil.test%3Aowner%40ok.test", NOT_ALLOWED_PAGE},
      {"a blank in front", rest + "recipient=+owner%40ok.test", NOT_ALLOWED_PAGE},
      {"the listed address as a prefix", rest + "recipient=owner%40ok.test.evil.test", NOT_ALLOWED_PAGE},
      {"an unlisted address", rest + "recipient=b%40evil.test", NOT_ALLOWED_PAGE},
      {"an empty value", rest + "recipient=", NOT_ALLOWED_PAGE},
      // Every value of a repeated name is a recipient: each must be listed.
      {"an unlisted address behind a listed one",
       "name=Ann&email=visitor%40ok.test&recipient=owner%40ok.test&recipient=b%40evil.test", NOT_ALLOWED_PAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", contact_template(peer.server()));
    ProcessResult r = site.post("contact.tpl", c.body);
    peer.finish();
    EXPECT_EQ(r.out, c.page);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_FALSE(site.exists("contact-log.txt"));
  }
}

TEST(HostileInput, RecipientsThatTheListAllows) {
  const DeliveredCase cases[] = {
      // Addresses compare without regard to case, and the listed one goes out lower-cased.
      {"upper case", with_recipient("OWNER@OK.TEST"), true},
      {"mixed case", with_recipient("Owner@Ok.Test"), true},
  };
  for (const DeliveredCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_delivered(c.visitor, c.reply);
  }
}

TEST(HostileInput, RecipientsWithLineBreaksAreNeverUsed) {
  // A SENDTO value with a line break is passed over: the list is empty, and the request ends
  // before it connects.
  const std::string values[] = {"owner@ok.test\r\nRCPT TO:<b@evil.test>", "owner@ok.test\nb@evil.test",
                                "owner@ok.test\r"};
  for (const std::string& value : values) {
    SCOPED_TRACE(url_encode(value));
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", contact_template(peer.server()));
    ProcessResult r = site.post("contact.tpl", form_body(with_recipient(value)));
    peer.finish();
    EXPECT_EQ(r.out, NO_RECIPIENTS_PAGE);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_FALSE(site.exists("contact-log.txt"));
  }
}

TEST(HostileInput, NoRecipientsSectionAllowsNoAddress) {
  Site site;
  SmtpPeer peer;
  site.write("contact.tpl", replace_all(contact_template(peer.server()), "<RECIPIENTS>owner@ok.test</RECIPIENTS>", ""));
  ProcessResult r = site.post("contact.tpl", form_body(Visitor{}));
  peer.finish();
  EXPECT_EQ(r.out, NOT_ALLOWED_PAGE);
  EXPECT_EQ(peer.connections(), 0);
}

// --- The body: its length, zero bytes, escapes ------------------------------------------------

struct BodyCase {
  const char* name;
  std::string content_length;  // empty: the length of `body`
  std::string body;
  std::string page;
};

TEST(HostileInput, BodiesAtAndPastTheirLimits) {
  constexpr std::size_t MIB = 1048576;
  // A whole MiB whose last field is the name: the error page shows it, so every byte was read.
  const std::string tail = "&name=Tail";
  const std::string full = "pad=" + std::string(MIB - 4 - tail.size(), 'x') + tail;
  const std::string missing_email = "<li>Please give your e-mail address.";
  const BodyCase cases[] = {
      {"exactly 1 MiB", std::to_string(MIB), full, error_page(shown("Tail"), missing_email)},
      {"one byte past 1 MiB", std::to_string(MIB + 1), full + "x", TOO_LARGE_PAGE},
      {"past 1 MiB with nothing sent", std::to_string(MIB + 1), "", TOO_LARGE_PAGE},
      {"2 GiB", "2147483648", "", TOO_LARGE_PAGE},
      {"4 GiB and one, which wraps in 32 bits", "4294967297", "", TOO_LARGE_PAGE},
      {"digits that overflow 64 bits", "99999999999999999999999999", "", TOO_LARGE_PAGE},
      // More pairs than the lookups index: the plain search must give the same answers.
      {"70,000 pairs in front of the fields", "", repeat("x=&", 70000) + "name=Many",
       error_page(shown("Many"), missing_email)},
      {"negative", "-1", "name=Ann", NEGATIVE_LENGTH_PAGE},
      {"negative with digits that overflow", "-99999999999999999999", "name=Ann", TOO_LARGE_PAGE},
      {"a length longer than the body sent", "1000", "name=Short", error_page(shown("Short"), missing_email)},
      {"a length shorter than the body: the rest is ignored", "8", "name=Ann&email=visitor%40ok.test",
       error_page(shown("Ann"), missing_email)},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.write("contact.tpl", contact_template());
    ProcessResult r = c.content_length.empty()
                          ? site.post("contact.tpl", c.body)
                          : site.post("contact.tpl", c.body, {{"CONTENT_LENGTH", c.content_length}});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.page);
  }
}

TEST(HostileInput, NeverReadsPastTheLengthOnAnOpenPipe) {
  // A web server may keep standard input open behind the body: the program reads exactly
  // CONTENT_LENGTH bytes and answers, without waiting for more.
  Site site;
  site.write("contact.tpl", contact_template());
  ProcessRun run;
  run.program = site.program();
  run.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "8"}, {"QUERY_STRING", "contact.tpl"}};
  run.input = "name=Ann&email=visitor%40ok.test&more=never+read";
  run.keep_stdin_open = true;
  run.timeout_seconds = 20;
  ProcessResult r = postlark_test::run_process(run);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, error_page(shown("Ann"), "<li>Please give your e-mail address."));
}

TEST(HostileInput, ZeroBytesAndBrokenEscapes) {
  const Visitor ann = shown("Ann");
  const std::string missing_email = "<li>Please give your e-mail address.";
  const BodyCase cases[] = {
      // A zero byte in a name or a value refuses the whole form: nothing is sent.
      {"%00 at the end of a value", "", "name=Ann%00&email=visitor%40ok.test", UNREADABLE_PAGE},
      {"%00 inside a value", "", "name=Ann%00Evil&email=visitor%40ok.test", UNREADABLE_PAGE},
      {"a raw zero byte", "", std::string("name=Ann\0&email=visitor%40ok.test", 33), UNREADABLE_PAGE},
      {"%00 at the start", "", "%00name=Ann", UNREADABLE_PAGE},
      // A raw byte 26 ends standard input; a decoded one is an ordinary byte of a value.
      {"a raw byte 26", "", "name=Ann\x1a&email=visitor%40ok.test", error_page(ann, missing_email)},
      {"%1a is a byte of the value", "", "name=A%1ab",
       error_page(shown("A\x1a"
                        "b"),
                  missing_email)},
      {"a lone percent", "", "name=100%", BAD_ESCAPE_PAGE},
      {"one hex digit at the end", "", "name=%4", BAD_ESCAPE_PAGE},
      {"one hex digit before '&'", "", "name=%4&email=x", BAD_ESCAPE_PAGE},
      {"not a hex digit", "", "name=%G1", BAD_ESCAPE_PAGE},
      {"second digit not hex", "", "name=%1G", BAD_ESCAPE_PAGE},
      {"double percent", "", "name=%%41", BAD_ESCAPE_PAGE},
      {"percent before a multi-byte character", "", "name=%\xc3\xa9", BAD_ESCAPE_PAGE},
      {"percent and zero byte", "", std::string("name=%\0", 7), BAD_ESCAPE_PAGE},
      {"a bad escape far behind a good one", "", "name=Ann&message=" + std::string(5000, 'x') + "%", BAD_ESCAPE_PAGE},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.write("contact.tpl", contact_template());
    ProcessResult r = site.post("contact.tpl", c.body);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.page);
  }
}

// --- Huge templates and values ------------------------------------------------------------

std::string declarations_template(const std::string& server, int count, const char* flags) {
  std::string t = "<SENDER>forms@ok.test</SENDER><SMTPSERVER>" + server +
                  "</SMTPSERVER><RECIPIENTS>owner@ok.test</RECIPIENTS><SUBJECT>Many fields</SUBJECT>"
                  "<MSGBODY>first $f0$ last $f" +
                  std::to_string(count - 1) +
                  "$</MSGBODY><SUCCEEDMSG>Thank you</SUCCEEDMSG><ERRTEMPLATE>Missing:$err$</ERRTEMPLATE><FORMDATA>\n";
  for (int i = 0; i < count; ++i) t += "<NAME=\"f" + std::to_string(i) + "\"" + flags + ">\n";
  return t + "<NAME=\"recipient\" SENDTO>\n</FORMDATA>\n";
}

TEST(HostileInput, TenThousandDeclarations) {
  constexpr int COUNT = 10000;
  {
    SCOPED_TRACE("every one required and missing: the error page would pass its limit");
    Site site;
    site.write("many.tpl", declarations_template("127.0.0.1:25", COUNT, " REQUIRED"));
    ProcessResult r = site.post("many.tpl", "x=1");
    EXPECT_EQ(r.out, ERROR_PAGE_FULL);
  }
  {
    SCOPED_TRACE("every one given: the mail goes out");
    Site site;
    SmtpPeer peer;
    site.write("many.tpl", declarations_template(peer.server(), COUNT, " REQUIRED"));
    std::string body;
    for (int i = 0; i < COUNT; ++i) body += "f" + std::to_string(i) + "=v" + std::to_string(i) + "&";
    body += "recipient=owner%40ok.test";
    ProcessResult r = site.post("many.tpl", body);
    peer.finish();
    EXPECT_EQ(r.out, page_head(200, "") + "Thank you");
    ASSERT_EQ(peer.messages().size(), 1u);
    EXPECT_EQ(read_mail(peer.messages()[0]).body, "first v0 last v9999\r\n\r\n");
  }
}

TEST(HostileInput, AHundredThousandDollarSigns) {
  const std::string dollars(100000, '$');
  {
    SCOPED_TRACE("in a value shown on the error page: the page would pass 15k");
    Site site;
    site.write("contact.tpl", contact_template());
    ProcessResult r = site.post("contact.tpl", "name=" + dollars);
    EXPECT_EQ(r.out, OVER_15K_PAGE);
  }
  {
    SCOPED_TRACE("in a value of the mail body: refused before any connection");
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", contact_template(peer.server()));
    ProcessResult r = site.post("contact.tpl", form_body(with_message(dollars)));
    peer.finish();
    EXPECT_EQ(r.out, OVER_15K_PAGE);
    EXPECT_EQ(peer.connections(), 0);
  }
  {
    SCOPED_TRACE("in the template's message body: every '$' separates, one blank remains");
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", replace_all(contact_template(peer.server()),
                                          "<MSGBODY>Name: $name$\nE-mail: $email$\nBrowser: $http_user_agent$\n"
                                          "Message:\n$message$\n</MSGBODY>",
                                          "<MSGBODY>" + dollars + "</MSGBODY>"));
    ProcessResult r = site.post("contact.tpl", form_body(Visitor{}));
    peer.finish();
    EXPECT_EQ(r.out, success_page(Visitor{}));
    ASSERT_EQ(peer.messages().size(), 2u);
    EXPECT_EQ(read_mail(peer.messages()[0]).body, " \r\n\r\n");
  }
}

}  // namespace
