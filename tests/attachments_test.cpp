#include "smtp/attachments.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cgi/text.h"
#include "smtp/message_body.h"

#include "tests/support/text.h"

namespace postlark {
namespace {

using postlark_test::base64_decode;
using postlark_test::crlf_lines;
using postlark_test::scrambled_bytes;
using postlark_test::whole_utf8;

using namespace std::string_literals;

constexpr std::string_view TEXT_HEADERS =
    "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2231 percent-decoding; only attribute characters may stand as they are.
std::string percent_decode(std::string_view text) {
  static constexpr std::string_view NOT_ATTRIBUTE_CHARS = " *'%()<>@,;:\\\"/[]?=";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      EXPECT_LE(i + 3, text.size()) << "cut %XX at " << i;
      if (i + 3 > text.size()) break;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      EXPECT_TRUE(high >= 0 && low >= 0) << "bad %XX at " << i;
      out += static_cast<char>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
      i += 2;
      continue;
    }
    EXPECT_TRUE(c > 0x20 && c < 0x7F && NOT_ATTRIBUTE_CHARS.find(static_cast<char>(c)) == std::string_view::npos)
        << "raw byte " << int(c) << " in an extended value";
    out += static_cast<char>(c);
  }
  return out;
}

// A Content-Disposition value read as a mail reader reads it: the disposition type and the
// parameters, quoted strings unquoted, folding undone.
struct Disposition {
  std::string type;
  std::map<std::string, std::string> parameters;
};

Disposition parse_disposition(std::string_view value) {
  std::string unfolded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 3, "\r\n ") == 0) {
      i += 1;  // the blank stays
      continue;
    }
    unfolded += value[i];
  }
  Disposition d;
  std::size_t pos = unfolded.find(';');
  d.type = unfolded.substr(0, pos);
  while (pos != std::string::npos) {
    ++pos;
    while (pos < unfolded.size() && unfolded[pos] == ' ') ++pos;
    const std::size_t equals = unfolded.find('=', pos);
    EXPECT_NE(equals, std::string::npos) << "parameter without '=' in " << unfolded;
    if (equals == std::string::npos) break;
    const std::string name = unfolded.substr(pos, equals - pos);
    std::string v;
    pos = equals + 1;
    if (pos < unfolded.size() && unfolded[pos] == '"') {
      const std::size_t close = unfolded.find('"', pos + 1);
      EXPECT_NE(close, std::string::npos) << "unclosed quote in " << unfolded;
      if (close == std::string::npos) break;
      v = unfolded.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      EXPECT_TRUE(pos == unfolded.size() || unfolded[pos] == ';') << "text after a quoted value in " << unfolded;
      if (pos == unfolded.size()) pos = std::string::npos;
    } else {
      const std::size_t end = unfolded.find(';', pos);
      v = unfolded.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end;
    }
    EXPECT_EQ(d.parameters.count(name), 0u) << "parameter twice: " << name;
    d.parameters[name] = v;
  }
  return d;
}

struct ExtendedName {
  std::string charset;
  std::string bytes;
  std::vector<std::string> pieces;  // the bytes of each continuation, decoded
};

// filename* or filename*0*, filename*1*, ... joined; nothing when there is neither.
std::optional<ExtendedName> extended_name(const Disposition& d) {
  std::vector<std::string> encoded;
  if (d.parameters.count("filename*")) {
    encoded.push_back(d.parameters.at("filename*"));
    EXPECT_EQ(d.parameters.count("filename*0*"), 0u);
  }
  for (std::size_t i = 0; d.parameters.count("filename*" + std::to_string(i) + "*"); ++i)
    encoded.push_back(d.parameters.at("filename*" + std::to_string(i) + "*"));
  if (encoded.empty()) return std::nullopt;
  ExtendedName name;
  const std::size_t quote = encoded[0].find("''");
  EXPECT_NE(quote, std::string::npos) << "no charset'' in " << encoded[0];
  if (quote == std::string::npos) return std::nullopt;
  name.charset = encoded[0].substr(0, quote);
  encoded[0].erase(0, quote + 2);
  for (const std::string& piece : encoded) {
    name.pieces.push_back(percent_decode(piece));
    name.bytes += name.pieces.back();
  }
  return name;
}

