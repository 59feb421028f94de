// The administrator's tool, run as a process from a "command prompt": no REQUEST_METHOD.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/process.h"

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
    "<RMSGBODY>Dear $name$, thank you.</RMSGBODY>\n"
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
            "  RMSGBODY      23 bytes\n"
            "  DFILE         11 bytes\n"
            "  DFILEFORMAT   14 bytes\n"
            "  RECIPIENTS    17 bytes\n"
            "  CHARSET       absent\n"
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
            "No warnings.\n");
}

// Each case changes the clean template in one place and must give exactly one warning.
TEST(Tool, CheckWarnsOfLikelyMistakes) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string warning;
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
       "DFILE without DFILEFORMAT: every request ends with \"Error writing to file\" after the mail"},
      {"no recipients section", "<RECIPIENTS>owner@example.com</RECIPIENTS>\n", "",
       "SENDTO fields but no address in a RECIPIENTS section: every request is refused"},
      {"reply field not email", "TYPE=\"EMAIL\" RESPONDTO", "RESPONDTO",
       "field email= gets the automatic reply but is not of TYPE=\"EMAIL\""},
      {"reply subject without body", "<RMSGBODY>Dear $name$, thank you.</RMSGBODY>\n", "",
       "RSUBJECT without RMSGBODY: no automatic reply is sent"},
      {"error template without marker", "<ul>$err$</ul>", "<ul>Please go back</ul>",
       "ERRTEMPLATE without $err$: the error page is empty"},
      {"unknown type", "<NAME=\"message\">", "<NAME=\"message\" TYPE=\"DATE\">",
       "field message=: TYPE \"DATE\" is not INT, TEXT or EMAIL; the field is checked as TEXT"},
      {"keyword first", "<NAME=\"name\" REQUIRED>", "<REQUIRED NAME=\"name\">",
       "field name=: REQUIRED is not seen by the parser (it stands first or behind a tab); put a blank in front of it"},
      {"keyword behind a tab", "<NAME=\"to\" SENDTO>", "<NAME=\"to\"\tSENDTO>",
       "field to=: SENDTO is not seen by the parser (it stands first or behind a tab); put a blank in front of it"},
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
    EXPECT_EQ(r.exit_status, 1);
    std::size_t warnings = r.out.find("Warnings:\n");
    ASSERT_NE(warnings, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(warnings), "Warnings:\n  warning: " + c.warning + "\n");
  }
}

// A template that would fail every request gives the request's own failure text and status 2.
TEST(Tool, CheckReportsFailuresAsPlainText) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string text;
  };
  const Case cases[] = {
      {"missing tag", "<SUBJECT>", "<SUBJEKT>",
       "Tag missing\n&lt;SUBJECT&gt; is missing, please recheck your template file\n"},
      {"missing closing tag", "</MSGBODY>", "",
       "Tag missing\n&lt;/MSGBODY&gt; is missing, please recheck your template file\n"},
      {"declaration without name", "<NAME=\"message\">", "<message>",
       "Bad command in template file\nMissing &lt;name&gt; tag.  Please check template file\n"},
      {"sendto and respondto", "TYPE=\"EMAIL\" RESPONDTO", "TYPE=\"EMAIL\" RESPONDTO SENDTO",
       "Bad command in template file\nIf there is a &lt;sendto&gt; tag, then there cannot be a &lt;respondto&gt; tag\n"},
      {"message without closing quote", "<NAME=\"name\" REQUIRED>", "<NAME=\"name\" REQUIRED REQUIREDERR=\"Name?>",
       "Syntax error\nThere was a syntax error with name= within &lt;formdata&gt;.  Please review your template "
       "file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = CLEAN_TEMPLATE;
    text.replace(text.find(c.from), c.from.size(), c.to);
    Site site;
    site.write("t.tpl", text);
    ProcessResult r = tool(site, {"--check", "t.tpl"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, c.text);
  }
  Site site;
  ProcessResult r = tool(site, {"--check", "missing.tpl"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out,
            "Error loading template file\nError occured loading the template file.  Please contact your system "
            "administrator\n");
}

TEST(Tool, CommandLine) {
  Site site;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  const Case cases[] = {
      {"version", {"--version"}, 0, "postlark 1.4\n"},
      {"help", {"--help"}, 0, "Usage: postlark --check TEMPLATE\n"},
      {"unknown option", {"--frobnicate"}, 2, ""},
      {"check without template", {"--check"}, 2, ""},
      {"render with a stray argument", {"--render", "t.tpl", "--bogus"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = tool(site, c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
  }
  // Without arguments the program keeps its command-prompt text exactly.
  ProcessResult plain = tool(site, {});
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.out, crlf("Error occured while collecting some environment variables.\nChances are you are trying "
                            "to run this program from the\ncommand line prompt.  It must be run as part of a cgi "
                            "call\nfrom the web server."));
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
            "Dear Ann <b>, thank you.\r\n"
            "\r\n.\r\n"
            "QUIT\r\n"
            "--- data file ---\n"
            "--- record for contact.log ---\n"
            " Ann <b>,ann@example.com\n"
            "--- page ---\n"
            "Content-type: text/html\r\n\r\n<HTML>\r\nThank you, Ann &lt;b&gt;.");
  EXPECT_FALSE(site.exists("contact.log"));
}

TEST(Tool, RenderShowsTheErrorPageOfAFailedForm) {
  Site site;
  site.write("contact.tpl", CLEAN_TEMPLATE);
  ProcessResult r = tool(site, {"--render", "contact.tpl", "--form", "email=nobody"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "--- SMTP (nothing was sent) ---\n(no connection)\n--- data file ---\n(no record)\n--- page ---\n"
            "Content-type: text/html\r\n\r\n<HTML>\r\n"
            "<ul><li>name= is a required field. Please go back<li>Invalid type in email=, Please go back</ul>");
}

}  // namespace
}  // namespace postlark_test
