// The forms folder: POSTLARK_FORMS, set by the web server's own configuration, names the
// folder in which templates, and every path they name, are found; without it, the
// program's folder. The path rules stay as they are, relative to that folder.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

std::string form_template(const std::string& server, const std::string& thanks) {
  return "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n<SUBJECT>Hi</SUBJECT>\n<MSGBODY>$name$</MSGBODY>\n"
         "<SUCCEEDMSG>" + thanks + "</SUCCEEDMSG>\n<ERRTEMPLATE>$err$</ERRTEMPLATE>\n"
         "<DFILE>records/log.txt</DFILE>\n<DFILEFORMAT>$name$</DFILEFORMAT>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"to\" SENDTO>\n</FORMDATA>\n";
}

const std::string FORM = "name=Ann&to=owner%40ok.test";

TEST(FormsFolder, TemplatesAndTheirPathsAreFoundInTheFolderItNames) {
  Site site;   // the program's folder
  Site forms;  // the forms folder, elsewhere
  site.write("records/.keep", "");
  forms.write("records/.keep", "");
  forms.write("sub/records/.keep", "");
  // Each post to a mail server of its own; the templates name it.
  auto post = [&](const std::string& query, const Env& env) {
    SmtpPeer peer;
    site.write("t.tpl", form_template(peer.server(), "From the program's folder."));
    forms.write("t.tpl", form_template(peer.server(), "From the forms folder."));
    forms.write("sub/s.tpl", form_template(peer.server(), "From a folder below it."));
    ProcessResult r = site.post(query, FORM, env);
    peer.finish();
    return r;
  };
  EXPECT_EQ(post("t.tpl", {{"POSTLARK_FORMS", forms.dir()}}).out, page_head(200, "") + "From the forms folder.");
  EXPECT_EQ(forms.read("records/log.txt"), " Ann\r\n");
  EXPECT_FALSE(site.exists("records/log.txt"));

  // A template below the forms folder: its paths are the forms folder's too.
  EXPECT_EQ(post("sub/s.tpl", {{"POSTLARK_FORMS", forms.dir()}}).out, page_head(200, "") + "From a folder below it.");
  EXPECT_EQ(forms.read("records/log.txt"), " Ann\r\n Ann\r\n");
  EXPECT_FALSE(forms.exists("sub/records/log.txt"));

  // Empty, or not set: the program's folder, as always.
  for (const Env& env : {Env{{"POSTLARK_FORMS", ""}}, Env{}})
    EXPECT_EQ(post("t.tpl", env).out, page_head(200, "") + "From the program's folder.");
  EXPECT_EQ(site.read("records/log.txt"), " Ann\r\n Ann\r\n");
}

TEST(FormsFolder, TheSamePathRulesAndNoFallBack) {
  Site site;
  Site forms;
  site.write("t.tpl", form_template("127.0.0.1:1", "From the program's folder."));
  forms.write("inside/x.txt", "");
  const std::string loading = failure_page(404, "Error loading template file",
                                           "Error occured loading the template file.  Please contact your system "
                                           "administrator");
  struct Case {
    const char* what;
    std::string folder;
    std::string query;
  } cases[] = {
      // A folder that cannot be entered loads nothing: not the program's folder's template.
      {"a folder that does not exist", forms.dir() + "/none", "t.tpl"},
      {"a file, not a folder", forms.dir() + "/inside/x.txt", "t.tpl"},
      {"up and out of it", forms.dir() + "/inside", "../t.tpl"},
      {"an absolute path", forms.dir(), site.dir() + "/t.tpl"},
      {"not a template's name", forms.dir(), "inside/x.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult r = site.post(c.query, FORM, {{"POSTLARK_FORMS", c.folder}});
    EXPECT_EQ(r.out, loading);
  }
  ProcessResult r = site.post("t.tpl", FORM, {{"POSTLARK_FORMS", forms.dir() + "/none"}});
  EXPECT_NE(r.err.find("forms_error="), std::string::npos) << r.err;
}

}  // namespace
}  // namespace postlark_test