// What every Content-Disposition value must be, whatever the name: no byte of the name raw
// in the header unless it is printable ASCII that may stand in quotes, CR and LF only as
// folding, lines that keep RFC 5322's limit, and a name that reads back as it was given.
void expect_sound_disposition(std::string_view filename, const std::string& value) {
  const std::vector<std::string> lines = crlf_lines(value);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + " '" + lines[i] + "'");
    if (i > 0) {
      EXPECT_EQ(lines[i].substr(0, 1), " ") << "a folded line must begin with a blank";
    }
    const std::size_t length = (i == 0 ? std::string("Content-Disposition: ").size() : 0) + lines[i].size();
    EXPECT_LE(length, MAX_MESSAGE_LINE);
    for (char c : lines[i]) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 && b <= 0x7E) << "raw byte " << int(b);
    }
  }
  const Disposition d = parse_disposition(value);
  EXPECT_EQ(d.type, "attachment");
  ASSERT_EQ(d.parameters.count("filename"), 1u);
  const std::string& plain = d.parameters.at("filename");
  EXPECT_EQ(plain.find('\\'), std::string::npos);
  const std::optional<ExtendedName> extended = extended_name(d);
  if (!extended) {
    EXPECT_EQ(plain, filename) << "a quoted name must be the name itself";
    return;
  }
  EXPECT_EQ(extended->bytes, filename);
  EXPECT_TRUE(extended->charset == "UTF-8" || extended->charset == "windows-1252") << extended->charset;
  if (extended->charset == "UTF-8") {
    for (const std::string& piece : extended->pieces) EXPECT_TRUE(whole_utf8(piece)) << "a character split";
  }
  EXPECT_FALSE(plain.empty());
  EXPECT_LE(plain.size(), 60u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t length = (i == 0 ? std::string("Content-Disposition: ").size() : 0) + lines[i].size();
    EXPECT_LE(length, 76u) << "line " << i << " '" << lines[i] << "'";
  }
}

// --- Content types ----------------------------------------------------------------------

TEST(AttachmentContentType, Table) {
  struct Case {
    std::string filename;
    std::string_view expected;
  };
  const Case cases[] = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"Photo.JpEg", "image/jpeg"},
      {"photo.jpg", "image/jpeg"},
      {"scan.png", "image/png"},
      {"scan.tif", "image/tiff"},
      {"scan.TIFF", "image/tiff"},
      {"IMG_0001.HEIC", "image/heic"},
      {"drawing.svg", "image/svg+xml"},
      {"notes.txt", "text/plain"},
      {"table.csv", "text/csv"},
      {"page.htm", "text/html"},
      {"page.HTML", "text/html"},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"letter.doc", "application/msword"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"slides.odp", "application/vnd.oasis.opendocument.presentation"},
      {"files.zip", "application/zip"},
      {"files.7z", "application/x-7z-compressed"},
      {"x.tar.gz", "application/gzip"},
      {"x.tar", "application/x-tar"},
      {"song.mp3", "audio/mpeg"},
      {"clip.mov", "video/quicktime"},
      {"data.json", "application/json"},
      {".pdf", "application/pdf"},
      {"README", "application/octet-stream"},
      {"pdf", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"message.eml", "application/octet-stream"},
      {"setup.exe", "application/octet-stream"},
      {"invoice.pdf.exe", "application/octet-stream"},
      {"invoice.exe.pdf", "application/pdf"},
      {"odd.pd f", "application/octet-stream"},
      {"trailing.pdf ", "application/octet-stream"},
      {"nul.pdf\0"s, "application/octet-stream"},
      {"Zo\xC3\xAB.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.filename + "'");
    EXPECT_EQ(content_type_for(c.filename), c.expected);
  }
}

// --- Content-Disposition ----------------------------------------------------------------

