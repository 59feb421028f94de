#include "smtp/mime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/text.h"

namespace postlark {
namespace {

using postlark_test::base64_decode;
using postlark_test::crlf_lines;
using postlark_test::whole_utf8;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// Every line end form (CR LF, lone LF, lone CR) written as CR LF.
std::string crlf_line_ends(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Length of the longest line, line ends of any form not counted.
std::size_t longest_line(std::string_view text) {
  std::size_t longest = 0, length = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') length = 0;
    else longest = std::max(longest, ++length);
  }
  return longest;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Checks quoted-printable text against RFC 2045: lines of at most 76, CR LF line ends, only
// printable ASCII with blanks and tabs inside lines, every '=' a whole triplet or a soft break.
void expect_sound_quoted_printable(const std::string& text) {
  for (const std::string& line : crlf_lines(text)) {
    SCOPED_TRACE("line '" + line + "'");
    EXPECT_LE(line.size(), MAX_QP_LINE);
    if (!line.empty()) {
      EXPECT_NE(line.back(), ' ');
      EXPECT_NE(line.back(), '\t');
      EXPECT_NE(line.front(), '.') << "a dot-stuffed line would pass 76";
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      EXPECT_TRUE((c >= 32 && c <= 126) || c == '\t') << "raw byte " << int(c);
      if (c != '=') continue;
      if (i + 1 == line.size()) continue;  // soft break
      ASSERT_LE(i + 3, line.size()) << "split triplet at " << i;
      EXPECT_TRUE(is_hex_digit(line[i + 1]) && is_hex_digit(line[i + 2])) << "bad triplet at " << i;
      i += 2;
    }
  }
}


// Splits an encoded Subject value into its encoded-words, checks each one's form and length,
// and gives the bytes they carry, in order.
std::vector<std::string> encoded_word_payloads(const std::string& value, const std::string& charset) {
  std::vector<std::string> payloads;
  const std::vector<std::string> lines = crlf_lines(value);
  const std::string head = "=?" + charset + "?B?";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string word = lines[i];
    if (i > 0) {
      EXPECT_EQ(word.substr(0, 1), " ") << "folded line without its blank";
      word.erase(0, 1);
    }
    SCOPED_TRACE("word '" + word + "'");
    EXPECT_LE(word.size(), MAX_ENCODED_WORD);
    if (i == 0) {
      EXPECT_LE(std::string("Subject: ").size() + word.size(), MAX_QP_LINE);
    }
    EXPECT_EQ(word.compare(0, head.size(), head), 0);
    EXPECT_GE(word.size(), head.size() + 2);
    EXPECT_EQ(word.substr(word.size() - 2), "?=");
    if (word.size() < head.size() + 2) continue;
    payloads.push_back(base64_decode(word.substr(head.size(), word.size() - head.size() - 2)));
  }
  return payloads;
}

// --- Charset choice ----------------------------------------------------------------

TEST(MimeCharset, ChoiceTable) {
  struct Case {
    const char* name;
    std::string body, subject, explicit_charset, expected;
  };
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  const Case cases[] = {
      {"both ascii", "Hello\r\n", "Contact", "", "us-ascii"},
      {"empty", "", "", "", "us-ascii"},
      {"utf-8 body", utf8, "Contact", "", "utf-8"},
      {"utf-8 subject", "Hello", utf8, "", "utf-8"},
      {"utf-8 body, 1252 subject", utf8, "R\xE9sum\xE9", "", "windows-1252"},
      {"1252 body", "Caf\xE9 \x80", "Contact", "", "windows-1252"},
      {"overlong slash", "\xC0\xAF", "", "", "windows-1252"},
      {"overlong 3-byte", "\xE0\x80\xAF", "", "", "windows-1252"},
      {"surrogate", "\xED\xA0\x80", "", "", "windows-1252"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "", "", "windows-1252"},
      {"truncated at end", "ok \xE2\x82", "", "", "windows-1252"},
      {"stray continuation", "\x80", "", "", "windows-1252"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "", "", "utf-8"},
      {"explicit wins", utf8, "", "ISO-8859-15", "ISO-8859-15"},
      {"explicit over ascii", "Hello", "Hi", "koi8-r", "koi8-r"},
      {"explicit trimmed", "Caf\xE9", "", " \t\r\n ISO-8859-1 \r\n\t", "ISO-8859-1"},
      {"explicit only blanks", "Caf\xE9", "", " \r\n\t ", "windows-1252"},
      {"explicit with a line break inside", "Hello", "", "utf-8\r\nBcc: x", "us-ascii"},
      {"explicit with a parameter", utf8, "", "utf-8; format=flowed", "utf-8"},
      {"explicit with a blank inside", utf8, "", "iso 8859-1", "utf-8"},
      {"explicit of 40", "Hello", "", std::string(40, 'x'), std::string(40, 'x')},
      {"explicit of 41", "Hello", "", std::string(41, 'x'), "us-ascii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_charset(c.body, c.subject, c.explicit_charset), c.expected);
  }
}

// --- Body encoding -----------------------------------------------------------------

TEST(MimeBody, ExactEncodings) {
  struct Case {
    const char* name;
    std::string body, encoding, text;
  };
  const std::string soft_broken_999 = repeat(std::string(75, 'a') + "=\r\n", 13) + std::string(24, 'a');
  const Case cases[] = {
      {"empty", "", "7bit", ""},
      {"ascii unchanged", "Hello,\r\nworld\n", "7bit", "Hello,\r\nworld\n"},
      {"every line end form kept in 7bit", "a\r\nb\nc\rd\r\r\n\n", "7bit", "a\r\nb\nc\rd\r\r\n\n"},
      {"dots and equals in 7bit", ".\r\n..\r\n.NET a=b =?x?=\r\n", "7bit", ".\r\n..\r\n.NET a=b =?x?=\r\n"},
      {"trailing blanks in 7bit", "trail  \r\nend\t", "7bit", "trail  \r\nend\t"},
      {"998 characters", std::string(998, 'x'), "7bit", std::string(998, 'x')},
      {"997 with a dot", "." + std::string(996, 'x') + "\n", "7bit", "." + std::string(996, 'x') + "\n"},
      {"utf-8 accents", "Gr\xC3\xBC\xC3\x9F" "e", "quoted-printable", "Gr=C3=BC=C3=9Fe"},
      {"blanks before line ends", "\xE9 x \n\tend\t", "quoted-printable", "=E9 x=20\r\n\tend=09"},
      {"lone CR", "\xE9\rx\r", "quoted-printable", "=E9\r\nx\r\n"},
      {"CR LF and lone LF", "\xE9\r\nx\n\n", "quoted-printable", "=E9\r\nx\r\n\r\n"},
      {"equals and high byte", "a=b\xFF", "quoted-printable", "a=3Db=FF"},
      {"control bytes", "\x01\x1B\x7F\xC3\xA9", "quoted-printable", "=01=1B=7F=C3=A9"},
      {"dot opening a line", "\xE9\n.x\n.", "quoted-printable", "=E9\r\n=2Ex\r\n=2E"},
      {"999 characters", std::string(999, 'a'), "quoted-printable", soft_broken_999},
      {"998 after a dot", "." + std::string(997, 'x'), "quoted-printable",
       "=2E" + std::string(72, 'x') + "=\r\n" + repeat(std::string(75, 'x') + "=\r\n", 12) + std::string(25, 'x')},
      {"line of exactly 76", std::string(76, 'a') + "\n\xE9", "quoted-printable", std::string(76, 'a') + "\r\n=E9"},
      {"triplet moved whole to the next line", std::string(74, 'a') + "\xE9" "b", "quoted-printable",
       std::string(74, 'a') + "=\r\n=E9b"},
      {"triplet ending a line of 75", std::string(72, 'a') + "\xE9" "bc", "quoted-printable",
       std::string(72, 'a') + "=E9=\r\nbc"},
      {"triplet then last char make 76", std::string(72, 'a') + "\xE9" "b", "quoted-printable",
       std::string(72, 'a') + "=E9b"},
      {"blank at the soft break stays", std::string(74, 'a') + " b" + std::string(80, 'c') + "\n\xE9",
       "quoted-printable",
       std::string(74, 'a') + " =\r\nb" + std::string(74, 'c') + "=\r\n" + std::string(6, 'c') + "\r\n=E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MimeBody encoded = encode_body(c.body);
    EXPECT_EQ(encoded.transfer_encoding, c.encoding);
    EXPECT_EQ(encoded.text, c.text);
    if (encoded.transfer_encoding == "quoted-printable") expect_sound_quoted_printable(encoded.text);
  }
}

// --- Subject encoding --------------------------------------------------------------

TEST(MimeSubject, ExactEncodings) {
  struct Case {
    const char* name;
    std::string subject, charset, expected;
  };
  const Case cases[] = {
      {"ascii unchanged", "Contact form  ", "us-ascii", "Contact form  "},
      {"ascii unchanged under utf-8", "Contact", "utf-8", "Contact"},
      {"empty", "", "us-ascii", ""},
      {"utf-8", "Jos\xC3\xA9", "utf-8", "=?utf-8?B?Sm9zw6k=?="},
      {"windows-1252", "R\xE9sum\xE9", "windows-1252", "=?windows-1252?B?UulzdW3p?="},
      {"ascii that looks encoded", "a =?b?= c", "us-ascii", "=?us-ascii?B?YSA9P2I/PSBj?="},
      {"39 bytes fill the first word", std::string(38, 'a') + "\xE9", "utf-8",
       "=?utf-8?B?" + repeat("YWFh", 12) + "YWHp?="},
      {"40 bytes need a second word", std::string(39, 'a') + "\xE9", "utf-8",
       "=?utf-8?B?" + repeat("YWFh", 13) + "?=\r\n =?utf-8?B?6Q==?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_subject(c.subject, c.charset), c.expected);
  }
}

TEST(MimeSubject, WordsKeepLengthAndWholeCharacters) {
  struct Case {
    const char* name;
    std::string subject, charset;
  };
  const Case cases[] = {
      {"cjk", repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 30), "utf-8"},
      {"cjk shifted by one", "x" + repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 30), "utf-8"},
      {"emoji shifted by two", "xy" + repeat("\xF0\x9F\x98\x80", 40), "UTF-8"},
      {"accents", repeat("Jos\xC3\xA9 M\xC3\xBCller, ", 12), "utf-8"},
      {"windows-1252", repeat("R\xE9sum\xE9 \x80 ", 20), "windows-1252"},
      {"long ascii", std::string(1200, 'a'), "us-ascii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = encode_subject(c.subject, c.charset);
    const std::vector<std::string> payloads = encoded_word_payloads(value, c.charset);
    EXPECT_GT(payloads.size(), 1u);
    std::string joined;
    for (const std::string& p : payloads) {
      joined += p;
      if (lower(c.charset) == "utf-8") {
        EXPECT_TRUE(whole_utf8(p)) << hex(p);
      }
    }
    EXPECT_EQ(joined, c.subject);
  }
}

TEST(MimeHeaders, ExactLines) {
  EXPECT_EQ(mime_headers("utf-8", MimeBody{"quoted-printable", "x"}),
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n");
  EXPECT_EQ(mime_headers("us-ascii", encode_body("Hello")),
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
            "Content-Transfer-Encoding: 7bit\r\n");
}

// --- Decoding with a standard MIME decoder -----------------------------------------

struct MessageCase {
  const char* name;
  std::string body, subject, explicit_charset;
  std::string charset, encoding;  // expected
};

std::vector<MessageCase> message_cases() {
  // "日本語のテキスト"
  const std::string cjk =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";
  const std::string accents = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, Jos\xC3\xA9 M\xC3\xBCller";
  std::string mixed_5000;
  for (int i = 0; mixed_5000.size() < 5000; ++i) mixed_5000 += i % 7 == 0 ? "=\xC3\xA9 \t.x" : "abc def. ";
  return {
      {"ascii", "Name: Ann\r\nMessage: hello\r\n", "Contact form", "", "us-ascii", "7bit"},
      {"empty", "", "", "", "us-ascii", "7bit"},
      {"utf-8 accents", accents + "\r\n" + accents + "\r\n", "Anfrage von Jos\xC3\xA9", "", "utf-8",
       "quoted-printable"},
      {"cjk", cjk + "\n" + repeat(cjk, 20) + "\n", repeat(cjk, 6), "", "utf-8", "quoted-printable"},
      {"emoji subject", "ok", "xy" + repeat("\xF0\x9F\x98\x80", 30), "", "utf-8", "7bit"},
      {"windows-1252", "Caf\xE9 \x80 5\r\nna\xEFve\r\n", "R\xE9sum\xE9 \x93quoted\x94", "", "windows-1252",
       "quoted-printable"},
      {"5000 ascii characters", std::string(5000, 'x') + "\r\n", "Long", "", "us-ascii", "quoted-printable"},
      {"5000 mixed characters", mixed_5000 + "\r\nend", "Long", "", "utf-8", "quoted-printable"},
      {"998 characters", std::string(998, 'y') + "\r\nnext\r\n", "Edge", "", "us-ascii", "7bit"},
      {"999 characters", std::string(999, 'y') + "\r\nnext\r\n", "Edge", "", "us-ascii", "quoted-printable"},
      {"dot lines", ".\r\n..\r\n.NET\r\n.", "Dots", "", "us-ascii", "7bit"},
      {"dot lines in quoted-printable", ".\r\n..\r\n.NET \xC3\xA9\r\n.", "Dots", "", "utf-8", "quoted-printable"},
      {"998 after a dot", "." + std::string(997, 'z') + "\r\n", "Dots", "", "us-ascii", "quoted-printable"},
      {"mixed line ends in 7bit", "a\r\nb\nc\rd\r\r\n\n", "Ends", "", "us-ascii", "7bit"},
      {"mixed line ends in quoted-printable", "\xC3\xA9\r\nb\nc\rd\r\r\n\n\r", "Ends", "", "utf-8",
       "quoted-printable"},
      {"trailing blanks", "trail  \r\n\xC3\xA9\t\nlast \t", "Blanks", "", "utf-8", "quoted-printable"},
      {"equals signs", "a=b\r\n=3D\r\n=\r\n" + std::string(1000, '='), "x = y", "", "us-ascii", "quoted-printable"},
      {"control bytes", "\x01\x1B[0m\x7F \xC3\xA9", "Ctl", "", "utf-8", "quoted-printable"},
      {"ascii subject that looks encoded", "Hello", "Re: =?utf-8?B?SGk=?=", "", "us-ascii", "7bit"},
      {"long ascii subject", "Hello", repeat("word ", 240), "", "us-ascii", "7bit"},
      {"explicit charset", "Caf\xE9\r\n", "R\xE9sum\xE9", "\r\n ISO-8859-15 \r\n", "ISO-8859-15",
       "quoted-printable"},
      {"explicit upper-case utf-8", accents, repeat(cjk, 5), "UTF-8", "UTF-8", "quoted-printable"},
  };
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "postlark-mime-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the decoder once over all files; one key=value map per file, in order.
std::vector<std::map<std::string, std::string>> decode_messages(const std::vector<std::string>& files) {
  postlark_test::ProcessRun run;
  run.program = "/usr/bin/python3";
  run.args.push_back(postlark_test::source_dir() + "/tests/support/mime_decode.py");
  run.args.insert(run.args.end(), files.begin(), files.end());
  const postlark_test::ProcessResult result = postlark_test::run_process(run);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::map<std::string, std::string>> blocks(1);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "end") {
      blocks.emplace_back();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  blocks.pop_back();
  return blocks;
}

TEST(MimeDecode, StandardDecoderGivesBackTheText) {
  const std::vector<MessageCase> cases = message_cases();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> files;
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MessageCase& c = cases[i];
    const std::string charset = choose_charset(c.body, c.subject, c.explicit_charset);
    const MimeBody body = encode_body(c.body);
    const std::string message =
        mime_headers(charset, body) + "Subject: " + encode_subject(c.subject, charset) + "\r\n\r\n" + body.text;
    messages.push_back(message);
    files.push_back(dir.path() + "/message-" + std::to_string(i) + ".txt");
    // As the receiver stores it: every line end CR LF on the wire, the stuffed dots removed again.
    std::ofstream(files.back(), std::ios::binary) << crlf_line_ends(message);
  }
  const auto decoded = decode_messages(files);
  ASSERT_EQ(decoded.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MessageCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& message = messages[i];
    const std::size_t head_end = message.find("\r\n\r\n");
    const std::string head = message.substr(0, head_end + 2);
    const std::string body_text = message.substr(head_end + 4);

    // What this module chose.
    EXPECT_EQ(choose_charset(c.body, c.subject, c.explicit_charset), c.charset);
    EXPECT_EQ(encode_body(c.body).transfer_encoding, c.encoding);
    crlf_lines(head);  // header lines end in CR LF only
    const std::string subject_value = encode_subject(c.subject, c.charset);
    if (subject_value != c.subject) encoded_word_payloads(subject_value, c.charset);
    EXPECT_LE(longest_line(message), MAX_MESSAGE_LINE);
    if (c.encoding == "quoted-printable") {
      expect_sound_quoted_printable(body_text);
    } else {
      EXPECT_EQ(body_text, c.body);
    }

    // What the decoder read back.
    const auto& d = decoded[i];
    EXPECT_EQ(d.at("file"), files[i]);
    EXPECT_EQ(d.at("charset"), lower(c.charset));
    EXPECT_EQ(d.at("cte"), c.encoding);
    EXPECT_EQ(d.at("subject"), hex(c.subject));
    EXPECT_EQ(d.at("body"), hex(crlf_line_ends(c.body)));
    EXPECT_EQ(d.at("text_subject"), hex(c.subject));
    EXPECT_EQ(d.at("text_body"), hex(crlf_line_ends(c.body)));
    EXPECT_EQ(d.at("defects"), "");
  }
}

}  // namespace
}  // namespace postlark
