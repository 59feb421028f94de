// What a request decides about its answer (the format, the header lines, the step to undo,
// the log) is its own: two requests run one after the other in one process answer each as
// if it were alone.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/in_process.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

std::string form_template(const std::string& server, const std::string& extra) {
  return "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n<SUBJECT>Hi</SUBJECT>\n<MSGBODY>$name$</MSGBODY>\n"
         "<SUCCEEDMSG>Thanks</SUCCEEDMSG>\n<ERRTEMPLATE>$err$</ERRTEMPLATE>\n" +
         extra + "<FORMDATA>\n<NAME=\"name\" REQUIRED REQUIREDERR=\"Name?\">\n<NAME=\"to\" SENDTO>\n</FORMDATA>\n";
}

TEST(RequestContext, EachRequestAnswersAsIfAlone) {
  Site site;
  SmtpPeer peer;
  site.write("cors.tpl", form_template(peer.server(), "<ORIGINS>https://www.ok.test</ORIGINS>\n"));
  site.write("plain.tpl", form_template(peer.server(), ""));
  const std::string form = "name=Ann&to=owner%40ok.test";
  // A listed site's script asks for JSON: its answer carries the CORS lines and is JSON.
  ProcessResult first = request_in_process(site, "cors.tpl", form, {},
                                           {{"HTTP_ORIGIN", "https://www.ok.test"}, {"HTTP_ACCEPT", "application/json"}});
  EXPECT_NE(first.out.find("Access-Control-Allow-Origin: https://www.ok.test\r\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("{\"ok\":true}"), std::string::npos) << first.out;
  // The next request asks for neither: a plain page, no line of the first one's.
  ProcessResult second = request_in_process(site, "plain.tpl", "to=owner%40ok.test", {});
  peer.finish();
  EXPECT_EQ(second.out, page_head(400, "") + "<li>Name?");
}

}  // namespace
}  // namespace postlark_test
