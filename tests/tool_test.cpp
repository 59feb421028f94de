// The administrator's tool, run as a process from a "command prompt": no REQUEST_METHOD.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "cgi/text.h"
#include "tests/support/process.h"
#include "tests/support/windows_build.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

const char* const CLEAN_TEMPLATE =
    "<SENDER>forms@example.com</SENDER>\n"
    "<SMTPSERVER>127.0.0.1:1</SMTPSERVER>\n"
    "<SUBJECT>Contact from $name$</SUBJECT>\n"
    "<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
    "<SUCCEEDMSG>Thank you, $name$.</SUCCEEDMSG>\n"
    "<MSGBODY>$name$ <$email$> wrote on $systemdate$ from $REMOTE_ADDR$:\n$message$\n</MSGBODY>\n"
    "<RSUBJECT>We got your message</RSUBJECT>\n"
    "<RMSGBODY>Thank you for your message.</RMSGBODY>\n"
    "<LIMIT>5 per hour</LIMIT>\n"
    "<STATEFILE>contact.state</STATEFILE>\n"
    "<DFILE>contact.log</DFILE>\n"
    "<DFILEFORMAT>$name$,$email$</DFILEFORMAT>\n"
    "<RECIPIENTS>owner@example.com</RECIPIENTS>\n"
    "<FORMDATA>\n"
    "<NAME=\"name\" REQUIRED>\n"
    "<NAME=\"email\" REQUIRED TYPE=\"EMAIL\" RESPONDTO>\n"
    "<NAME=\"message\">\n"
    "<NAME=\"to\" SENDTO>\n"
    "</FORMDATA>\n";

ProcessResult tool(const Site& site, std::vector<std::string> args, Env env = {}) {
  ProcessRun run;
  run.program = site.program();
  run.args = std::move(args);
  run.env = std::move(env);
  run.cwd = site.dir();
  return run_process(run);
}

