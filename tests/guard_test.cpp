// The defences of a public form: the honeypot field and the link rule. The counting rules as
// tables; the behaviour through the built program as a process against a scripted mail server.
#include <gtest/gtest.h>

#include <string>

#include "guard/guard.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

TEST(GuardLinks, EachLinkCountsOnce) {
  struct Case {
    const char* text;
    std::size_t links;
  } cases[] = {
      {"", 0},
      {"no link here, just text. wwwx ftp://x mailto:a@b.test", 0},
      {"http://a.test", 1},
      {"https://a.test/x?y=1", 1},
      {"www.a.test", 1},
      {"HTTP://A.TEST and WwW.b.test and HTTPS://c", 3},
      {"http://www.a.test", 1},
      {"[url=http://a.test]cheap[/url]", 1},
      {"[URL]https://a.test[/URL]", 1},
      {"[url=www.a.test]x[/url]", 2},  // "[url" and a "www." that no scheme introduces
      {"see www.x.test, http://y.test, https://z.test [url]http://q.test[/url]", 4},
      {"name=Ann&message=http://a.test http://b.test&", 2},
      {"http:/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(postlark::guard::count_links(c.text), c.links);
  }
}

TEST(GuardLinks, TheSectionIsAWholeNumber) {
  EXPECT_EQ(postlark::guard::parse_max_links("0"), 0u);
  EXPECT_EQ(postlark::guard::parse_max_links(" \r\n 3\n"), 3u);
  EXPECT_EQ(postlark::guard::parse_max_links("999999"), 999999u);
  for (const char* bad : {"", " ", "-1", "3 links", "2.5", "1000000", "five", "0x3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(postlark::guard::parse_max_links(bad).has_value());
  }
}

std::string guarded_template(const std::string& server, const std::string& extra, const std::string& trap) {
  return "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n" + extra +
         "<SUBJECT>Message from $name$</SUBJECT>\n<MSGBODY>$name$ wrote:\n$message$\n</MSGBODY>\n"
         "<RMSGBODY>Hello $name$.</RMSGBODY>\n<DFILE>log.txt</DFILE>\n<DFILEFORMAT>$name$;$message$</DFILEFORMAT>\n"
         "<SUCCEEDMSG>Thank you, $name$.</SUCCEEDMSG>\n<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"email\" TYPE=\"EMAIL\" RESPONDTO>\n<NAME=\"message\">\n"
         "<NAME=\"to\" SENDTO>\n" +
         trap + "\n</FORMDATA>\n";
}

const std::string FORM = "name=Ann&email=ann%40ok.test&message=Hello&to=owner%40ok.test";
const std::string SUCCESS_PAGE = "Thank you, Ann.";

TEST(GuardHoneypot, AFilledOrMissingTrapGetsTheSuccessPageAndNothingElse) {
  struct Case {
    const char* what;
    const char* trap;
    std::string form;
  } cases[] = {
      {"filled", "<NAME=\"website\" HONEYPOT>", FORM + "&website=http%3A%2F%2Fspam.test"},
      {"filled with a blank", "<NAME=\"website\" honeypot>", FORM + "&website=+"},
      {"absent", "<NAME=\"website\"\nHoneyPot>", FORM},
      {"filled, declared required and typed as well", "<NAME=\"website\" REQUIRED TYPE=\"INT\" HONEYPOT>",
       FORM + "&website=12"},
      // A bot that also leaves a required field empty learns nothing from an error page.
      {"filled, the form invalid too", "<NAME=\"website\" HONEYPOT>", "email=ann%40ok.test&website=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", guarded_template(peer.server(), "", c.trap));
    ProcessResult r = site.post("contact.tpl", c.form);
    peer.finish(1);
    EXPECT_EQ(r.exit_status, 0);
    std::string name = c.form.rfind("name=Ann", 0) == 0 ? "Ann" : "";
    EXPECT_EQ(r.out, page_head(200, "") + "Thank you, " + name + ".");
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_FALSE(site.exists("log.txt"));
    EXPECT_NE(r.err.find("outcome=honeypot"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("record=none"), std::string::npos) << r.err;
  }
}

TEST(GuardHoneypot, AnEmptyTrapPassesAndIsNeverRequiredOrAnAddress) {
  Site site;
  SmtpPeer peer;
  // Declared REQUIRED, TYPE and SENDTO as well: a honeypot is nothing else, so empty passes.
  site.write("contact.tpl", guarded_template(peer.server(), "", "<NAME=\"website\" REQUIRED TYPE=\"EMAIL\" SENDTO HONEYPOT>"));
  ProcessResult r = site.post("contact.tpl", FORM + "&website=");
  peer.finish();
  EXPECT_EQ(r.out, page_head(200, "") + SUCCESS_PAGE);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_NE(site.read("log.txt").find("Ann;Hello\r\n"), std::string::npos);
  EXPECT_NE(r.err.find("outcome=sent"), std::string::npos) << r.err;
}

TEST(GuardLinks, MaxLinksRefusesOneLinkOverTheLimit) {
  struct Case {
    const char* max;
    std::string message;
    const char* refusal;  ///< the error page's item, or null when the form passes
  } cases[] = {
      {"2", "http%3A%2F%2Fa.test+www.b.test", nullptr},
      {"2", "http%3A%2F%2Fa.test+www.b.test+%5Burl%5Dhttps%3A%2F%2Fc.test%5B%2Furl%5D", "Please send at most 2 links."},
      {" 0\n", "no+links+at+all", nullptr},
      {"0", "see+WWW.a.test", "Please send at most 0 links."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.max) + " " + c.message);
    Site site;
    SmtpPeer peer;
    site.write("contact.tpl", guarded_template(peer.server(), std::string("<MAXLINKS>") + c.max + "</MAXLINKS>\n", ""));
    ProcessResult r = site.post("contact.tpl", "name=Ann&email=ann%40ok.test&message=" + c.message + "&to=owner%40ok.test");
    peer.finish(1);
    if (!c.refusal) {
      EXPECT_EQ(r.out, page_head(200, "") + SUCCESS_PAGE);
      EXPECT_EQ(peer.connections(), 1);
    } else {
      EXPECT_EQ(r.out, page_head(400, "") + "<ul><li>" + c.refusal + "</ul>");
      EXPECT_EQ(peer.connections(), 0);
      EXPECT_FALSE(site.exists("log.txt"));
      EXPECT_NE(r.err.find("outcome=invalid"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("links="), std::string::npos) << r.err;
    }
  }
}

TEST(GuardLinks, TheLinkRuleJoinsTheFieldErrorsOnOnePage) {
  Site site;
  SmtpPeer peer;
  site.write("contact.tpl", guarded_template(peer.server(), "<MAXLINKS>0</MAXLINKS>\n", ""));
  ProcessResult r = site.post("contact.tpl", "email=ann%40ok.test&message=www.a.test&to=owner%40ok.test");
  peer.finish(1);
  EXPECT_EQ(r.out, page_head(400, "") + "<ul><li>name= is a required field. Please go back<li>Please send at most 0 links.</ul>");
  EXPECT_EQ(peer.connections(), 0);
}

TEST(GuardLinks, AMaxLinksThatIsNoNumberEndsWithItsPage) {
  Site site;
  SmtpPeer peer;
  site.write("contact.tpl", guarded_template(peer.server(), "<MAXLINKS>few</MAXLINKS>\n", ""));
  ProcessResult r = site.post("contact.tpl", FORM);
  peer.finish(1);
  EXPECT_EQ(r.out, failure_page(500, "Mail error", "The &lt;maxlinks&gt; section of the template file must be a whole number"));
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace postlark_test