TEST(AttachmentDisposition, Table) {
  struct Case {
    std::string filename;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\""},
      {"my CV (2024).pdf", "attachment; filename=\"my CV (2024).pdf\""},
      {"a;b=c.txt", "attachment; filename=\"a;b=c.txt\""},
      {"", "attachment"},
      {"a\"b.pdf", "attachment;\r\n filename*=UTF-8''a%22b.pdf;\r\n filename=\"a_b.pdf\""},
      {"a\\b.pdf", "attachment;\r\n filename*=UTF-8''a%5Cb.pdf;\r\n filename=\"a_b.pdf\""},
      {"a\r\nb.pdf", "attachment;\r\n filename*=UTF-8''a%0D%0Ab.pdf;\r\n filename=\"a__b.pdf\""},
      {"a\0b.pdf"s, "attachment;\r\n filename*=UTF-8''a%00b.pdf;\r\n filename=\"a_b.pdf\""},
      {"a\tb.pdf", "attachment;\r\n filename*=UTF-8''a%09b.pdf;\r\n filename=\"a_b.pdf\""},
      {"a\x7F" "b.pdf", "attachment;\r\n filename*=UTF-8''a%7Fb.pdf;\r\n filename=\"a_b.pdf\""},
      {"Zo\xC3\xAB CV.pdf", "attachment;\r\n filename*=UTF-8''Zo%C3%AB%20CV.pdf;\r\n filename=\"Zo_ CV.pdf\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt",
       "attachment;\r\n filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt;\r\n filename=\"__.txt\""},
      {"caf\xE9.txt", "attachment;\r\n filename*=windows-1252''caf%E9.txt;\r\n filename=\"caf_.txt\""},
      {"\"; filename=evil.exe",
       "attachment;\r\n filename*=UTF-8''%22%3B%20filename%3Devil.exe;\r\n filename=\"_; filename=evil.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.filename + "'");
    const std::string value = content_disposition(c.filename);
    EXPECT_EQ(value, c.expected);
    if (!c.filename.empty()) expect_sound_disposition(c.filename, value);
  }
}

TEST(AttachmentDisposition, LongAndHostileNamesStaySound) {
  const std::string cases[] = {
      repeat("a", 28) + ".pdf",  // "Content-Disposition: attachment; filename=" and quotes: 76
      repeat("a", 29) + ".pdf",  // one more: folded
      repeat("a", 300) + ".pdf",
      repeat("a", 986),  // " filename=" and quotes: 998
      repeat("a", 987),  // one more: RFC 2231 continuations
      repeat("a", 2000) + ".pdf",
      repeat("\"", 200),
      repeat("Zo\xC3\xAB ", 40) + ".pdf",
      repeat("\xF0\x9F\x98\x80", 60) + ".png",
      repeat("\xE9", 100) + ".txt",
      repeat("x\r\n", 100),
      "name\r\nContent-Type: text/html\r\n\r\n<script>.html",
      "\x80",
      std::string(30, '\0'),
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE("'" + name.substr(0, 40) + "' of " + std::to_string(name.size()));
    expect_sound_disposition(name, content_disposition(name));
  }
}

TEST(AttachmentDisposition, FoldsOrContinuesAtTheLimits) {
  EXPECT_EQ(content_disposition(repeat("a", 28) + ".pdf"), "attachment; filename=\"" + repeat("a", 28) + ".pdf\"");
  EXPECT_EQ(content_disposition(repeat("a", 29) + ".pdf"), "attachment;\r\n filename=\"" + repeat("a", 29) + ".pdf\"");
  EXPECT_EQ(content_disposition(repeat("a", 986)), "attachment;\r\n filename=\"" + repeat("a", 986) + "\"");
  // 987 letters: 55 on the line of filename*0*, 62 on each of filename*1* to *9*, 61 after.
  const std::string continued = content_disposition(repeat("a", 987));
  EXPECT_EQ(continued.substr(0, 91), "attachment;\r\n filename*0*=UTF-8''" + repeat("a", 55) + ";\r\n");
  EXPECT_NE(continued.find(";\r\n filename*16*=" + repeat("a", 8) + ";\r\n filename=\"" + repeat("a", 60) + "\""),
            std::string::npos)
      << continued;
  EXPECT_EQ(continued.find("filename*17*"), std::string::npos) << continued;
}