TEST(Tool, CheckListsSectionsFieldsAndRecipients) {
  Site site;
  site.write("contact.tpl", CLEAN_TEMPLATE);
  ProcessResult r = tool(site, {"--check", "contact.tpl"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "Template: contact.tpl (" + std::to_string(std::string(CLEAN_TEMPLATE).size()) + " bytes)\n"
            "Sections:\n"
            "  SENDER        17 bytes\n"
            "  SMTPSERVER    11 bytes\n"
            "  ERRTEMPLATE   14 bytes\n"
            "  SUBJECT       19 bytes\n"
            "  RSUBJECT      19 bytes\n"
            "  SUCCEEDMSG    18 bytes\n"
            "  MSGBODY       69 bytes\n"
            "  RMSGBODY      27 bytes\n"
            "  DFILE         11 bytes\n"
            "  DFILEFORMAT   14 bytes\n"
            "  RECIPIENTS    17 bytes\n"
            "  CHARSET       absent\n"
            "  DEBUG         absent\n"
            "  SMTPSECURITY  absent\n"
            "  SMTPAUTH      absent\n"
            "  SMTPCA        absent\n"
            "  MAXUPLOAD     absent\n"
            "  MAXLINKS      absent\n"
            "  LIMIT         10 bytes\n"
            "  STATEFILE     13 bytes\n"
            "  STATESERVER   absent\n"
            "  STATEAUTH     absent\n"
            "  REDIRECT      absent\n"
            "  ORIGINS       absent\n"
            "  ALIASES       absent\n"
            "  REPLYTO       absent\n"
            "  HELONAME      absent\n"
            "  LAYOUT        absent\n"
            "  LANGUAGE      absent\n"
            "  TEXTS         absent\n"
            "  SPAMCHECK     absent\n"
            "  POW           absent\n"
            "  CAPTCHA       absent\n"
            "  CAPTCHAURL    absent\n"
            "  CAPTCHACA     absent\n"
            "  FORMDATA      107 bytes\n"
            "Fields:\n"
            "  name=  type TEXT REQUIRED\n"
            "      required message: name= is a required field. Please go back\n"
            "  email=  type EMAIL REQUIRED RESPONDTO\n"
            "      required message: email= is a required field. Please go back\n"
            "      type message: Invalid type in email=, Please go back\n"
            "  message=  type TEXT\n"
            "  to=  type TEXT SENDTO\n"
            "Recipients: owner@example.com\n"
            "Mail server: 127.0.0.1:1, security none (from the port)\n"
            "Credentials: none (no AUTH)\n"
            "Layout: built-in\n"
            "Language: the standard texts\n"
            "Defences:\n"
            "  at most 5 submissions per hour from one remote address (IPv6: one /64)\n"
            "  one automatic reply per address in 24 hours\n"
            "  state file contact.state (the first submission creates it)\n"
            "No warnings.\n");
}

// How the mail server is reached: the security mode, and of the credentials file only
// whether it passes the checks; never its contents.
TEST(Tool, CheckShowsTheSecurityAndTheCredentials) {
  const std::string password = "Pw-9f2k";
  struct Case {
    const char* name;
    std::string server;
    std::string sections;
    int file_mode;  // the credentials file's mode; 0: no file
    std::string lines;
    int status;
    std::string warning;  // empty: none
  } cases[] = {
      {"port 587", "smtp.example.net:587", "", 0,
       "Mail server: smtp.example.net:587, security starttls (from the port)\nCredentials: none (no AUTH)\n", 0, ""},
      {"port 465 and a usable file", "smtp.example.net:465", "<SMTPAUTH>secret/smtp.txt</SMTPAUTH>", 0600,
       "Mail server: smtp.example.net:465, security tls (from the port)\n"
       "Credentials: secret/smtp.txt (passes the checks)\n",
       0, ""},
      {"a file others may read", "smtp.example.net:587", "<SMTPAUTH>secret/smtp.txt</SMTPAUTH>", 0644,
       "Mail server: smtp.example.net:587, security starttls (from the port)\nCredentials: secret/smtp.txt (refused)\n",
       2,
       "the credentials file cannot be used (cannot use secret/smtp.txt: " +
           by_build(Difference::kCredentialsCheck, "others may read or write it (chmod 600)", WINDOWS_SHARED_SECRET) +
           "): every request fails with \"Mail error\""},
      {"AUTH without security", "127.0.0.1:25", "<SMTPAUTH>secret/smtp.txt</SMTPAUTH>", 0600,
       "Mail server: 127.0.0.1:25, security none (from the port)\nCredentials: secret/smtp.txt (refused)\n", 2,
       "the credentials file cannot be used (AUTH needs the security starttls or tls): every request fails with "
       "\"Mail error\""},
      {"an unknown security", "127.0.0.1:25", "<SMTPSECURITY> SSL </SMTPSECURITY>", 0,
       "Mail server: 127.0.0.1:25, security \"SSL\" (not usable)\nCredentials: none (no AUTH)\n", 2,
       "SMTPSECURITY must be none, starttls or tls: every request fails with \"Mail error\""},
      {"a HELO name", "127.0.0.1:25", "<HELONAME>\n forms.example.com\n</HELONAME>", 0,
       "Mail server: 127.0.0.1:25, security none (from the port)\nHELO name: forms.example.com\n"
       "Credentials: none (no AUTH)\n",
       0, ""},
      {"a HELO name without a dot", "127.0.0.1:25", "<HELONAME>www</HELONAME>", 0,
       "Mail server: 127.0.0.1:25, security none (from the port)\nHELO name: www\nCredentials: none (no AUTH)\n", 1,
       "HELONAME \"www\" has no dot: mail servers that want a fully qualified name refuse it"},
      {"a HELO name that is no domain name", "127.0.0.1:25", "<HELONAME> web_1.example.com </HELONAME>", 0,
       "Mail server: 127.0.0.1:25, security none (from the port)\nHELO name: \"web_1.example.com\" (not usable)\n"
       "Credentials: none (no AUTH)\n",
       2,
       "HELONAME must be a domain name (letters, digits and '-' in labels of at most 63, dots between them, at most "
       "253 in all): every request fails with \"Mail error\""},
      {"a trusted certificates file", "smtp.example.net:587", "<SMTPCA>certs/ca.pem</SMTPCA>", 0,
       "Mail server: smtp.example.net:587, security starttls (from the port)\nCredentials: none (no AUTH)\n"
       "Trusted certificates: certs/ca.pem\n",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = CLEAN_TEMPLATE;
    text.replace(text.find("127.0.0.1:1"), 11, c.server);
    Site site;
    site.write("t.tpl", c.sections + "\n" + text);
    if (c.file_mode) {
      site.write("secret/smtp.txt", "forms@example.com\n" + password + "\n");
      chmod((site.dir() + "/secret/smtp.txt").c_str(), static_cast<mode_t>(c.file_mode));
    }
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, c.status);
    std::size_t at = r.out.find("Mail server: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at, c.lines.size()), c.lines);
    if (c.warning.empty()) {
      EXPECT_NE(r.out.find("No warnings.\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("  warning: " + c.warning + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find(password), std::string::npos);
    EXPECT_EQ(r.err.find(password), std::string::npos);
  }
}

// SPAMCHECK among the defences: where rspamd listens and what happens without its answer; an
// address that is not host:port checks nothing, or with "required" fails every request.
TEST(Tool, CheckListsTheContentCheck) {
  const std::string defences =
      "Defences:\n  at most 5 submissions per hour from one remote address (IPv6: one /64)\n"
      "  one automatic reply per address in 24 hours\n  state file contact.state (the first submission creates it)\n";
  struct Case {
    const char* section;
    std::string listed;  // the defence's line, "" for none
    int status;
    std::string warning;  // "" for none
  } cases[] = {
      {"127.0.0.1:11333", "  content scored by rspamd at 127.0.0.1:11333 (when it does not answer, the mail goes out unchecked)\n",
       0, ""},
      {" rspamd.example.net:11333\n required ",
       "  content scored by rspamd at rspamd.example.net:11333 (required: no mail goes out unchecked)\n", 0, ""},
      {"localhost", "", 1,
       "SPAMCHECK \"localhost\" is not host:port [required] (\"127.0.0.1:11333\"): every message goes out unchecked"},
      {"127.0.0.1:11333 requierd", "", 1,
       "SPAMCHECK \"127.0.0.1:11333 requierd\" is not host:port [required] (\"127.0.0.1:11333\"): every message goes "
       "out unchecked"},
      {"127.0.0.1 required", "", 2,
       "SPAMCHECK \"127.0.0.1\" is not host:port (\"127.0.0.1:11333\"): every request fails with \"Mail error\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Site site;
    site.write("t.tpl", "<SPAMCHECK>" + std::string(c.section) + "</SPAMCHECK>\n" + CLEAN_TEMPLATE);
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.out.find(defences + c.listed + (c.warning.empty() ? "No warnings.\n" : "Warnings:\n")), std::string::npos)
        << r.out;
    if (!c.warning.empty()) EXPECT_NE(r.out.find("  warning: " + c.warning + "\n"), std::string::npos) << r.out;
  }
}

// Every HELONAME that is no domain name makes every request fail: --check says so with status 2.
TEST(Tool, CheckCountsAHeloNameThatIsNoDomainNameAsAFault) {
  for (const auto& [name, value] : unusable_helo_names()) {
    SCOPED_TRACE(name);
    Site site;
    site.write("t.tpl", std::string(CLEAN_TEMPLATE) + "<HELONAME>" + value + "</HELONAME>\n");
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.out.find("\nHELO name: \""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  warning: HELONAME must be a domain name "), std::string::npos) << r.out;
  }
}

// Each case changes the clean template in one place and must give exactly its warnings:
// status 1 for a likely mistake, 2 when every request would be refused.
TEST(Tool, CheckWarnsOfLikelyMistakes) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string warning;
    int status = 1;
  };
  const Case cases[] = {
      {"unknown reference", "Thank you, $name$.", "Thank you, $nmae$.",
       "SUCCEEDMSG: $nmae$ matches no declared field, no special name and no web server variable"},
      {"special names are case-sensitive", "$systemdate$", "$SystemDate$",
       "MSGBODY: $SystemDate$ matches no declared field, no special name and no web server variable"},
      {"a lone dollar", "Thank you, $name$.", "Thank you, $name$. Price $5",
       "SUCCEEDMSG: $5$ matches no declared field, no special name and no web server variable"},
      {"sender on its own lines", "<SENDER>forms@example.com</SENDER>", "<SENDER>\nforms@example.com\n</SENDER>",
       "SENDER has blanks or line breaks around it: \"\\nforms@example.com\\n\""},
      {"server with a blank", "<SMTPSERVER>127.0.0.1:1</SMTPSERVER>", "<SMTPSERVER> 127.0.0.1:1</SMTPSERVER>",
       "SMTPSERVER has blanks or line breaks around it: \" 127.0.0.1:1\" does not resolve"},
      {"data file without format", "<DFILEFORMAT>$name$,$email$</DFILEFORMAT>\n", "",
       "DFILE without DFILEFORMAT: every request fails with \"Error writing to file\"", 2},
      {"debug switch allowed", "<RECIPIENTS>", "<DEBUG> On </DEBUG>\n<RECIPIENTS>",
       "DEBUG is on: any visitor can see the SMTP dialogue with the query string's debug switch; remove it when "
       "the form goes live"},
      {"no recipients section", "<RECIPIENTS>owner@example.com</RECIPIENTS>\n", "",
       "SENDTO field to but no address in a RECIPIENTS section: every request fails with \"Mail error\" (the address is not allowed)", 2},
      {"two SENDTO fields and no recipients section", "<RECIPIENTS>owner@example.com</RECIPIENTS>\n<FORMDATA>\n",
       "<FORMDATA>\n<NAME=\"copy\" SENDTO>\n", "SENDTO fields copy, to but no address in a RECIPIENTS section: every request fails with \"Mail error\" (the address is not allowed)", 2},
      {"no SENDTO field", " SENDTO>", ">", "no SENDTO field: every request fails with \"Mail error\" (No recepients)",
       2},
      {"reply field not email", "TYPE=\"EMAIL\" RESPONDTO", "RESPONDTO",
       "field email= gets the automatic reply but is not of TYPE=\"EMAIL\""},
      {"reply subject without body", "<RMSGBODY>Thank you for your message.</RMSGBODY>\n", "",
       "RSUBJECT without RMSGBODY: no automatic reply is sent"},
      {"error template without marker", "<ul>$err$</ul>", "<ul>Please go back</ul>",
       "ERRTEMPLATE without $err$: the error page is empty"},
      {"honeypot that is required too", "<NAME=\"message\">", "<NAME=\"message\">\n<NAME=\"site\" REQUIRED HONEYPOT>",
       "field site=: HONEYPOT with REQUIRED: a honeypot field is nothing else, the REQUIRED is ignored"},
      {"honeypot with a type", "<NAME=\"message\">", "<NAME=\"message\">\n<NAME=\"site\" TYPE=\"INT\" HONEYPOT>",
       "field site=: HONEYPOT with TYPE: a honeypot field is nothing else, the TYPE is ignored"},
      {"link limit that is no number", "<RECIPIENTS>", "<MAXLINKS>two</MAXLINKS>\n<RECIPIENTS>",
       "MAXLINKS must be a whole number: every request fails with \"Mail error\"", 2},
      {"replies without a limit", "<LIMIT>5 per hour</LIMIT>\n", "",
       "automatic replies without a LIMIT: anyone can have the reply mailed to any address, as often as they post"},
      {"a visitor's text in the reply", "Thank you for your message.", "Dear $NAME$, you wrote: $message$ ($email$)",
       "RMSGBODY: $NAME$ puts what a visitor typed into the automatic reply, which goes to an address the visitor "
       "typed: a stranger's text mailed to a third party\n"
       "  warning: RMSGBODY: $message$ puts what a visitor typed into the automatic reply, which goes to an address "
       "the visitor typed: a stranger's text mailed to a third party"},
      {"a visitor's text in the reply's subject", "We got your message", "Re: $message$",
       "RSUBJECT: $message$ puts what a visitor typed into the automatic reply, which goes to an address the "
       "visitor typed: a stranger's text mailed to a third party"},
      {"limit that is no limit", "5 per hour", "5 an hour",
       "LIMIT must be a number of submissions (at most 200) per minute, hour or day (\"5 per hour\"): every request fails with "
       "\"Mail error\"", 2},
      {"limit without state file", "<STATEFILE>contact.state</STATEFILE>\n", "",
       "LIMIT without STATEFILE or STATESERVER: every request fails with \"Mail error\"", 2},
      {"state file named like a template", "contact.state", "contact.tpl",
       "STATEFILE \"contact.tpl\" cannot be used (it ends in .tpl, and Postlark never writes a file named like a "
       "template): every request fails with \"Mail error\"", 2},
      {"an origin with a path", "<RECIPIENTS>", "<ORIGINS>https://www.example.com https://a.test/form</ORIGINS>\n<RECIPIENTS>",
       "ORIGINS: \"https://a.test/form\" is not of the form scheme://host[:port] (no path, no '/' at the end): no "
       "browser sends it"},
      {"an alias address that is none", "<RECIPIENTS>", "<ALIASES>sales = sales@corp.test, desk\n</ALIASES>\n<RECIPIENTS>",
       "ALIASES: sales has \"desk\", which is not a plain address: no mail goes to it"},
      {"a redirect to a relative path", "<RECIPIENTS>", "<REDIRECT>thanks.html</REDIRECT>\n<RECIPIENTS>",
       "REDIRECT must begin with https://, http:// or a single / and hold no blank or control character: every "
       "request fails with \"Mail error\"", 2},
      {"a file larger than the body may be", "<NAME=\"message\">", "<NAME=\"message\">\n<NAME=\"cv\" FILE MAXSIZE=\"2M\">",
       "field cv=: MAXSIZE is more than the body may hold (1048576 bytes; MAXUPLOAD raises it): a file that large is "
       "refused as too much form data"},
      {"an upload limit that is no size", "<RECIPIENTS>", "<MAXUPLOAD>30M</MAXUPLOAD>\n<RECIPIENTS>",
       "MAXUPLOAD must be a size of at most 25M (\"10M\"): every request fails with \"Mail error\"", 2},
      {"unknown type", "<NAME=\"message\">", "<NAME=\"message\" TYPE=\"DATE\">",
       "field message=: TYPE \"DATE\" is not INT, TEXT or EMAIL; the field is checked as TEXT"},
      {"keyword first", "<NAME=\"name\" REQUIRED>", "<REQUIRED NAME=\"name\">",
       "field name=: REQUIRED is not seen by the parser (it stands first or behind a tab); put a blank in front of it"},
      {"keyword behind a tab", "<NAME=\"to\" SENDTO>", "<NAME=\"to\"\tSENDTO>",
       "no SENDTO field: every request fails with \"Mail error\" (No recepients)\n"
       "  warning: field to=: SENDTO is not seen by the parser (it stands first or behind a tab); put a blank in front of it",
       2},
      {"type with blanks around '='", "<NAME=\"message\">", "<NAME=\"message\" TYPE = \"INT\">",
       "field message=: TYPE is not seen by the parser; write it as ' TYPE=\"...\"' with a blank in front and none "
       "around '='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = CLEAN_TEMPLATE;
    std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    Site site;
    site.write("t.tpl", text);
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, c.status);
    std::size_t warnings = r.out.find("Warnings:\n");
    ASSERT_NE(warnings, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(warnings), "Warnings:\n  warning: " + c.warning + "\n");
  }
}

// A data file named like a template is never written: every record would be lost.
// The aliases' addresses are shown to the administrator (never to a visitor), with the
// origins and the redirect.
TEST(Tool, CheckShowsTheAliasesTheOriginsAndTheRedirect) {
  std::string text = CLEAN_TEMPLATE;
  text.replace(text.find("<RECIPIENTS>"), 0,
               "<ALIASES>\n Sales = sales@corp.test, boss@corp.test\nsupport=help@corp.test\n</ALIASES>\n"
               "<ORIGINS>https://www.example.com\n http://localhost:8080</ORIGINS>\n"
               "<REDIRECT>\n/thanks.html?name=$name$\n</REDIRECT>\n<REPLYTO>$email$</REPLYTO>\n");
  Site site;
  site.write("t.tpl", text);
  ProcessResult r = tool(site, {"--check", "t.tpl"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  std::size_t at = r.out.find("Recipients: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at, r.out.find("Mail server: ") - at),
            "Recipients: owner@example.com\n"
            "Aliases:\n"
            "  Sales = sales@corp.test boss@corp.test\n"
            "  support = help@corp.test\n"
            "Origins: https://www.example.com http://localhost:8080\n"
            "Redirect: /thanks.html?name=$name$\n");
  EXPECT_NE(r.out.find("  REPLYTO       7 bytes\n"), std::string::npos) << r.out;

  // --render answers as the request would, JSON too when the Accept header asks for it.
  ProcessResult json = tool(site, {"--render", "t.tpl", "--form", "name=Ann&email=ann%40example.com&to=sales",
                                   "--env", "HTTP_ACCEPT=application/json"});
  EXPECT_EQ(json.exit_status, 0) << json.out;
  EXPECT_NE(json.out.find("RCPT TO:<sales@corp.test>\r\nRCPT TO:<boss@corp.test>\r\n"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("--- page ---\nStatus: 200 OK\r\nContent-type: application/json\r\n\r\n{\"ok\":true}"),
            std::string::npos)
      << json.out;
  ProcessResult page = tool(site, {"--render", "t.tpl", "--form", "name=Ann&email=ann%40example.com&to=sales"});
  EXPECT_NE(page.out.find("--- page ---\nStatus: 303 See Other\r\nLocation: /thanks.html?name=Ann\r\n"), std::string::npos)
      << page.out;
}

TEST(Tool, CheckRefusesADataFileNamedLikeATemplate) {
  for (const char* name : {"log.tpl", "LOG.TPL", "logs/x.Tpl", "log.tpl.", "log.tpl. ."}) {
    SCOPED_TRACE(name);
    std::string text = CLEAN_TEMPLATE;
    std::size_t open = text.find("<DFILE>") + 7;
    text.replace(open, text.find("</DFILE>") - open, name);
    Site site;
    site.write("t.tpl", text);
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, 2);
    std::size_t warnings = r.out.find("Warnings:\n");
    ASSERT_NE(warnings, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(warnings), "Warnings:\n  warning: DFILE \"" + std::string(name) +
                                          "\" ends in .tpl: Postlark never writes a file named like a template, "
                                          "so no record is written\n");
  }
}

// A template that would fail every request: status 2, the fault in plain text (the page's
// words, no HTML entities), a declaration named by its line, and the listing goes on to
// every other fault.
TEST(Tool, CheckReportsFailuresAsPlainText) {
  struct Case {
    const char* name;
    std::string from, to;
    std::vector<std::string> lines;  // each in the output
  };
  const Case cases[] = {
      {"missing tag", "<SUBJECT>", "<SUBJEKT>",
       {"  SUBJECT       missing\n", "  warning: the SUBJECT tag is missing: every request fails with \"Tag missing\"\n",
        "  to=  type TEXT SENDTO\n"}},
      {"missing closing tag", "</MSGBODY>", "",
       {"  MSGBODY       missing\n",
        "  warning: the /MSGBODY tag is missing: every request fails with \"Tag missing\"\n"}},
      {"declaration without name", "<NAME=\"message\">", "<message>",
       {"  warning: FORMDATA line 19, <message>: Missing <name> tag. Please check template file: every request fails "
        "with \"Bad command in template file\"\n",
        "  name=  type TEXT REQUIRED\n", "  to=  type TEXT SENDTO\n"}},
      {"sendto and respondto", "TYPE=\"EMAIL\" RESPONDTO", "TYPE=\"EMAIL\" RESPONDTO SENDTO",
       {"  warning: FORMDATA line 18, <NAME=\"email\" REQUIRED TYPE=\"EMAIL\" RESPONDTO SENDTO>: If there is a <sendto> "
        "tag, then there cannot be a <respondto> tag: every request fails with \"Bad command in template file\"\n"}},
      {"message without closing quote", "<NAME=\"name\" REQUIRED>", "<NAME=\"name\" REQUIRED REQUIREDERR=\"Name?>",
       {"  warning: FORMDATA line 17, <NAME=\"name\" REQUIRED REQUIREDERR=\"Name?>: There was a syntax error with name= "
        "within <formdata>. Please review your template file.: every request fails with \"Syntax error\"\n",
        "  email=  type EMAIL REQUIRED RESPONDTO\n"}},
      {"two faults, both reported", "<NAME=\"message\">", "<message>\n<MAXLINKS>many</MAXLINKS>",
       {"FORMDATA line 19, <message>", "MAXLINKS must be a whole number: every request fails with \"Mail error\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = CLEAN_TEMPLATE;
    text.replace(text.find(c.from), c.from.size(), c.to);
    Site site;
    site.write("t.tpl", text);
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, 2);
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("&lt;"), std::string::npos) << r.out;
  }
  // A section tag in the notes above the sections is the one a request reads: a warning.
  {
    Site site;
    site.write("t.tpl", "Fill in the <SUBJECT> section below.\n" + std::string(CLEAN_TEMPLATE));
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("  warning: <SUBJECT> stands on lines 1 and 4: a request reads the first, on line 1 (a tag in "
                         "a note is a tag too)\n"),
              std::string::npos)
        << r.out;
  }
  // A file that cannot be read: the path and the system's reason.
  Site site;
  site.write("folder.tpl/x", "");
  site.write("locked.tpl", CLEAN_TEMPLATE);
  chmod((site.dir() + "/locked.tpl").c_str(), 0);
  const bool root_reads_anything = geteuid() == 0;
  struct Unreadable {
    const char* path;
    std::string reason;
  } unreadable[] = {
      {"missing.tpl", "No such file or directory"},
      {"folder.tpl", "not a regular file"},
      {"locked.tpl", "Permission denied"},
  };
  const std::string loading =
      "Error loading template file\nError occured loading the template file.  Please contact your system "
      "administrator\n";
  for (const Unreadable& u : unreadable) {
    SCOPED_TRACE(u.path);
    if (root_reads_anything && u.reason == "Permission denied") continue;
    ProcessResult r = tool(site, {"--check", u.path});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, loading + "postlark: cannot read " + u.path + ": " + u.reason + "\n");
  }
  // A name a request never loads is not read: the tool loads as the request does.
  site.write("contact.txt", CLEAN_TEMPLATE);
  ProcessResult r = tool(site, {"--check", "contact.txt"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, loading + "postlark: cannot read contact.txt: the name does not end in .tpl\n");
}

TEST(Tool, CommandLine) {
  Site site;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string error_line;  // the line in front of the usage, for status 2
  };
  const Case cases[] = {
      {"version", {"--version"}, 0, "postlark 1.4\n", ""},
      {"help", {"--help"}, 0, "Usage: postlark --check TEMPLATE\n", ""},
      {"unknown option", {"--frobnicate"}, 2, "", "postlark: unknown option --frobnicate\n"},
      {"check without template", {"--check"}, 2, "", "postlark: --check needs a TEMPLATE\n"},
      {"check with two templates", {"--check", "a.tpl", "b.tpl"}, 2, "", "postlark: unknown argument b.tpl\n"},
      {"render without template", {"--render"}, 2, "", "postlark: --render needs a TEMPLATE\n"},
      {"render with a stray argument", {"--render", "t.tpl", "--bogus"}, 2, "", "postlark: unknown argument --bogus\n"},
      {"render with --form last", {"--render", "t.tpl", "--form"}, 2, "", "postlark: --form needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = tool(site, c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    if (c.status == 2) {
      EXPECT_EQ(r.err.substr(0, c.error_line.size() + 7), c.error_line + "Usage: ");
    }
  }
  // Without arguments the program keeps its command-prompt text exactly.
  ProcessResult plain = tool(site, {});
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.out, crlf("Error occured while collecting some environment variables.\nChances are you are trying "
                            "to run this program from the\ncommand line prompt.  It must be run as part of a cgi "
                            "call\nfrom the web server."));
}

// With --file the --form fields become the text parts of a multipart body: a --form that is
// no URL-encoded form is the administrator's mistake, said on standard error.
TEST(Tool, RenderWithAFileNeedsAUrlEncodedForm) {
  Site site;
  site.write("contact.tpl", CLEAN_TEMPLATE);
  site.write("cv.pdf", "%PDF");
  ProcessResult r = tool(site, {"--render", "contact.tpl", "--form", "name=100%", "--file", "cv=cv.pdf"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "postlark: --form is not a URL-encoded form: Invalid escape sequence\n");
}

std::string mask_dates(std::string text) {
  text = std::regex_replace(text, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n"),
                            "Date: DATE\r\n");
  text = std::regex_replace(text, std::regex("Message-ID: <[0-9.]+\\.postlark@[^>\r\n]+>\r\n"), "Message-ID: ID\r\n");
  text = std::regex_replace(text, std::regex("\\d\\d/\\d\\d/\\d\\d"), "MM/DD/YY");
  text = std::regex_replace(text, std::regex("HELO [^\r\n]+\r\n"), "HELO HOST\r\n");
  return text;
}

TEST(Tool, RenderShowsWireRecordAndPageAndTouchesNothing) {
  Site site;
  site.write("contact.tpl", CLEAN_TEMPLATE);
  ProcessResult r = tool(site,
                         {"--render", "contact.tpl", "--form",
                          "name=Ann+%3Cb%3E&email=Ann@Example.com&message=Hi%0D%0A.%0D%0ABye&to=Owner@example.com",
                          "--env", "REMOTE_ADDR=192.0.2.7"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(mask_dates(r.out),
            "--- SMTP (nothing was sent) ---\n"
            "HELO HOST\r\n"
            "MAIL FROM:<forms@example.com>\r\n"
            "RCPT TO:<owner@example.com>\r\n"
            "DATA\r\n"
            "From: forms@example.com\r\nSender: forms@example.com\r\nReply-To:  owner@example.com \r\n"
            "Subject: Contact from Ann <b>\r\nTo:  owner@example.com\r\nX-Mailer: <Postlark 1.4>\r\n"
            "Date: DATE\r\nMessage-ID: ID\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            " Ann <b> <Ann@Example.com> wrote on MM/DD/YY from 192.0.2.7:\r\nHi\r\n..\r\nBye\r\n\r\n"
            "\r\n.\r\n"
            "MAIL FROM:<forms@example.com>\r\n"
            "RCPT TO:<ann@example.com>\r\n"
            "DATA\r\n"
            "From: forms@example.com\r\nSender: forms@example.com\r\nReply-To: forms@example.com \r\n"
            "Subject: We got your message\r\nTo: ann@example.com\r\nX-Mailer: <Postlark 1.4>\r\n"
            "Date: DATE\r\nMessage-ID: ID\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "\r\n"
            "Thank you for your message.\r\n"
            "\r\n.\r\n"
            "QUIT\r\n"
            "--- data file ---\n"
            "--- record for contact.log ---\n"
            " Ann <b>,ann@example.com\r\n"
            "--- page ---\n"
            + page_head(200, "") + "Thank you, Ann &lt;b&gt;.");
  EXPECT_FALSE(site.exists("contact.log"));
  EXPECT_FALSE(site.exists("contact.state"));  // a dry run counts nothing
}

TEST(Tool, RenderShowsTheErrorPageOfAFailedForm) {
  Site site;
  site.write("contact.tpl", CLEAN_TEMPLATE);
  ProcessResult r = tool(site, {"--render", "contact.tpl", "--form", "email=nobody"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "--- SMTP (nothing was sent) ---\n(no connection)\n--- data file ---\n(no record)\n--- page ---\n"
            + page_head(400, "") +
            "<ul><li>name= is a required field. Please go back<li>Invalid type in email=, Please go back</ul>");
}

// The defences apply as in a request: a filled honeypot gets the thank-you page and
// nothing else, too many links the error page.
TEST(Tool, RenderAppliesTheDefences) {
  Site site;
  std::string text = CLEAN_TEMPLATE;
  replace_all(text, "<FORMDATA>\n", "<MAXLINKS>0</MAXLINKS>\n<FORMDATA>\n<NAME=\"website\" HONEYPOT>\n");
  site.write("contact.tpl", text);
  const std::string form = "name=Ann&email=ann@example.org&message=Hi&to=owner@example.com";
  ProcessResult trapped = tool(site, {"--render", "contact.tpl", "--form", form + "&website=x"});
  EXPECT_EQ(trapped.exit_status, 0);
  EXPECT_EQ(trapped.out, "--- SMTP (nothing was sent) ---\n(no connection)\n--- data file ---\n(no record)\n--- page ---\n" +
                             page_head(200, "") + "Thank you, Ann.");
  ProcessResult linked = tool(site, {"--render", "contact.tpl", "--form", form + "+www.x.test&website="});
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_EQ(linked.out, "--- SMTP (nothing was sent) ---\n(no connection)\n--- data file ---\n(no record)\n--- page ---\n" +
                            page_head(400, "") + "<ul><li>Please send at most 0 links.</ul>");
}

// The debug page is what a successful request with the switch gives: status 0, the
// transcript inside <pre>; a template without DEBUG on gives the success page.
TEST(Tool, RenderWithTheDebugSwitch) {
  struct Case {
    const char* name;
    std::string debug_section;
    std::string page_start;
  } cases[] = {
      {"DEBUG on", "<DEBUG>on</DEBUG>\n", page_head(200, "rfc821 mail transaction process") + "<pre>220 "},
      {"no DEBUG section", "", page_head(200, "") + "Thank you, Ann."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.write("contact.tpl", c.debug_section + CLEAN_TEMPLATE);
    ProcessResult r = tool(site, {"--render", "contact.tpl", "--form", "name=Ann&email=ann@example.com&to=owner@example.com",
                                  "--debug"});
    EXPECT_EQ(r.exit_status, 0);
    std::size_t page = r.out.find("--- page ---\n");
    ASSERT_NE(page, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(page + 13, c.page_start.size()), c.page_start);
    if (!c.debug_section.empty()) {
      EXPECT_EQ(r.out.substr(r.out.size() - 15), std::string("</pre>") + PAGE_END);
    }
  }
}

// A dry run names the client as a request does: HELONAME in HELO or EHLO and in every
// Message-ID line.
TEST(Tool, RenderGivesTheHeloName) {
  for (const std::string security : {"none", "starttls"}) {
    SCOPED_TRACE(security);
    Site site;
    site.write("contact.tpl", "<HELONAME> forms.example.com </HELONAME>\n<SMTPSECURITY>" + security +
                                  "</SMTPSECURITY>\n" + CLEAN_TEMPLATE);
    ProcessResult r =
        tool(site, {"--render", "contact.tpl", "--form", "name=Ann&email=ann@example.com&to=owner@example.com"});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    const std::string greeting = security == "none"
                                     ? "HELO forms.example.com\r\n"
                                     : "EHLO forms.example.com\r\nSTARTTLS\r\nEHLO forms.example.com\r\n";
    EXPECT_EQ(r.out.substr(0, 32 + greeting.size()), "--- SMTP (nothing was sent) ---\n" + greeting);
    const std::regex id("Message-ID: <[0-9.]+\\.postlark@forms\\.example\\.com>\r\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), id), std::sregex_iterator()), 2) << r.out;
  }
}

// A dry run of a submission server's dialogue: STARTTLS, the second EHLO and the hidden
// login; no connection is made (the server's name does not resolve).
TEST(Tool, RenderShowsStartTlsAndTheHiddenLogin) {
  const std::string password = "Pw-9f2k";
  std::string text = CLEAN_TEMPLATE;
  text.replace(text.find("127.0.0.1:1"), 11, "smtp.example.invalid:587");
  Site site;
  site.write("contact.tpl", "<SMTPAUTH>secret/smtp.txt</SMTPAUTH>\n" + text);
  site.write("secret/smtp.txt", "forms@example.com\n" + password + "\n");
  chmod((site.dir() + "/secret/smtp.txt").c_str(), 0600);
  ProcessResult r = tool(site, {"--render", "contact.tpl", "--form", "name=Ann&email=ann@example.com&to=owner@example.com"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  const std::string start = "--- SMTP (nothing was sent) ---\nEHLO HOST\r\nSTARTTLS\r\nEHLO HOST\r\nAUTH PLAIN ****\r\n"
                            "MAIL FROM:<forms@example.com>\r\nRCPT TO:<owner@example.com>\r\nDATA\r\n";
  EXPECT_EQ(std::regex_replace(r.out, std::regex("EHLO [^\r\n]+\r\n"), "EHLO HOST\r\n").substr(0, start.size()), start);
  for (const std::string& secret :
       {password, postlark::base64_encode(password),
        postlark::base64_encode(std::string("\0forms@example.com\0", 19) + password)})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace postlark_test
