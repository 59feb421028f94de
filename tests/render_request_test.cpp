// --render is the request's own steps with their effects captured: for every input it gives
// the status, the header lines and the page that the program started by a web server gives.
// Each case runs both, the request against a scripted mail server, and compares the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

// Builds a template whose form has one field of each kind the cases need: a required one, a free
// one, a SENDTO one, a honeypot and a file. The extra sections go in before FORMDATA. The brackets
// around $cv$ make an empty value visible on the success page.
std::string base_template(const std::string& server, const std::string& extra) {
  return "<SENDER>forms@ok.test</SENDER>\n"
         "<SMTPSERVER>" + server + "</SMTPSERVER>\n"
         "<RECIPIENTS>owner@ok.test</RECIPIENTS>\n"
         "<SUBJECT>From $name$</SUBJECT>\n"
         "<MSGBODY>$name$ wrote:\n$message$\n</MSGBODY>\n"
         "<SUCCEEDMSG>Thank you, $name$. Files: [$cv$]</SUCCEEDMSG>\n"
         "<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n" +
         extra +
         "<FORMDATA>\n"
         "<NAME=\"name\" REQUIRED REQUIREDERR=\"Please give your name.\">\n"
         "<NAME=\"message\">\n"
         "<NAME=\"to\" SENDTO>\n"
         "<NAME=\"website\" HONEYPOT>\n"
         "<NAME=\"cv\" FILE>\n"
         "</FORMDATA>\n";
}

// The honeypot field website is present but empty, and %40 is the only escape. multipart() relies
// on that, as it decodes nothing else.
const std::string FORM = "name=Ann&message=Hello&to=owner%40ok.test&website=";

// One input given to both programs. The env and file members are passed to each in its own way:
// the request gets real variables and a multipart body, the tool gets --env and --file arguments.
struct Case {
  const char* what;
  std::string sections;  // added to the template
  std::string form;      // URL-encoded, as --form takes it
  Env env;               // the request's further variables, given to --render with --env
  std::string file;      // a file for the field cv: its bytes (empty: none)
};