TEST(AttachmentDisposition, FallbackKeepsTheExtension) {
  const Disposition d = parse_disposition(content_disposition(repeat("\xC3\xAB", 100) + ".docx"));
  EXPECT_EQ(d.parameters.at("filename"), repeat("_", 55) + ".docx");
}

// --- Boundaries -------------------------------------------------------------------------

TEST(AttachmentBoundary, Table) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> texts;
    std::string expected;
  };
  const Case cases[] = {
      {"no texts", "T1", {}, "=_postlark_T1"},
      {"a text without it", "T", {"Hello =_postlark_ world"}, "=_postlark_T"},
      {"token cleaned", "a b\r\n\"c;=d.e-f_g", {}, "=_postlark_abcd.e-f_g"},
      {"token cut", std::string(60, 'x'), {}, "=_postlark_" + std::string(40, 'x')},
      {"empty token", "", {}, "=_postlark_"},
      {"empty token in the text", "", {"=_postlark_"}, "=_postlark_0"},
      {"text holds it", "T", {"x=_postlark_Ty"}, "=_postlark_T0"},
      {"followed by 0 and 1", "T", {"=_postlark_T0 =_postlark_T1"}, "=_postlark_T2"},
      {"at the end of a text", "T", {"abc=_postlark_T"}, "=_postlark_T0"},
      {"in the second text", "T", {"plain", "--=_postlark_T\r\n"}, "=_postlark_T0"},
      {"its grown form too", "T", {"=_postlark_T", "=_postlark_T0"}, "=_postlark_T1"},
      {"the least follower", "T", {"=_postlark_T0 =_postlark_T0 =_postlark_T1"}, "=_postlark_T2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> texts(c.texts.begin(), c.texts.end());
    EXPECT_EQ(mixed_boundary(c.token, texts), c.expected);
  }
}

// RFC 2046 bchars, without the blank.
bool is_boundary_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
}

TEST(AttachmentBoundary, AbsentFromTextsMadeToHoldIt) {
  const std::string letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string token = "1712345678.123456789.4242.1";
  const std::string base = "=_postlark_" + token;
  std::string every_letter, every_pair, nested;
  for (char a : letters) {
    every_letter += base + a + "\n";
    for (char b : letters) every_pair += "--" + base + a + b + "\r\n";
  }
  for (std::size_t i = 0; i < 20; ++i) nested += base + repeat("0", i) + " ";
  const std::vector<std::vector<std::string>> cases = {
      {every_letter}, {every_pair}, {every_letter, every_pair}, {nested}, {repeat(base, 1000)},
      {to_wire_text("." + base + "\n." + base + "0\r" + base + "A")},
  };
  for (const std::vector<std::string>& texts : cases) {
    SCOPED_TRACE(texts.front().substr(0, 80));
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::string boundary = mixed_boundary(token, views);
    EXPECT_EQ(boundary.compare(0, base.size(), base), 0) << boundary;
    EXPECT_LE(boundary.size(), MAX_MIXED_BOUNDARY);
    for (char c : boundary) EXPECT_TRUE(is_boundary_char(c)) << boundary;
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(boundary), std::string::npos) << boundary;
      // The text as it goes to the server: its CR LF and dot-stuffing must not bring it back.
      EXPECT_EQ(to_wire_text(text).find(boundary), std::string::npos) << boundary;
    }
  }
}

TEST(AttachmentBoundary, NeverInBase64OrQuotedPrintable) {
  const std::string encoded = base64_encode(every_byte() + scrambled_bytes(4000));
  const MimeBody qp = encode_body("=_postlark_ \xC3\xAB =_ " + repeat("x", 200));
  ASSERT_EQ(qp.transfer_encoding, "quoted-printable");
  EXPECT_EQ(encoded.find("=_"), std::string::npos);
  EXPECT_EQ(qp.text.find("=_"), std::string::npos) << qp.text;
}

// --- The multipart/mixed body -----------------------------------------------------------

