// MIME through the whole program: bodies and subjects typed into a form go through a request
// to the scripted SMTP peer, and a standard MIME decoder (Python's email package) must give
// back exactly the substituted text, with no line on the wire over 998 characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

const char* const TEMPLATE =
    "<SENDER>forms@example.org</SENDER>\n"
    "<SMTPSERVER>SERVER</SMTPSERVER>\n"
    "<RECIPIENTS>owner@example.org</RECIPIENTS>\n"
    "<SUBJECT>S:$subject$</SUBJECT>\n"
    "<MSGBODY>B:$body$</MSGBODY>\n"
    "<SUCCEEDMSG>sent</SUCCEEDMSG>\n"
    "<ERRTEMPLATE>$err$</ERRTEMPLATE>\n"
    "<FORMDATA><NAME=\"subject\"><NAME=\"body\"><NAME=\"to\" SENDTO></FORMDATA>\n";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Case {
  const char* name;
  std::string subject;
  std::string body;
  const char* charset;
  const char* encoding;
};

TEST(MimeOnTheWire, StandardDecoderGivesBackTheSubstitutedText) {
  const std::string accents = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, Zo\xC3\xAB";
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";
  const Case cases[] = {
      {"ascii", "Hello", "Hello,\r\nplease call me.", "us-ascii", "7bit"},
      {"utf-8 accents", "Gru\xC3\x9F von " + accents, accents + "\r\n" + accents, "utf-8", "quoted-printable"},
      {"utf-8 cjk", cjk + cjk + cjk + cjk, cjk + "\r\n" + cjk, "utf-8", "quoted-printable"},
      {"windows-1252 bytes", "R\xE9sum\xE9", "Caf\xE9 cr\xE8me\r\n\x80 5", "windows-1252", "quoted-printable"},
      {"a 5000-character line", "Long", std::string(5000, 'x'), "us-ascii", "quoted-printable"},
      {"a line of exactly 998 with its prefix", "Edge", std::string(996, 'y'), "us-ascii", "7bit"},
      {"a line of 999", "Edge", std::string(997, 'y'), "us-ascii", "quoted-printable"},
      {"lines beginning with a dot", "Dots", "\r\n.\r\n..\r\n.NET\r\n.", "us-ascii", "7bit"},
      {"dots in quoted-printable", "Dots", "\r\n.\r\n.NET " + accents + "\r\n.", "utf-8", "quoted-printable"},
      {"CR LF, lone LF and lone CR", "Ends", "a\r\nb\nc\rd\r\n", "us-ascii", "7bit"},
      {"the empty body", "Empty", "", "us-ascii", "7bit"},
      {"a subject that looks encoded", "=?utf-8?B?SGk=?=", "x", "us-ascii", "7bit"},
  };
  std::vector<std::string> files;
  std::vector<std::string> wires;
  Site site;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer;
    std::string text = TEMPLATE;
    text.replace(text.find("SERVER</"), 6, peer.server());
    site.write("mime.tpl", text);
    ProcessResult r =
        site.post("mime.tpl", "subject=" + url_encode(c.subject) + "&body=" + url_encode(c.body) + "&to=owner@example.org");
    peer.finish();
    EXPECT_EQ(r.out, page_head(200, "") + "sent");
    ASSERT_EQ(peer.messages().size(), 1u);
    std::string wire = peer.messages()[0];
    for (std::size_t start = 0, end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2)
      EXPECT_LE(end - start, 998u) << "a line over 998 on the wire";
    wires.push_back(wire);
    std::string path = site.dir() + "/message-" + std::to_string(files.size()) + ".eml";
    std::ofstream(path, std::ios::binary) << unstuff(wire);
    files.push_back(path);
  }

  std::string command = "/usr/bin/python3 " + source_dir() + "/tests/support/mime_decode.py";
  for (const std::string& f : files) command += " '" + f + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::istringstream lines(output);
  std::vector<std::map<std::string, std::string>> decoded(1);
  for (std::string line; std::getline(lines, line);) {
    if (line == "end") {
      decoded.emplace_back();
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) decoded.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_EQ(decoded.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string>& d = decoded[i];
    EXPECT_EQ(d["charset"], c.charset);
    EXPECT_EQ(d["cte"], c.encoding);
    EXPECT_EQ(d["subject"], hex("S:" + c.subject));
    // The body as substituted, every line end as CR LF, then the two line ends that every
    // message text ends with: the format's and the first of the end-of-data sequence.
    EXPECT_EQ(d["body"], hex(normalised("B:" + c.body) + "\r\n\r\n"));
    EXPECT_EQ(d["defects"], "");
  }
}

}  // namespace
}  // namespace postlark_test
