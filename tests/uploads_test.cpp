// Files from the form: multipart/form-data bodies through the built program as a process,
// their fields read as a URL-encoded form's would be, their files checked against the
// template's rules and mailed as attachments of the main message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

// An aggregate filled by position, as in {"cv", "x", "cv.pdf"}, so the order of the members is
// part of its use: a new member belongs at the end, with a default, or the tables of cases below
// change their meaning.
struct Part {
  std::string name;
  std::string value;
  // Null and "" differ: null leaves the filename parameter and the Content-Type line out, while ""
  // writes filename="", which is how a form sends a file field with nothing chosen.
  const char* filename = nullptr;  // a file part when set
  std::string content_type = "application/octet-stream";
};

// It begins with four dashes itself, so a delimiter line begins with six. The test of
// near-delimiters below relies on this when it cuts off the first character.
const std::string BOUNDARY = "----PostlarkTestBoundary7MA4YWxkTrZu0gW";

// A body as browsers send it: CR LF line ends, the boundary behind "--" on a line of its own.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = BOUNDARY) {
  std::string body;
  for (const Part& p : parts) {
    // Names and file names go in raw, without escaping. A case that needs an escaped quote writes
    // the backslash itself, and one case closes the quotes on purpose to add parameters of its
    // own.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += std::string("; filename=\"") + p.filename + "\"\r\nContent-Type: " + p.content_type;
    // The first CR LF ends the last header line, whichever that was, and the second makes the
    // empty line. The CR LF behind the value belongs to the next delimiter, so a value that ends
    // in a line end keeps it.
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Puts sections in front of the template and file_field as the last rows of FORMDATA. Either may
// hold several lines, which is how a test adds a MAXUPLOAD section or a second field. The page,
// the mail and the log line all use $cv$, so one post shows the file names in all three places.
std::string upload_template(const std::string& server, const std::string& sections, const std::string& file_field) {
  return sections + "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n"
         "<SUBJECT>Application from $name$</SUBJECT>\n<MSGBODY>$name$ applied:\n$note$\nFiles: $cv$\n</MSGBODY>\n"
         "<SUCCEEDMSG>Thank you, $name$. We got $cv$.</SUCCEEDMSG>\n<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<DFILE>log.txt</DFILE>\n<DFILEFORMAT>apply;$name$;$cv$</DFILEFORMAT>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"note\">\n<NAME=\"to\" SENDTO>\n" +
         file_field + "\n</FORMDATA>\n";
}

const std::string CV_FIELD = "<NAME=\"cv\" FILE>";

// What is left of one post once its site and mail server are gone: post_multipart copies all of it
// out before its locals are destroyed.
struct Posted {
  ProcessResult result;
  int connections = 0;
  std::vector<std::string> messages;
  std::string record;
};

// Posts one body to a site and a mail server made for this call alone, so the connections,
// messages and log lines counted are those of this post. Tests that need the site afterwards, or a
// scripted server, set up the same steps themselves.
Posted post_multipart(const std::string& body, const std::string& file_field = CV_FIELD,
                      const std::string& sections = "", Env env = {}) {
  Site site;
  SmtpPeer peer;
  site.write("apply.tpl", upload_template(peer.server(), sections, file_field));
  // The multipart type with the usual boundary is added only when the caller gave no CONTENT_TYPE.
  // That lets a test send another spelling of the header, or a URL-encoded body, without two
  // values for one variable.
  bool typed = false;
  for (const auto& [name, value] : env) typed = typed || name == "CONTENT_TYPE";
  if (!typed) env.push_back({"CONTENT_TYPE", "multipart/form-data; boundary=" + BOUNDARY});
  Posted p;
  p.result = site.post("apply.tpl", body, env);
  peer.finish(1);
  p.connections = peer.connections();
  p.messages = peer.messages();
  p.record = site.read("log.txt");
  return p;
}

const Part NAME{"name", "Ann"};
const Part TO{"to", "owner@ok.test"};

TEST(Uploads, FieldsAloneGiveWhatTheSameFormGivesUrlEncoded) {
  // Each piece is there for a reason: the line end, '&' and '=' would split or change a
  // URL-encoded value if left unescaped, and the line that starts with a dot must be doubled on
  // its way through SMTP.
  const std::string note = "Line one\r\nLine & two = 2\r\n.dot line";
  Posted multi = post_multipart(multipart({NAME, {"note", note}, TO}));
  Site site;
  SmtpPeer peer;
  site.write("apply.tpl", upload_template(peer.server(), "", CV_FIELD));
  ProcessResult plain = site.post("apply.tpl", "name=Ann&note=" + url_encode(note) + "&to=owner%40ok.test");
  peer.finish(1);
  EXPECT_EQ(multi.result.out, plain.out);
  ASSERT_EQ(multi.messages.size(), 1u);
  ASSERT_EQ(peer.messages().size(), 1u);
  // The messages differ only in their Date and Message-ID lines.
  auto masked = [](std::string m) {
    // The leading CR LF makes the name match only at the start of a line. The erase starts two
    // characters later and stops before the next CR LF, so the line ends stay and the line is left
    // empty: with the match at 100 and the next CR LF at 140, 38 characters go from 102 on.
    for (const char* line : {"\r\nDate: ", "\r\nMessage-ID: "}) {
      std::size_t at = m.find(line);
      if (at != std::string::npos) m.erase(at + 2, m.find("\r\n", at + 2) - at - 2);
    }
    return m;
  };
  EXPECT_EQ(masked(multi.messages[0]), masked(peer.messages()[0]));
  // The peer keeps the text as it came over the wire, so the doubled dot is expected here, not the
  // single one of the note.
  EXPECT_NE(multi.messages[0].find("Line one\r\nLine & two = 2\r\n..dot line"), std::string::npos) << multi.messages[0];
  EXPECT_EQ(multi.record, site.read("log.txt"));
}

TEST(Uploads, AFileFieldGivesItsBaseNameAndItsChecks) {
  // The cases fix the edges of each rule: "1K" is 1024 bytes, so 1024 pass and 1025 do not, and
  // TYPES takes commas or spaces between entries, with or without a dot, in either case of
  // letters. In the UTF-8 names the space behind \xab matters: a hex escape runs on as long as
  // digits follow, and the C of "CV" would be one.
  struct Case {
    const char* what;
    std::string field;
    std::vector<Part> files;
    std::string page;  // the page behind the head
    int status;
  } cases[] = {
      {"one file", CV_FIELD, {{"cv", "%PDF-1.4 data", "cv.pdf"}}, "Thank you, Ann. We got cv.pdf.", 200},
      {"a path, quotes and a control character in the name", CV_FIELD,
       {{"cv", "x", "C:\\Users\\ann\\my \\\"best\\\"\x01 cv.pdf"}}, "Thank you, Ann. We got my &quot;best&quot; cv.pdf.", 200},
      {"a UTF-8 name", CV_FIELD, {{"cv", "x", "Zo\xc3\xab CV.pdf"}}, "Thank you, Ann. We got Zo\xc3\xab CV.pdf.", 200},
      // The name's quotes close early: the parameters behind it are the disposition's own.
      {"an RFC 5987 name beside the plain one", CV_FIELD,
       {{"cv", "x", "cv.pdf\"; filename*=UTF-8''Zo%C3%AB%20CV.pdf; x=\""}}, "Thank you, Ann. We got Zo\xc3\xab CV.pdf.", 200},
      {"two files in one field", CV_FIELD, {{"cv", "a", "a.pdf"}, {"cv", "b", "b.png"}},
       "Thank you, Ann. We got a.pdf, b.png.", 200},
      {"no file where none is required", CV_FIELD, {{"cv", "", ""}}, "Thank you, Ann. We got .", 200},
      {"no file where one is required", "<NAME=\"cv\" FILE REQUIRED>", {{"cv", "", ""}},
       "<ul><li>cv= is a required field. Please go back</ul>", 400},
      {"an empty file where one is required", "<NAME=\"cv\" FILE REQUIRED>", {{"cv", "", "empty.pdf"}},
       "<ul><li>cv= is a required field. Please go back</ul>", 400},
      {"over MAXSIZE", "<NAME=\"cv\" FILE MAXSIZE=\"1K\">", {{"cv", std::string(1025, 'x'), "big.pdf"}},
       "<ul><li>cv= is too large. Please go back</ul>", 400},
      {"at MAXSIZE", "<NAME=\"cv\" FILE MAXSIZE=\"1K\">", {{"cv", std::string(1024, 'x'), "fits.pdf"}},
       "Thank you, Ann. We got fits.pdf.", 200},
      {"over MAXSIZE, its own message", "<NAME=\"cv\" FILE MAXSIZE=\"10\" MAXSIZEERR=\"At most 10 bytes, please.\">",
       {{"cv", std::string(11, 'x'), "big.pdf"}}, "<ul><li>At most 10 bytes, please.</ul>", 400},
      {"a type not listed", "<NAME=\"cv\" FILE TYPES=\"pdf, .DOCX odt\">", {{"cv", "x", "cv.exe"}},
       "<ul><li>cv= is not an accepted type of file. Please go back</ul>", 400},
      {"a type listed, in other letters", "<NAME=\"cv\" FILE TYPES=\"pdf, .DOCX odt\">", {{"cv", "x", "CV.Docx"}},
       "Thank you, Ann. We got CV.Docx.", 200},
      {"no extension", "<NAME=\"cv\" FILE TYPES=\"pdf\" TYPESERR=\"PDF only.\">", {{"cv", "x", "cv"}},
       "<ul><li>PDF only.</ul>", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name and the recipient are valid in every case, so a refusal can only come from the file
    // field under test.
    std::vector<Part> parts = {NAME, TO};
    parts.insert(parts.end(), c.files.begin(), c.files.end());
    Posted p = post_multipart(multipart(parts), c.field);
    EXPECT_EQ(p.result.out, page_head(c.status, "") + c.page);
    // A refused file must stop the post before the mail server is contacted at all, not merely
    // before a message is complete.
    EXPECT_EQ(p.connections, c.status == 200 ? 1 : 0);
  }
}

TEST(Uploads, BoundariesAndLineEndsAsClientsWriteThem) {
  // The file holds two lines that nearly are delimiters: the right boundary with an x behind it,
  // and one with five leading dashes where six are needed. A parser that took either for a
  // delimiter would cut the file and find a part without proper headers.
  const std::string body = multipart({NAME, TO, {"cv", "--" + BOUNDARY + "x not a delimiter\r\n--" + BOUNDARY.substr(1), "a.pdf"}});
  std::string lf = body;
  // Only the CR is erased, which leaves at on the LF, so the next search moves on. The line ends
  // inside the file change as well.
  for (std::size_t at = 0; (at = lf.find("\r\n", at)) != std::string::npos;) lf.erase(at, 1);
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"a quoted boundary", "multipart/form-data; boundary=\"" + BOUNDARY + "\"", body},
      {"type and parameter in capitals", "Multipart/Form-Data; BOUNDARY=" + BOUNDARY, body},
      {"lone LF line ends", "multipart/form-data; boundary=" + BOUNDARY, lf},
      {"a preamble and an epilogue", "multipart/form-data; charset=utf-8; boundary=" + BOUNDARY,
       "This is the preamble.\r\n" + body + "This is the epilogue.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Posted p = post_multipart(c.body, CV_FIELD, "", {{"CONTENT_TYPE", c.content_type}});
    EXPECT_EQ(p.result.out, page_head(200, "") + "Thank you, Ann. We got a.pdf.");
    ASSERT_EQ(p.messages.size(), 1u);
  }
}

TEST(Uploads, ABodyThatDoesNotParseEndsBeforeAnythingIsSent) {
  const std::string open = "--" + BOUNDARY + "\r\n";
  // A complete part put in front of a broken one, so that the refusal shows the whole body is
  // checked and not just its start.
  const std::string good_part = open + "Content-Disposition: form-data; name=\"name\"\r\n\r\nAnn\r\n";
  // One part more than the 1,000 allowed. Each is well formed and the body gets its closing
  // delimiter in the table, so the count alone is what is wrong.
  std::string many;
  for (int i = 0; i < 1001; ++i) many += open + "Content-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"no closing boundary", good_part},
      {"a part without its header", good_part + open + "\r\nAnn\r\n--" + BOUNDARY + "--\r\n"},
      {"a header line over 1,000 bytes",
       open + "Content-Disposition: form-data; name=\"" + std::string(1000, 'n') + "\"\r\n\r\nx\r\n--" + BOUNDARY + "--\r\n"},
      {"more than 1,000 parts", many + "--" + BOUNDARY + "--\r\n"},
      {"a nested multipart", good_part + open +
                                 "Content-Disposition: form-data; name=\"files\"\r\nContent-Type: multipart/mixed; "
                                 "boundary=inner\r\n\r\n--inner--\r\n--" + BOUNDARY + "--\r\n"},
      {"no boundary at all", "name=Ann&to=owner%40ok.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Posted p = post_multipart(c.body);
    // All these bodies give the same page with status 400, whatever the cause. The last case is a
    // URL-encoded body that post_multipart sends under the multipart type.
    EXPECT_EQ(p.result.out, failure_page(400, "No data", "The form data could not be read."));
    EXPECT_EQ(p.connections, 0);
  }
}

TEST(Uploads, TheBodyLimitIsTheTemplatesMaxUpload) {
  const std::string big(1536 * 1024, 'x');  // 1.5 MiB
  // The same body of a little over 1,572,864 bytes is used with each limit: it is refused without
  // a MAXUPLOAD section, fits in 2M (2,097,152) and is over 1500K (1,536,000).
  const std::string body = multipart({NAME, TO, {"cv", big, "big.pdf"}});
  const std::string too_large = failure_page(413, "No data", "The form data is too large.");
  EXPECT_EQ(post_multipart(body).result.out, too_large);
  Posted raised = post_multipart(body, CV_FIELD, "<MAXUPLOAD>2M</MAXUPLOAD>\n");
  EXPECT_EQ(raised.result.out, page_head(200, "") + "Thank you, Ann. We got big.pdf.");
  EXPECT_EQ(post_multipart(body, CV_FIELD, "<MAXUPLOAD>1500K</MAXUPLOAD>\n").result.out, too_large);
  // A URL-encoded body keeps the limit of 1 MiB.
  Posted plain = post_multipart("name=Ann&note=" + std::string(1100000, 'x'), CV_FIELD, "<MAXUPLOAD>2M</MAXUPLOAD>\n",
                                {{"CONTENT_TYPE", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(plain.result.out, too_large);
  // A value over 25M, one with a wrong unit, a word and an empty section are all errors of the
  // template. They give status 500 and not the 413 page, although the body is large as well.
  for (const char* bad : {"26M", "2 G", "lots", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(post_multipart(body, CV_FIELD, std::string("<MAXUPLOAD>") + bad + "</MAXUPLOAD>\n").result.out,
              failure_page(500, "Mail error", "The &lt;maxupload&gt; section of the template file must be a size of at most 25M"));
  }
}

// Base64 in a mail is broken into lines, so the line ends are taken out before decoding. The text
// is taken by value, and the caller's part stays as it came.
std::string without_line_ends(std::string text) {
  replace_all(text, "\r\n", "");
  return text;
}

// The parts of a multipart/mixed message text: each part's head and its body, as on the wire.
std::vector<std::pair<std::string, std::string>> mixed_parts(const std::string& message) {
  std::vector<std::pair<std::string, std::string>> parts;
  // A message without a quoted boundary gives an empty list, which the size checks of the callers
  // then report.
  std::size_t b = message.find("boundary=\"");
  if (b == std::string::npos) return parts;
  // The 10 is the length of boundary=" with its quote. The CR LF in front is part of the
  // delimiter, so it is not counted into a part's body, and the parameter in the header cannot
  // match.
  const std::string boundary = "\r\n--" + message.substr(b + 10, message.find('"', b + 10) - b - 10);
  std::size_t at = message.find(boundary);
  // Two dashes right behind the boundary mark the close delimiter, which ends the walk. A part
  // with no delimiter after it is left out.
  while (at != std::string::npos && message.compare(at + boundary.size(), 2, "--") != 0) {
    std::size_t start = at + boundary.size() + 2;
    std::size_t next = message.find(boundary, start);
    if (next == std::string::npos) break;
    std::string part = message.substr(start, next - start);
    std::size_t blank = part.find("\r\n\r\n");
    // The head keeps the CR LF of its last line, so it can be compared with whole header lines,
    // and the body starts behind the empty line.
    parts.emplace_back(part.substr(0, blank + 2), part.substr(blank + 4));
    // The delimiter that ends this part also opens the next, so the walk goes on at it and not
    // behind it.
    at = next;
  }
  return parts;
}

TEST(Uploads, TheFilesGoWithTheMainMessageByteForByte) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  // The right side is built before it is appended, so the 256 values stand in the file twice, 512
  // bytes, followed by the special sequences. The final x keeps the boundary from ending the part
  // in the request itself.
  every_byte += every_byte + "\r\n.\r\n--" + BOUNDARY + "x";  // the end of data and the boundary inside a file
  const std::string pdf = "%PDF-1.4\r\n" + std::string(5000, '\xff');
  Site site;
  SmtpPeer peer;
  // The RMSGBODY section and the RESPONDTO field together bring about the automatic reply, hence
  // two messages below. The extra field goes in through file_field.
  site.write("apply.tpl", "<RMSGBODY>Thanks.</RMSGBODY>\n" + upload_template(peer.server(), "",
                                                                             CV_FIELD + "\n<NAME=\"email\" RESPONDTO>"));
  ProcessResult r = site.post("apply.tpl",
                              multipart({NAME, TO, {"email", "ann@ok.test"}, {"cv", every_byte, "every byte.bin"},
                                         {"cv", pdf, "Zo\xc3\xab CV.pdf", "image/png"}}),
                              {{"CONTENT_TYPE", "multipart/form-data; boundary=" + BOUNDARY}});
  peer.finish();
  EXPECT_EQ(r.out, page_head(200, "") + "Thank you, Ann. We got every byte.bin, Zo\xc3\xab CV.pdf.");
  const std::vector<std::string> messages = peer.messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::string& main = messages[0];
  EXPECT_NE(main.find("\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\""), std::string::npos);
  auto parts = mixed_parts(main);
  // The text comes first, then the two files in the order they were posted.
  ASSERT_EQ(parts.size(), 3u) << main.substr(0, 2000);
  EXPECT_NE(parts[0].first.find("Content-Type: text/plain; charset="), std::string::npos) << parts[0].first;
  EXPECT_NE(parts[0].second.find("Ann applied:\r\n"), std::string::npos);
  EXPECT_EQ(parts[1].first, "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                            "filename=\"every byte.bin\"\r\nContent-Transfer-Encoding: base64\r\n");
  EXPECT_EQ(base64_decode(without_line_ends(parts[1].second)), every_byte);
  // The type comes from the name, never from the browser's claim.
  EXPECT_NE(parts[2].first.find("Content-Type: application/pdf\r\n"), std::string::npos) << parts[2].first;
  EXPECT_NE(parts[2].first.find("filename*=UTF-8''Zo%C3%AB%20CV.pdf"), std::string::npos) << parts[2].first;
  EXPECT_EQ(base64_decode(without_line_ends(parts[2].second)), pdf);
  // Measures each line without its CR LF against 998 bytes, the longest line that internet mail
  // allows.
  for (std::size_t at = 0, end; (end = main.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 998u);
  // The automatic reply carries no file; the record holds the names only.
  EXPECT_EQ(messages[1].find("multipart"), std::string::npos);
  EXPECT_EQ(site.read("log.txt"), "apply;Ann;every byte.bin, Zo\xc3\xab CV.pdf\r\n");

  // A dry run shows each file's header lines and size, not its bytes.
  ProcessRun run;
  run.program = site.program();
  run.cwd = site.dir();
  // The file is written into the directory the program runs in, so the relative name given to
  // --file finds it.
  site.write("every byte.bin", every_byte);
  run.args = {"--render", "apply.tpl", "--form", "name=Ann&to=owner%40ok.test", "--file", "cv=every byte.bin"};
  ProcessResult dry = run_process(run);
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  // The number shown is the size of the file itself, not that of its base64 text.
  EXPECT_NE(dry.out.find("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"every "
                         "byte.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n(" + std::to_string(every_byte.size()) +
                         " bytes in base64, not shown)"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("Thank you, Ann. We got every byte.bin."), std::string::npos) << dry.out;
}

// A file's base64 is written 840 lines (47880 bytes) at a time, and the message goes to the
// server in pieces of such runs, the last piece never without a whole run before the close
// delimiter. The sizes sit on each side of a line (57 bytes), of a run and of two runs, where
// the text is first cut in two pieces; each file comes back whole and in lines of 76.
TEST(Uploads, FilesOfEverySizeAroundTheLinesAndThePiecesComeBackWhole) {
  const std::size_t RUN = 840 * 57;
  const std::size_t sizes[] = {0, 1, 2, 3, 56, 57, 58, RUN - 1, RUN, RUN + 1, 2 * RUN - 1, 2 * RUN, 2 * RUN + 1};
  // One text of the largest size is made once, and each smaller file is a prefix of it.
  const std::string file = scrambled_bytes(2 * RUN + 1);
  for (std::size_t size : sizes) {
    SCOPED_TRACE("a file of " + std::to_string(size) + " bytes");
    const std::string bytes = file.substr(0, size);
    Site site;
    SmtpPeer peer;
    site.write("apply.tpl", upload_template(peer.server(), "", CV_FIELD));
    ProcessResult r = site.post("apply.tpl", multipart({NAME, TO, {"cv", bytes, "data.bin"}}),
                                {{"CONTENT_TYPE", "multipart/form-data; boundary=" + BOUNDARY}});
    peer.finish();
    EXPECT_EQ(r.out, page_head(200, "") + "Thank you, Ann. We got data.bin.");
    const std::string desk = "RCPT TO:<owner@ok.test>\r\n";
    // One transaction with a single end of data, whatever the size: cutting the text in pieces
    // must not show in the commands.
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"HELO " + local_host() + "\r\n",
                                                         "MAIL FROM:<forms@ok.test>\r\n", desk, "DATA\r\n",
                                                         ".\r\n", "QUIT\r\n"}));
    EXPECT_EQ(peer.unfinished(), "");
    const std::vector<std::string> messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& main = messages[0];
    const auto parts = mixed_parts(main);
    ASSERT_EQ(parts.size(), 2u) << main.substr(0, 2000);
    EXPECT_EQ(parts[1].first, "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                              "filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n");
    const std::string& text = parts[1].second;
    // A file of 0 bytes has an empty body and must count as no lines, so the empty text is not
    // split at all.
    const std::vector<std::string> lines = text.empty() ? std::vector<std::string>() : crlf_lines(text);
    // Rounds up to whole lines of 57 bytes: 57 give 1 line, 58 give 2, and 0 give none.
    EXPECT_EQ(lines.size(), (size + 56) / 57);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) EXPECT_EQ(lines[i].size(), 76u) << "line " << i;
      else EXPECT_EQ(lines[i].size(), (size % 57 + 2) / 3 * 4 + (size % 57 == 0 ? 76 : 0)) << "the last line";
    }
    EXPECT_EQ(base64_decode(without_line_ends(text)), bytes);
    // The close delimiter, then the CR LF that the end-of-data sequence puts in front of '.'.
    const std::size_t b = main.find("boundary=\"") + 10;
    const std::string close = "\r\n--" + main.substr(b, main.find('"', b) - b) + "--\r\n\r\n";
    // This has to stop the test first: the sizes are unsigned, and the subtraction below would
    // wrap round for a shorter message.
    ASSERT_GE(main.size(), close.size());
    EXPECT_EQ(main.substr(main.size() - close.size()), close);
  }
}

// A server that drops the connection while the files are on their way: no piece goes out
// behind the one that failed, so no end of data can follow a text with a hole in it, and
// the visitor gets the page of a failure at the end of data, as for a message sent whole.
TEST(Uploads, AConnectionDroppedInTheMiddleOfTheFilesEndsWithTheEndOfDataPage) {
  const std::string helo = "HELO " + local_host() + "\r\n", mail = "MAIL FROM:<forms@ok.test>\r\n",
                    rcpt = "RCPT TO:<owner@ok.test>\r\n";
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  Site site;
  // The script accepts every step up to DATA and then resets the connection, so the message text
  // gets no reply.
  SmtpPeer peer({greeting({"220 peer.test ESMTP\r\n"}), acc(helo), acc(mail), acc(rcpt), acc("DATA\r\n"),
                 reset_connection(false)});
  site.write("apply.tpl", upload_template(peer.server(), "", CV_FIELD));
  // 921,600 bytes make more than 19 runs of 47,880, so there is much left to send after the drop,
  // and the body still passes the size limit without a MAXUPLOAD section.
  ProcessResult r = site.post("apply.tpl", multipart({NAME, TO, {"cv", scrambled_bytes(900 * 1024), "big.bin"}}),
                              {{"CONTENT_TYPE", "multipart/form-data; boundary=" + BOUNDARY}});
  peer.finish();
  // The conversation as the page shows it, both sides in order, without the message text. It ends
  // with the end-of-data sequence as the step that failed, although the peer's commands below show
  // that it did not arrive.
  const std::string transcript = "220 peer.test ESMTP\r\n" + helo + accepting_reply(helo, false) + mail +
                                 accepting_reply(mail, false) + rcpt + accepting_reply(rcpt, false) + "DATA\r\n" +
                                 accepting_reply("DATA\r\n", false) + "\r\n.\r\n";
  EXPECT_EQ(r.out, failure_page(502, "Mail error occured",
                                fill_in("Error occured while communicating with the mail server (SENDTO's end of "
                                        "data).  The mail server returned <p>%s<p> ",
                                        as_page_text(html_escape(transcript)))));
  EXPECT_NE(r.err.find("step=\"end of data\" code=none"), std::string::npos) << r.err;
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo, mail, rcpt, "DATA\r\n"}));
  EXPECT_TRUE(peer.messages().empty());
  // A post whose mail failed must leave no record, so the log file is not even created.
  EXPECT_FALSE(site.exists("log.txt"));
}

}  // namespace
}  // namespace postlark_test