TEST(AttachmentMixedBody, HeaderLines) {
  EXPECT_EQ(mixed_headers("=_postlark_T"),
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"=_postlark_T\"\r\n");
  const MimeBody qp{"quoted-printable", "x"};
  EXPECT_EQ(text_part_headers("utf-8", qp),
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n");
}

TEST(AttachmentMixedBody, ExactText) {
  const std::vector<Attachment> files = {{"a.txt", "abc"}, {"Zo\xC3\xAB.pdf", ""}};
  EXPECT_EQ(mixed_body("=_postlark_T", TEXT_HEADERS, "Hello\r\nWorld", files),
            "--=_postlark_T\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Hello\r\n"
            "World\r\n"
            "\r\n--=_postlark_T\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Disposition: attachment; filename=\"a.txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "YWJj"
            "\r\n--=_postlark_T\r\n"
            "Content-Type: application/pdf\r\n"
            "Content-Disposition: attachment;\r\n filename*=UTF-8''Zo%C3%AB.pdf;\r\n filename=\"Zo_.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "\r\n--=_postlark_T--\r\n");
}

TEST(AttachmentMixedBody, TextPartHeadersWithoutTheirLineEnd) {
  std::string out;
  append_text_part(out, "B", "Content-Type: text/plain; charset=us-ascii", "x");
  EXPECT_EQ(out, "--B\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nx\r\n");
}

struct ReadPart {
  std::string headers;  // with the CR LF of the last line
  std::string body;
};

// Reads a multipart body as RFC 2046 defines it: "--" boundary at the very start, each later
// delimiter CR LF "--" boundary, then CR LF for the next part or "--" CR LF at the very end.
std::vector<ReadPart> read_mixed(std::string_view body, std::string_view boundary) {
  std::vector<ReadPart> parts;
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(boundary);
  EXPECT_EQ(body.substr(0, first.size()), first);
  if (body.substr(0, first.size()) != first) return parts;
  std::size_t pos = first.size();
  for (;;) {
    const std::size_t end = body.find(delimiter, pos);
    EXPECT_NE(end, std::string_view::npos) << "no close delimiter";
    if (end == std::string_view::npos) return parts;
    const std::string_view part = body.substr(pos, end - pos);
    const std::size_t blank = part.find("\r\n\r\n");
    EXPECT_NE(blank, std::string_view::npos) << "a part without its blank line";
    if (blank == std::string_view::npos) return parts;
    parts.push_back({std::string(part.substr(0, blank + 2)), std::string(part.substr(blank + 4))});
    pos = end + delimiter.size();
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
      continue;
    }
    EXPECT_EQ(body.substr(pos), "--\r\n") << "the close delimiter must end the body";
    return parts;
  }
}

// The bytes of a base64 part, its lines checked: all of 76 characters but the last.
std::string decode_base64_lines(const std::string& body) {
  if (body.empty()) return "";
  const std::vector<std::string> lines = crlf_lines(body);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 76u) << "line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 76u) << "line " << i;
    }
    EXPECT_FALSE(lines[i].empty()) << "empty base64 line " << i;
    joined += lines[i];
  }
  return base64_decode(joined);
}

TEST(AttachmentMixedBody, FilesReadBackWhole) {
  const std::string all = every_byte();
  const std::string scrambled = scrambled_bytes(100000);
  const std::string bom = "\xEF\xBB\xBF.hidden\r\n--=_postlark_X--\r\n";
  struct File {
    std::string filename;
    std::string_view bytes;
    std::string_view type;
  };
  const std::vector<File> files = {
      {"every byte.bin", all, "application/octet-stream"},
      {"empty.txt", "", "text/plain"},
      {"one.pdf", "%", "application/pdf"},
      {"two.pdf", "%P", "application/pdf"},
      {"line57.png", std::string_view(scrambled).substr(0, 57), "image/png"},
      {"line58.png", std::string_view(scrambled).substr(0, 58), "image/png"},
      {"line114.png", std::string_view(scrambled).substr(0, 114), "image/png"},
      {"scrambled.jpg", scrambled, "image/jpeg"},
      {"Zo\xC3\xAB CV.docx", bom, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  std::vector<Attachment> attachments;
  for (const File& f : files) attachments.push_back({f.filename, f.bytes});
  const std::string text = "Name: Ann\r\n.a dotted line\r\n";
  const std::string boundary = mixed_boundary("T", {text});
  const std::string body = mixed_body(boundary, TEXT_HEADERS, text, attachments);

  const std::vector<ReadPart> parts = read_mixed(body, boundary);
  ASSERT_EQ(parts.size(), files.size() + 1);
  EXPECT_EQ(parts[0].headers, TEXT_HEADERS);
  EXPECT_EQ(parts[0].body, text + "\r\n");
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename);
    const ReadPart& part = parts[i + 1];
    EXPECT_EQ(part.headers, "Content-Type: " + std::string(files[i].type) +
                                "\r\nContent-Disposition: " + content_disposition(files[i].filename) +
                                "\r\nContent-Transfer-Encoding: base64\r\n");
    expect_sound_disposition(files[i].filename, content_disposition(files[i].filename));
    EXPECT_EQ(decode_base64_lines(part.body), files[i].bytes);
    std::string joined = part.body;
    std::string::size_type at;
    while ((at = joined.find("\r\n")) != std::string::npos) joined.erase(at, 2);
    EXPECT_EQ(joined, base64_encode(files[i].bytes));
  }
  for (const std::string& line : crlf_lines(body)) EXPECT_LE(line.size(), MAX_MESSAGE_LINE);
}

