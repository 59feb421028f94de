// The template read once into its record: the typed values of the setting sections, the
// texts cut into their pieces, and each fault with the step that meets it and its page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/read_template.h"
#include "tests/support/process.h"

namespace postlark_test {
namespace {

using postlark::ConfigStage;
using postlark::HttpStatus;
using postlark::TemplateConfig;

const std::string REQUIRED =
    "<SENDER>forms@ok.test</SENDER><SMTPSERVER>mail.ok.test:587</SMTPSERVER><ERRTEMPLATE>$err$</ERRTEMPLATE>"
    "<SUBJECT>From $name$</SUBJECT><SUCCEEDMSG>Thanks</SUCCEEDMSG><MSGBODY>$message$</MSGBODY>"
    "<FORMDATA><NAME=\"name\"></FORMDATA>";

TEST(ConfigRecord, TextsAreCutOnceIntoLiteralsAndNames) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"plain", {"plain"}},
      {"Hi $name$!", {"Hi ", "name", "!"}},
      // A text that begins with a reference gets a blank in front: the first piece is literal.
      {"$name$ wrote", {" ", "name", " wrote"}},
      {"$a$$b$", {" ", "a", "b"}},
      {"cost: $$", {"cost: "}},
      {"open $name", {"open ", "name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const postlark::TemplateText split = postlark::split_references(c.text);
    EXPECT_EQ(split.text, c.text);
    EXPECT_EQ(split.pieces, c.pieces);
  }
}

TEST(ConfigRecord, EverySettingSectionIsReadIntoItsValue) {
  const TemplateConfig config = postlark::read_template_text(
      REQUIRED +
      "<MAXUPLOAD>2M</MAXUPLOAD><MAXLINKS> 3 </MAXLINKS><LIMIT>5 per hour</LIMIT><STATEFILE> s.dat </STATEFILE>"
      "<HELONAME> web.ok.test </HELONAME><SMTPCA> ca.pem </SMTPCA><DEBUG> On </DEBUG>"
      "<ALIASES>sales = a@ok.test, b@ok.test\nnobody</ALIASES><RECIPIENTS>x@ok.test; y@ok.test</RECIPIENTS>"
      "<ORIGINS>https://a.test, https://b.test;https://c.test</ORIGINS><REDIRECT> /thanks?n=$name$ </REDIRECT>"
      "<REPLYTO>$email$</REPLYTO>",
      "t.tpl");
  EXPECT_TRUE(config.loaded);
  EXPECT_TRUE(config.problems.empty());
  EXPECT_EQ(config.upload_limit, 2u * 1024 * 1024);
  EXPECT_EQ(config.link_limit, std::optional<std::size_t>(3));
  ASSERT_TRUE(config.submission_limit);
  EXPECT_EQ(config.submission_limit->count, 5u);
  EXPECT_EQ(config.submission_limit->window, 3600);
  EXPECT_EQ(config.state_path, "s.dat");
  EXPECT_EQ(config.security, postlark::SmtpSecurity::starttls);  // from the port
  EXPECT_EQ(config.helo, std::optional<std::string>("web.ok.test"));
  EXPECT_EQ(config.ca_file, std::optional<std::string>("ca.pem"));
  EXPECT_TRUE(config.debug_allowed);
  ASSERT_EQ(config.alias_list.size(), 1u);
  EXPECT_EQ(config.alias_list[0].name, "sales");
  EXPECT_EQ(config.alias_list[0].addresses, (std::vector<std::string>{"a@ok.test", "b@ok.test"}));
  EXPECT_EQ(config.allowed_recipients, (std::vector<std::string>{"x@ok.test", "y@ok.test"}));
  // ORIGINS as the request compares them: a ';' is no separator of origins.
  EXPECT_EQ(config.origin_list, (std::vector<std::string>{"https://a.test", "https://b.test;https://c.test"}));
  ASSERT_TRUE(config.redirect_text);
  EXPECT_EQ(config.redirect_text->pieces, (std::vector<std::string>{"/thanks?n=", "name"}));
  ASSERT_TRUE(config.reply_to);
  EXPECT_EQ(config.reply_to->pieces, (std::vector<std::string>{" ", "email"}));
  EXPECT_EQ(config.subject.pieces, (std::vector<std::string>{"From ", "name"}));
  // Without the sections: the body's own limit, no limits, the port's security.
  const TemplateConfig plain = postlark::read_template_text(REQUIRED);
  EXPECT_TRUE(plain.problems.empty());
  EXPECT_EQ(plain.upload_limit, 1048576u);
  EXPECT_FALSE(plain.link_limit || plain.submission_limit || plain.helo || plain.redirect_text);
  EXPECT_FALSE(plain.debug_allowed);
}

// Every fault is found when the template is read, and kept with the step of the request that
// meets it and the page that request gets; the first fault of a step is the one it meets.
TEST(ConfigRecord, EachFaultHasItsStepAndItsPage) {
  struct Case {
    const char* what;
    std::string from, to;  // a text of REQUIRED replaced ("" to add `to` in front)
    ConfigStage stage;
    const char* title;
    const char* message;
  } cases[] = {
      {"MAXUPLOAD no size", "", "<MAXUPLOAD>lots</MAXUPLOAD>", ConfigStage::head, "Mail error",
       "The &lt;maxupload&gt; section of the template file must be a size of at most 25M"},
      {"SENDER missing", "<SENDER>", "", ConfigStage::sections, "Tag missing",
       "&lt;SENDER&gt; is missing, please recheck your template file"},
      {"SUBJECT unclosed", "</SUBJECT>", "", ConfigStage::sections, "Tag missing",
       "&lt;/SUBJECT&gt; is missing, please recheck your template file"},
      {"two missing: the first in the template's order",
       "<SMTPSERVER>mail.ok.test:587</SMTPSERVER><ERRTEMPLATE>$err$</ERRTEMPLATE><SUBJECT>",
       "mail.ok.test:587</SMTPSERVER><ERRTEMPLATE>$err$</ERRTEMPLATE>", ConfigStage::sections, "Tag missing",
       "&lt;SMTPSERVER&gt; is missing, please recheck your template file"},
      {"FORMDATA missing", "<FORMDATA>", "", ConfigStage::sections, "Tag missing",
       "&lt;FORMDATA&gt; is missing, please recheck your template file"},
      {"MAXLINKS no number", "", "<MAXLINKS>many</MAXLINKS>", ConfigStage::defences, "Mail error",
       "The &lt;maxlinks&gt; section of the template file must be a whole number"},
      {"LIMIT without STATEFILE", "", "<LIMIT>5 per hour</LIMIT>", ConfigStage::defences, "Mail error",
       "The &lt;limit&gt; section needs a &lt;statefile&gt; section"},
      {"STATEFILE named like a template", "", "<STATEFILE>s.tpl</STATEFILE>", ConfigStage::defences, "Mail error",
       "The state file named in the &lt;statefile&gt; section cannot be used"},
      {"STATEFILE that is the data file, before either exists", "",
       "<DFILE>no-such.log</DFILE><DFILEFORMAT>$name$</DFILEFORMAT><STATEFILE> no-such.log </STATEFILE>",
       ConfigStage::defences, "Mail error", "The state file named in the &lt;statefile&gt; section cannot be used"},
      {"DFILE without DFILEFORMAT", "", "<DFILE>log.txt</DFILE>", ConfigStage::texts, "Error writing to file",
       "A &lt;dfileformat&gt; was not specified."},
      {"REDIRECT to another scheme", "", "<REDIRECT>javascript:alert(1)</REDIRECT>", ConfigStage::redirect,
       "Mail error", "The &lt;redirect&gt; section of the template file is not a usable address"},
      {"REDIRECT with a blank of its own", "", "<REDIRECT>/thanks page?n=$name$</REDIRECT>", ConfigStage::redirect,
       "Mail error", "The &lt;redirect&gt; section of the template file is not a usable address"},
      {"SMTPSERVER an address in another spelling", "mail.ok.test:587", "127.1:587", ConfigStage::connection,
       "Mail error", "The &lt;smtpserver&gt; section of the template file is not a usable address"},
      {"SMTPSERVER a number", "mail.ok.test:587", "2130706433", ConfigStage::connection, "Mail error",
       "The &lt;smtpserver&gt; section of the template file is not a usable address"},
      {"REDIRECT with a reference in its host", "", "<REDIRECT>https://www.ok.test$name$/thanks</REDIRECT>",
       ConfigStage::redirect, "Mail error", "The &lt;redirect&gt; section of the template file is not a usable address"},
      {"REDIRECT with the host from the request", "", "<REDIRECT>https://$http_host$/thanks</REDIRECT>",
       ConfigStage::redirect, "Mail error", "The &lt;redirect&gt; section of the template file is not a usable address"},
      {"REDIRECT with a reference in its port", "", "<REDIRECT>http://www.ok.test:$port$</REDIRECT>",
       ConfigStage::redirect, "Mail error", "The &lt;redirect&gt; section of the template file is not a usable address"},
      {"SMTPSECURITY no mode", "", "<SMTPSECURITY>ssl</SMTPSECURITY>", ConfigStage::connection, "Mail error",
       "The &lt;smtpsecurity&gt; section of the template file must be none, starttls or tls"},
      {"SMTPAUTH without security", "mail.ok.test:587", "mail.ok.test:25<SMTPAUTH>auth.txt</SMTPAUTH>",
       ConfigStage::connection, "Mail error",
       "The credentials file named in the &lt;smtpauth&gt; section cannot be used"},
      {"SMTPCA outside the folder", "", "<SMTPCA>../ca.pem</SMTPCA>", ConfigStage::connection, "Mail error",
       "The file named in the &lt;smtpca&gt; section of the template file cannot be used"},
      {"HELONAME no domain name", "", "<HELONAME>web_1</HELONAME>", ConfigStage::connection, "Mail error",
       "The &lt;heloname&gt; section of the template file must be a domain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = REQUIRED;
    if (c.from.empty()) text = c.to + text;
    else text.replace(text.find(c.from), c.from.size(), c.to);
    const TemplateConfig config = postlark::read_template_text(text);
    ASSERT_FALSE(config.problems.empty());
    const postlark::ConfigProblem* problem = config.problem_at(c.stage);
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem, &config.problems.front());
    EXPECT_EQ(problem->status, HttpStatus::server_error);
    EXPECT_EQ(problem->title, c.title);
    EXPECT_EQ(problem->message, c.message);
    EXPECT_FALSE(problem->summary.empty());
  }
}

// A reference may stand anywhere after the host: in the path, the query, the fragment, or in
// a path of this site.
TEST(ConfigRecord, ARedirectKeepsItsHost) {
  for (const char* redirect : {"https://www.ok.test/thanks?n=$name$", "https://www.ok.test?n=$name$",
                               "https://www.ok.test#$name$", "http://www.ok.test:8080/$name$", "/thanks/$name$",
                               "/a//b$name$", "https://www.ok.test/thanks"}) {
    SCOPED_TRACE(redirect);
    const TemplateConfig config =
        postlark::read_template_text("<REDIRECT>" + std::string(redirect) + "</REDIRECT>" + REQUIRED);
    EXPECT_TRUE(config.problems.empty()) << config.problems.front().summary;
  }
}

// The path is checked once, here: below the current folder, named as a template, readable.
TEST(ConfigRecord, OnlyATemplateBelowTheFolderIsLoaded) {
  Site site;
  site.write("t.tpl", REQUIRED);
  site.write("sub/t.tpl", REQUIRED);
  site.write("t.txt", REQUIRED);
  ASSERT_EQ(chdir(site.dir().c_str()), 0);
  site.write("u.TPL", REQUIRED);
  // A template's name ends in .tpl in any case.
  for (const char* path : {"t.tpl", "sub/t.tpl", "sub\\t.tpl", "u.TPL"}) {
    SCOPED_TRACE(path);
    const TemplateConfig config = postlark::read_template(path);
    EXPECT_TRUE(config.loaded);
    EXPECT_EQ(config.file_size, REQUIRED.size());
  }
  for (const char* path : {"t.txt", "missing.tpl", "../t.tpl", "sub/../t.tpl", "/etc/t.tpl", "", "sub"}) {
    SCOPED_TRACE(path);
    const TemplateConfig config = postlark::read_template(path);
    EXPECT_FALSE(config.loaded);
    const postlark::ConfigProblem* problem = config.problem_at(ConfigStage::load);
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->status, HttpStatus::not_found);
    EXPECT_EQ(problem->title, "Error loading template file");
  }
}

}  // namespace
}  // namespace postlark_test