// A multipart body of the form's fields and the file, as the tool builds it from --file.
std::string multipart(const std::string& form, const std::string& file, std::string& boundary) {
  // The boundary goes back through the parameter because the caller must name the same text in
  // CONTENT_TYPE.
  boundary = "----test-boundary-81";
  std::string body;
  std::size_t start = 0;
  // Cuts the form at each '&'. For "name=Ann&message=Hello" the first end is 8, the piece is
  // "name=Ann" with its '=' at 4, and the next search starts at 9.
  while (start < form.size()) {
    std::size_t end = form.find('&', start);
    // The last field has no '&' behind it, so its piece runs to the end of the form; start then
    // passes the size and the loop stops.
    if (end == std::string::npos) end = form.size();
    std::string piece = form.substr(start, end - start);
    // Every piece must hold an '='. An empty value is fine: for "website=" the substring starts at
    // the piece's end and is empty.
    std::size_t eq = piece.find('=');
    std::string value = piece.substr(eq + 1);
    // A multipart value is not URL-encoded, so the escape has to be undone here. A form with other
    // escapes or with '+' for a blank would need them decoded too.
    replace_all(value, "%40", "@");
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + piece.substr(0, eq) + "\"\r\n\r\n" +
            value + "\r\n";
    start = end + 1;
  }
  // The file's bytes go in unchanged, zero bytes included. The name cv.pdf must match the file
  // that the tool is given, since the two pages are compared.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"cv.pdf\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST(RenderRequest, SameAnswerAsTheRequest) {
  // Neither the host of HTTP_HOST nor the one in the ORIGINS section, so this stands for a foreign
  // site.
  const Env other_site = {{"HTTP_ORIGIN", "https://evil.test"}, {"HTTP_HOST", "forms.ok.test"}};
  // Also differs from HTTP_HOST, but it is the very origin that the ORIGINS section lists.
  const Env listed_site = {{"HTTP_ORIGIN", "https://www.ok.test"}, {"HTTP_HOST", "forms.ok.test"}};
  const std::string origins = "<ORIGINS>https://www.ok.test</ORIGINS>\n";
  // The upload's text has an explicit length of 11, eight characters and three bytes; without it
  // the string would end at the zero byte. The two preflight cases take their variables by index
  // from the constants above, so the order there matters.
  const Case cases[] = {
      {"the success page", "", FORM, {}, ""},
      {"the error page", "", "message=x&to=owner%40ok.test", {}, ""},
      {"a recipient that is not listed", "", "name=Ann&to=b%40evil.test", {}, ""},
      {"a bad escape", "", "name=%zz", {}, ""},
      {"a zero byte", "", "name=A%00&to=owner%40ok.test", {}, ""},
      {"not a POST", "", FORM, {{"REQUEST_METHOD", "GET"}}, ""},
      {"ORIGINS: another site's script", origins, FORM, other_site, ""},
      {"ORIGINS: a listed site gets the CORS lines", origins, FORM, listed_site, ""},
      {"ORIGINS: a listed site's failure too", origins, "name=", listed_site, ""},
      {"ORIGINS: the preflight of a listed site", origins, "", Env{{"REQUEST_METHOD", "OPTIONS"}, listed_site[0],
                                                               listed_site[1]}, ""},
      {"ORIGINS: the preflight of another site", origins, "", Env{{"REQUEST_METHOD", "OPTIONS"}, other_site[0],
                                                              other_site[1]}, ""},
      {"MAXUPLOAD that is no size", "<MAXUPLOAD>lots</MAXUPLOAD>\n", FORM, {}, ""},
      {"JSON: the success", "", FORM, {{"HTTP_ACCEPT", "application/json"}}, ""},
      {"JSON: the error page", "", "message=x", {{"HTTP_ACCEPT", "application/json"}}, ""},
      {"REDIRECT", "<REDIRECT>https://www.ok.test/thanks?n=$name$</REDIRECT>\n", FORM, {}, ""},
      {"REDIRECT that is no address", "<REDIRECT>javascript:alert(1)</REDIRECT>\n", FORM, {}, ""},
      {"the honeypot", "", "name=Ann&to=owner%40ok.test&website=x", {}, ""},
      {"the link rule", "<MAXLINKS>0</MAXLINKS>\n", "name=Ann&message=www.x.test&to=owner%40ok.test", {}, ""},
      {"MAXLINKS that is no number", "<MAXLINKS>many</MAXLINKS>\n", FORM, {}, ""},
      {"LIMIT that does not parse", "<LIMIT>often</LIMIT>\n<STATEFILE>s.dat</STATEFILE>\n", FORM, {}, ""},
      {"LIMIT without STATEFILE", "<LIMIT>5 per hour</LIMIT>\n", FORM, {}, ""},
      {"SMTPSECURITY that is no mode", "<SMTPSECURITY>maybe</SMTPSECURITY>\n", FORM, {}, ""},
      {"SMTPAUTH without its file", "<SMTPSECURITY>starttls</SMTPSECURITY>\n<SMTPAUTH>missing.txt</SMTPAUTH>\n", FORM,
       {}, ""},
      {"SMTPCA outside the folder", "<SMTPSECURITY>starttls</SMTPSECURITY>\n<SMTPCA>../ca.pem</SMTPCA>\n", FORM, {},
       ""},
      {"HELONAME that is no domain name", "<HELONAME>web_1</HELONAME>\n", FORM, {}, ""},
      {"DFILE without DFILEFORMAT", "<DFILE>log.txt</DFILE>\n", FORM, {}, ""},
      {"STATEFILE that is the data file", "<DFILE>log.txt</DFILE>\n<DFILEFORMAT>$name$</DFILEFORMAT>\n"
       "<STATEFILE>log.txt</STATEFILE>\n", FORM, {}, ""},
      {"an upload", "<MAXUPLOAD>1M</MAXUPLOAD>\n", FORM, {}, std::string("%PDF-1.4\0\x01\xff", 11)},
      {"an upload over MAXUPLOAD", "<MAXUPLOAD>1K</MAXUPLOAD>\n", FORM, {}, std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder and a mail server of its own, so a data file or a message of one
    // case cannot reach the next.
    Site site;
    SmtpPeer peer;
    // The peer must exist before the template is written, because its address goes into
    // SMTPSERVER.
    site.write("t.tpl", base_template(peer.server(), c.sections));
    // A copy: the CONTENT_TYPE added below is for the request alone, and c.env stays as the list
    // that the tool gets.
    Env env = c.env;
    std::string body = c.form;
    // The tool takes the URL-encoded form even when there is a file, and builds the multipart body
    // itself.
    std::vector<std::string> args = {"--render", "t.tpl", "--form", c.form};
    if (!c.file.empty()) {
      site.write("cv.pdf", c.file);
      std::string boundary;
      body = multipart(c.form, c.file, boundary);
      env.push_back({"CONTENT_TYPE", "multipart/form-data; boundary=" + boundary});
      args.push_back("--file");
      args.push_back("cv=cv.pdf");
    }
    // The request runs first and the peer is finished with before the tool starts, so only the
    // request has a scripted server to talk to.
    ProcessResult request = site.post("t.tpl", body, env);
    peer.finish();

    ProcessRun run;
    run.program = site.program();
    // The template and the upload are named by relative paths, so the tool must run in the site's
    // folder.
    run.cwd = site.dir();
    run.args = args;
    // Goes through c.env and not env, which may hold the CONTENT_TYPE of the body built here.
    for (const auto& [name, value] : c.env) {
      run.args.push_back("--env");
      run.args.push_back(name + "=" + value);
    }
    ProcessResult render = run_process(run);
    // What stands before this line is the tool's own report; what follows it must be the whole
    // answer, status and header lines included.
    const std::string marker = "--- page ---\n";
    const std::size_t at = render.out.find(marker);
    // Has to stop the test: with npos the sum below would wrap round to 12 and compare from a
    // meaningless place.
    ASSERT_NE(at, std::string::npos) << render.out << render.err;
    EXPECT_EQ(render.out.substr(at + marker.size()), request.out);
    // The tool says whether the visitor got what they asked for.
    const bool succeeded = request.out.rfind("Status: 200", 0) == 0 || request.out.rfind("Status: 204", 0) == 0 ||
                           request.out.rfind("Status: 303", 0) == 0;
    // A page, a preflight's 204 and a redirect's 303 count as success and need exit status 0; an
    // answer that starts with "Status: 400" needs 1.
    EXPECT_EQ(render.exit_status, succeeded ? 0 : 1) << request.out;
  }
}

}  // namespace
}  // namespace postlark_test