TEST(AttachmentMixedBody, AttachmentPartsAreAlreadyWireText) {
  const std::string all = every_byte();
  const std::string bytes = "." + all + "\r\n.\r\n" + all;
  const std::vector<Attachment> attachments = {
      {".profile", bytes}, {".", "."}, {"a\r\n.b", "\n.\n"}, {repeat("\xE9", 300), all}};
  std::string out;
  append_attachment_parts(out, "=_postlark_T", attachments);
  EXPECT_EQ(to_wire_text(out), out);
  for (const std::string& line : crlf_lines(out)) {
    EXPECT_LE(line.size(), MAX_MESSAGE_LINE);
    EXPECT_NE(line.substr(0, 1), ".") << line;
  }
  const std::vector<Attachment> none;
  std::string close;
  append_attachment_parts(close, "B", none);
  EXPECT_EQ(close, "\r\n--B--\r\n");
}

TEST(AttachmentMixedBody, OneBufferForTheBase64) {
  const std::string big = scrambled_bytes(3 * 1024 * 1024 + 1);
  const std::vector<Attachment> attachments = {{"big.zip", big}, {"small.txt", "hi"}, {"empty", ""}};
  std::string out = "head\r\n";
  const std::size_t before = out.size();
  out.reserve(before + attachment_parts_size("=_postlark_T", attachments));
  const char* buffer = out.data();
  append_attachment_parts(out, "=_postlark_T", attachments);
  EXPECT_EQ(out.data(), buffer) << "the parts were not written in the reserved buffer";
  EXPECT_EQ(out.size() - before, attachment_parts_size("=_postlark_T", attachments));
  const std::vector<ReadPart> parts = read_mixed("--=_postlark_T\r\nX: y\r\n\r\n" + out.substr(before), "=_postlark_T");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(decode_base64_lines(parts[1].body), big);
  EXPECT_EQ(decode_base64_lines(parts[2].body), "hi");
  EXPECT_EQ(decode_base64_lines(parts[3].body), "");
  const std::string body = mixed_body("=_postlark_T", TEXT_HEADERS, "x", attachments);
  EXPECT_EQ(body, "--=_postlark_T\r\n" + std::string(TEXT_HEADERS) + "\r\nx\r\n" + out.substr(before));
}

TEST(AttachmentMixedBody, InTheMessageTextAfterWireConversion) {
  // The text part as a 7bit body may still hold lone LF and lines that begin with '.': the
  // conversion for the wire over the whole body gives the same text as converting the text
  // part alone and appending the attachment parts after it.
  const std::string text = "Name: Ann\n.leading dot\rend";
  const std::string all = every_byte();
  const std::vector<Attachment> attachments = {{"a.txt", "abc"}, {"b.bin", all}};
  const std::string boundary = mixed_boundary("T", {text});
  const std::string whole = to_wire_text(mixed_body(boundary, TEXT_HEADERS, text, attachments));
  std::string split;
  append_text_part(split, boundary, TEXT_HEADERS, text);
  split = to_wire_text(split);
  append_attachment_parts(split, boundary, attachments);
  EXPECT_EQ(whole, split);
  const std::vector<ReadPart> parts = read_mixed(whole, boundary);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].body, "Name: Ann\r\n..leading dot\r\nend\r\n");
  EXPECT_EQ(decode_base64_lines(parts[2].body), all);
  crlf_lines(whole);  // fails the test on any lone CR or LF
}

// The pieces of a message text with files, with runs of two lines (114 bytes of a file): a
// piece is cut behind a run only while a whole run of the files' bytes is still to come, so
// the last piece never holds a few bytes alone, and the pieces joined are the whole text.
TEST(AttachmentStream, PiecesCutBehindRunsAndJoinedTheWholeText) {
  const std::string bytes = scrambled_bytes(3 * 114 + 1);
  const std::string_view b(bytes);
  const std::string head = "From: a@b\r\n\r\n--=_postlark_T\r\n\r\nHello\r\n";
  const std::string tail = "\r\n.\r\n";
  struct Case {
    const char* name;
    std::vector<Attachment> files;
    std::size_t pieces;
  } cases[] = {
      {"no file", {}, 1},
      {"an empty file", {{"e.txt", ""}}, 1},
      {"one line", {{"a.bin", b.substr(0, 57)}}, 1},
      {"a run less a byte", {{"a.bin", b.substr(0, 113)}}, 1},
      {"a run", {{"a.bin", b.substr(0, 114)}}, 1},
      {"two runs less a byte", {{"a.bin", b.substr(0, 227)}}, 1},
      {"two runs", {{"a.bin", b.substr(0, 228)}}, 2},
      {"two runs and a byte", {{"a.bin", b.substr(0, 229)}}, 2},
      {"three runs and a byte", {{"a.bin", b}}, 3},
      {"a run in each of two files", {{"a.bin", b.substr(0, 114)}, {"b.pdf", b.substr(114, 114)}}, 2},
      {"a run, then an empty file", {{"a.bin", b.substr(0, 114)}, {"e.txt", ""}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parts;
    append_attachment_parts(parts, "=_postlark_T", c.files);
    AttachmentStream stream(head, "=_postlark_T", c.files, tail, 2);
    std::vector<std::string> pieces;
    for (std::string_view piece = stream.next(); !piece.empty(); piece = stream.next()) pieces.emplace_back(piece);
    EXPECT_TRUE(stream.next().empty());
    EXPECT_EQ(pieces.size(), c.pieces);
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, head + parts + tail);
    // A cut falls behind a whole line: inside a file behind its line end, the next piece
    // going on with a line; at a file's end, the next piece opening with the delimiter.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      SCOPED_TRACE("the cut behind piece " + std::to_string(i));
      const std::string delimiter = "\r\n--=_postlark_T";
      if (pieces[i + 1].compare(0, delimiter.size(), delimiter) == 0) continue;
      EXPECT_EQ(pieces[i].substr(pieces[i].size() - 2), "\r\n");
      EXPECT_NE(pieces[i + 1].substr(0, 1), "\r");
    }
  }
}

// The lines alone, for the sizes around a line's 57 bytes: exactly base64_lines_size
// characters, written from the given place on and not a byte further.
TEST(AttachmentStream, Base64LinesFillTheirSizeExactly) {
  const std::string bytes = scrambled_bytes(3 * 57 + 2);
  for (std::size_t size : {0, 1, 2, 3, 4, 56, 57, 58, 113, 114, 115, 3 * 57 + 2}) {
    SCOPED_TRACE(size);
    const std::string_view in = std::string_view(bytes).substr(0, size);
    std::string out(base64_lines_size(size) + 1, '#');
    EXPECT_EQ(write_base64_lines(out.data(), in), out.data() + out.size() - 1);
    EXPECT_EQ(out.back(), '#');
    out.pop_back();
    EXPECT_EQ(decode_base64_lines(out), in);
    std::string joined = out;
    for (std::size_t at; (at = joined.find("\r\n")) != std::string::npos;) joined.erase(at, 2);
    EXPECT_EQ(joined, base64_encode(in));
  }
}

}  // namespace
}  // namespace postlark