namespace postlark_test {
namespace {

// --check says that every request fails (exit status 2) exactly when a sound submission to
// the template gets a failure page (500 for a section that cannot be used, 403 for a SENDTO
// field that no RECIPIENTS section lists): the tool and the request read it the same way.
TEST(RenderRequest, CheckFailsExactlyWhenTheRequestGetsA500) {
  // Hides the Case of the namespace: here the template varies and the submission stays the same.
  struct Case {
    const char* what;
    std::string sections;  // added to the template
    // An empty from leaves the template as it is; an empty to removes the text.
    std::string from, to;  // a text of the template replaced
  } cases[] = {
      {"a sound template", "", "", ""},
      {"MAXUPLOAD that is no size", "<MAXUPLOAD>lots</MAXUPLOAD>\n", "", ""},
      {"MAXUPLOAD over 25M", "<MAXUPLOAD>26M</MAXUPLOAD>\n", "", ""},
      {"MAXLINKS that is no number", "<MAXLINKS>many</MAXLINKS>\n", "", ""},
      {"LIMIT that does not parse", "<LIMIT>often</LIMIT>\n<STATEFILE>s.dat</STATEFILE>\n", "", ""},
      {"LIMIT without STATEFILE", "<LIMIT>5 per hour</LIMIT>\n", "", ""},
      {"STATEFILE named like a template", "<LIMIT>5 per hour</LIMIT>\n<STATEFILE>s.tpl</STATEFILE>\n", "", ""},
      {"SMTPSECURITY that is no mode", "<SMTPSECURITY>maybe</SMTPSECURITY>\n", "", ""},
      {"SMTPAUTH without its file", "<SMTPSECURITY>starttls</SMTPSECURITY>\n<SMTPAUTH>missing.txt</SMTPAUTH>\n", "", ""},
      {"SMTPCA outside the folder", "<SMTPSECURITY>starttls</SMTPSECURITY>\n<SMTPCA>../ca.pem</SMTPCA>\n", "", ""},
      {"REDIRECT that is no address", "<REDIRECT>javascript:alert(1)</REDIRECT>\n", "", ""},
      {"HELONAME that is no domain name", "<HELONAME>bad name</HELONAME>\n", "", ""},
      {"SMTPSERVER an address in another spelling", "", "<SMTPSERVER>127.0.0.1:", "<SMTPSERVER>127.1:"},
      {"REDIRECT with a reference in its host", "<REDIRECT>https://www.ok.test$name$/thanks</REDIRECT>\n", "", ""},
      {"DFILE without DFILEFORMAT", "<DFILE>log.txt</DFILE>\n", "", ""},
      {"no SENDTO field", "", "<NAME=\"to\" SENDTO>", "<NAME=\"to\">"},
      {"a SENDTO field but no RECIPIENTS", "", "<RECIPIENTS>owner@ok.test</RECIPIENTS>", ""},
  };
  // A sound submission, so that a failure page can only come from the template.
  const std::string form = "name=Ann&message=Hello&to=owner%40ok.test&website=";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    SmtpPeer peer;
    std::string text = base_template(peer.server(), c.sections);
    if (!c.from.empty()) {
      // Without this check a change to base_template could make the replacement do nothing, and
      // the case would then run with a sound template.
      ASSERT_NE(text.find(c.from), std::string::npos);
      replace_all(text, c.from, c.to);
    }
    site.write("t.tpl", text);
    ProcessResult request = site.post("t.tpl", form);
    peer.finish();
    ProcessRun run;
    run.program = site.program();
    run.cwd = site.dir();
    run.args = {"--check", "t.tpl"};
    ProcessResult check = run_process(run);
    // Whatever is not a 200 counts as a failure, which takes in the 403 of a SENDTO field without
    // RECIPIENTS as well as the 500s.
    const bool failed = request.out.rfind("Status: 200", 0) != 0;
    // Compares two truths, so it catches both mistakes: a 2 for a template that works, and another
    // status for one that fails.
    EXPECT_EQ(check.exit_status == 2, failed) << request.out.substr(0, 300) << "\n" << check.out;
    // The tool's text has to agree with its exit status, so a warning printed for a working
    // template fails here too.
    EXPECT_EQ(check.out.find("every request fails with") != std::string::npos, failed) << check.out;
  }
}

}  // namespace
}  // namespace postlark_test
