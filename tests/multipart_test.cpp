// The multipart/form-data reader: the boundary from the content type, bodies as browsers and
// hand-made clients send them, every refusal with its reason, the limits, and bodies that
// two other generators wrote (urllib3 and Python's email package, stored as they came out);
// then the built program as a process, a file's bytes from the body to the attachment.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cgi/multipart.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

using namespace std::string_literals;
using postlark::MultipartPart;

struct Expected {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string value;
};

std::string show(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

// The parts found against the expected ones, and every view inside `body`.
void expect_parts(std::string_view body, const std::vector<MultipartPart>& found,
                  const std::vector<Expected>& expected) {
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i + 1));
    EXPECT_EQ(found[i].name, expected[i].name);
    EXPECT_EQ(show(found[i].filename), show(expected[i].filename));
    EXPECT_EQ(found[i].content_type, expected[i].content_type);
    EXPECT_EQ(found[i].value, expected[i].value);
    for (std::string_view view : {found[i].content_type, found[i].value}) {
      if (view.empty()) continue;
      EXPECT_GE(view.data(), body.data());
      EXPECT_LE(view.data() + view.size(), body.data() + body.size());
    }
  }
}

TEST(MultipartBoundary, Table) {
  const std::string seventy(70, 'x');
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=---------------------------9051914041544843365972754266",
       "---------------------------9051914041544843365972754266"},
      {"multipart/form-data; boundary=\"quoted-boundary\"", "quoted-boundary"},
      {"Multipart/Form-Data; BOUNDARY=\"a b'()+_,-./:=?Z9\"", "a b'()+_,-./:=?Z9"},
      {"multipart/form-data;boundary=x", "x"},
      {"  multipart/form-data ; charset=utf-8; Boundary = abc  ", "abc"},
      {"multipart/form-data; boundary=abc;", "abc"},
      {"multipart/form-data; boundary=\"===============7330845974216740156==\"", "===============7330845974216740156=="},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=\"a\\-b\"", std::nullopt},  // only '"' and '\' are escaped: '\' is no bchar
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=" + seventy + "y", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data;", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data-x; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"application/x-www-form-urlencoded; boundary=abc", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=a@b", std::nullopt},
      {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},
      {"multipart/form-data; boundary=\"a\0b\""s, std::nullopt},
      {"multipart/form-data; boundary=\"abc\"x", std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},
      {"multipart/form-data; BOUNDARY=abc; boundary=abc", std::nullopt},
      {"multipart/form-data; =abc", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(show(postlark::multipart_boundary(c.content_type)), show(c.boundary));
  }
}

const std::string CD = "Content-Disposition: form-data; ";

TEST(MultipartParse, Table) {
  const std::string chrome = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  struct Case {
    const char* label;
    std::string boundary;
    std::string body;
    std::vector<Expected> parts;
  } cases[] = {
      {"fields only", chrome,
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + CD + "name=\"name\"\r\n\r\nAnn\r\n"
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + CD + "name=\"message\"\r\n\r\nLine one\r\nLine two\r\n"
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + CD + "name=\"empty\"\r\n\r\n\r\n"
       "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n",
       {{"name", std::nullopt, "", "Ann"}, {"message", std::nullopt, "", "Line one\r\nLine two"},
        {"empty", std::nullopt, "", ""}}},
      {"one file", "b0und",
       "--b0und\r\n" + CD + "name=\"upload\"; filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n\r\n"
       "first line\r\nsecond line\r\n\r\n--b0und--\r\n",
       {{"upload", "notes.txt", "text/plain", "first line\r\nsecond line\r\n"}}},
      {"several files in one field", "b0und",
       "--b0und\r\n" + CD + "name=\"title\"\r\n\r\nHoliday\r\n"
       "--b0und\r\n" + CD + "name=\"files\"; filename=\"a.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8\xff\xe0\r\n"
       "--b0und\r\n" + CD + "name=\"files\"; filename=\"b.png\"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n\r\n"
       "--b0und--\r\n",
       {{"title", std::nullopt, "", "Holiday"}, {"files", "a.jpg", "image/jpeg", "\xff\xd8\xff\xe0"},
        {"files", "b.png", "image/png", "\x89PNG\r\n\x1a\n"}}},
      {"an empty file input", "b0und",
       "--b0und\r\n" + CD + "name=\"upload\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n"
       "--b0und--\r\n",
       {{"upload", "", "application/octet-stream", ""}}},
      {"the boundary inside a line of a file", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"x.txt\"\r\n\r\nabc--b0und\r\n b0und-- x--b0und--\r\n\r\n--b0und--",
       {{"f", "x.txt", "", "abc--b0und\r\n b0und-- x--b0und--\r\n"}}},
      {"the boundary at a line start with more after it", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"x.txt\"\r\n\r\n--b0undX\r\n--b0und-x\r\n--b0und \tx\r\n--b0und\rx\r\n"
       "--b0und--",
       {{"f", "x.txt", "", "--b0undX\r\n--b0und-x\r\n--b0und \tx\r\n--b0und\rx"}}},
      {"a longer boundary beginning with this one", "b0und",
       "--b0und\r\n" + CD + "name=\"a\"\r\n\r\n--b0und2\r\n" + CD + "name=\"b\"\r\n\r\nx\r\n--b0und--",
       {{"a", std::nullopt, "", "--b0und2\r\n" + CD + "name=\"b\"\r\n\r\nx"}}},
      {"lone LF line ends", "b0und",
       "--b0und\n" + CD + "name=\"a\"\n\nfirst\nline\n--b0und\n" + CD + "name=\"b\"; filename=\"b.txt\"\n"
       "Content-Type: text/plain\n\nfile\n--b0und--\n",
       {{"a", std::nullopt, "", "first\nline"}, {"b", "b.txt", "text/plain", "file"}}},
      {"CR LF headers, LF delimiters", "b0und",
       "--b0und\n" + CD + "name=\"a\"\r\n\r\nx\n--b0und\r\n" + CD + "name=\"b\"\n\r\ny\r\n--b0und--",
       {{"a", std::nullopt, "", "x"}, {"b", std::nullopt, "", "y"}}},
      {"a value that ends in CR", "b0und", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\r\n--b0und--",
       {{"a", std::nullopt, "", "x\r"}}},
      {"a value of line ends", "b0und", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\n\r\n\r\n\n\r\n--b0und--",
       {{"a", std::nullopt, "", "\r\n\r\n\n"}}},
      {"a UTF-8 file name", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"Zo\xc3\xab \xe2\x82\xac.txt\"\r\n\r\nx\r\n--b0und--",
       {{"f", "Zo\xc3\xab \xe2\x82\xac.txt", "", "x"}}},
      {"filename* after filename", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"EURO rates.txt\"; filename*=UTF-8''%e2%82%ac%20rates.txt\r\n\r\n"
       "x\r\n--b0und--",
       {{"f", "\xe2\x82\xac rates.txt", "", "x"}}},
      {"filename* before filename, any case", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; FILENAME*=utf-8'en'Zo%C3%AB.txt; filename=\"Zoe.txt\"\r\n\r\nx\r\n--b0und--",
       {{"f", "Zo\xc3\xab.txt", "", "x"}}},
      {"filename* in ISO-8859-1", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename*=ISO-8859-1'fr'caf%E9%20%FF.txt\r\n\r\nx\r\n--b0und--",
       {{"f", "caf\xc3\xa9 \xc3\xbf.txt", "", "x"}}},
      {"filename* alone", "b0und", "--b0und\r\n" + CD + "name=\"f\"; filename*=UTF-8''a.txt\r\n\r\nx\r\n--b0und--",
       {{"f", "a.txt", "", "x"}}},
      {"filename* that is not UTF-8", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''%FF.txt\r\n\r\nx\r\n--b0und--",
       {{"f", "plain.txt", "", "x"}}},
      {"filename* with a surrogate", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''%ED%A0%80\r\n\r\nx\r\n--b0und--",
       {{"f", "plain.txt", "", "x"}}},
      {"filename* in another charset", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"plain.txt\"; filename*=KOI8-R''%C1\r\n\r\nx\r\n--b0und--",
       {{"f", "plain.txt", "", "x"}}},
      {"filename* with a bad escape", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''a%2\r\n\r\nx\r\n--b0und--",
       {{"f", "plain.txt", "", "x"}}},
      {"filename* without its quotes", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"plain.txt\"; filename*=a.txt\r\n\r\nx\r\n--b0und--",
       {{"f", "plain.txt", "", "x"}}},
      {"filename* alone that does not decode", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename*=UTF-8''%C3\r\n\r\nx\r\n--b0und--", {{"f", std::nullopt, "", "x"}}},
      {"a Windows path and escaped quotes", "b0und",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"C:\\Users\\ann\\My \\\"notes\\\".txt\"\r\n\r\nx\r\n--b0und--",
       {{"f", "C:\\Users\\ann\\My \"notes\".txt", "", "x"}}},
      {"an escaped backslash", "b0und", "--b0und\r\n" + CD + "name=\"a\\\\b\"; filename=\"dir\\\\\"\r\n\r\nx\r\n--b0und--",
       {{"a\\b", "dir\\", "", "x"}}},
      {"a browser's %22 and %0D%0A", "b0und",
       "--b0und\r\n" + CD + "name=\"a%22b%0D%0Ac\"; filename=\"../../etc/%22x%22%0D%0A.txt\"\r\n\r\nx\r\n--b0und--",
       {{"a%22b%0D%0Ac", "../../etc/%22x%22%0D%0A.txt", "", "x"}}},
      {"a ';' and '=' inside quotes", "b0und",
       "--b0und\r\n" + CD + "name=\"a;b=c\"; filename=\"x; name=y.txt\"\r\n\r\nx\r\n--b0und--",
       {{"a;b=c", "x; name=y.txt", "", "x"}}},
      {"tokens without quotes", "b0und",
       "--b0und\r\n" + CD + "name=field; filename=plain.txt\r\n\r\nx\r\n--b0und\r\n" + CD + "name = spaced ;\r\n\r\ny\r\n"
       "--b0und--",
       {{"field", "plain.txt", "", "x"}, {"spaced", std::nullopt, "", "y"}}},
      {"names in any case", "b0und",
       "--b0und\r\ncontent-disposition: FORM-DATA; NAME=\"a\"; FileName=\"b\"\r\nCONTENT-TYPE:text/plain\r\n\r\nx\r\n"
       "--b0und--",
       {{"a", "b", "text/plain", "x"}}},
      {"blanks around header values", "b0und",
       "--b0und\r\nContent-Disposition:   form-data ;name=\"a\"  \r\nContent-Type: \t text/plain; charset=utf-8 \t\r\n"
       "\r\nx\r\n--b0und--",
       {{"a", std::nullopt, "text/plain; charset=utf-8", "x"}}},
      {"other headers and parameters left aside", "b0und",
       "--b0und\r\nX-Note: ignored\r\n" + CD + "name=\"a\"; size=3; Size=4\r\nContent-Transfer-Encoding: 8bit\r\n\r\nabc\r\n"
       "--b0und--",
       {{"a", std::nullopt, "", "abc"}}},
      {"an empty name", "b0und", "--b0und\r\n" + CD + "name=\"\"\r\n\r\nx\r\n--b0und--", {{"", std::nullopt, "", "x"}}},
      {"zero bytes in a value", "b0und", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\0y\0\r\n--b0und--"s,
       {{"a", std::nullopt, "", "x\0y\0"s}}},
      {"headers that run to the part's end", "b0und", "--b0und\r\n" + CD + "name=\"a\"\r\n--b0und\r\n" + CD + "name=\"b\""
       "\r\n\r\n--b0und--",
       {{"a", std::nullopt, "", ""}, {"b", std::nullopt, "", ""}}},
      {"a preamble and an epilogue", "b0und",
       "This is the preamble.\r\n--b0und is not here\r\n\r\n--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und--\r\n"
       "The epilogue, --b0und\r\n--b0und\r\n" + CD + "name=\"late\"\r\n\r\nignored\r\n",
       {{"a", std::nullopt, "", "x"}}},
      {"a preamble of lone LF lines", "b0und", "preamble\n\n--b0und\n" + CD + "name=\"a\"\n\nx\n--b0und--",
       {{"a", std::nullopt, "", "x"}}},
      {"transport padding", "b0und",
       "--b0und \t \r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und\t\r\n" + CD + "name=\"b\"\r\n\r\ny\r\n--b0und \n" + CD +
           "name=\"c\"\r\n\r\nz\r\n--b0und--  \t\r\n",
       {{"a", std::nullopt, "", "x"}, {"b", std::nullopt, "", "y"}, {"c", std::nullopt, "", "z"}}},
      {"the close delimiter at the body's end", "b0und", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und--",
       {{"a", std::nullopt, "", "x"}}},
      {"the close delimiter with bytes after it", "b0und",
       "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und--garbage", {{"a", std::nullopt, "", "x"}}},
      {"no parts, only the close delimiter", "b0und", "--b0und--\r\n", {}},
      {"a boundary of blanks and punctuation", "a b'()+_,-./:=?",
       "--a b'()+_,-./:=?\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--a b'()+_,-./:=?--", {{"a", std::nullopt, "", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string why;
    const auto parts = postlark::parse_multipart(c.body, c.boundary, &why);
    ASSERT_TRUE(parts.has_value()) << why;
    EXPECT_EQ(why, "");
    expect_parts(c.body, *parts, c.parts);
  }
}

// The end of the first delimiter line is the body's line end. After CR LF, only CR LF before
// the boundary delimits: a lone LF and the boundary, even with a line end or "--" behind
// it, are a part's bytes. After a lone LF, either line end before the boundary delimits.
TEST(MultipartParse, TheFirstDelimiterLineGivesTheBodysLineEnd) {
  // Every way a file's bytes can hold a lone LF before the boundary, with CR LF around them.
  const std::string lone_lf_lines = "a\n--b0und\r\nb\n--b0und\nc\n--b0und--\r\nd\n--b0und \t\r\ne\r\n\n--b0und--";
  const std::string as_a_part = "\n--b0und\r\n" + CD + "name=\"g\"\r\n\r\nforged\n--b0und--\n";
  struct Case {
    const char* label;
    std::string body;
    std::vector<Expected> parts;
  } cases[] = {
      {"a file of lone LF delimiters in a CR LF body",
       "--b0und\r\n" + CD + "name=\"f\"; filename=\"x.bin\"\r\n\r\n" + lone_lf_lines + "\r\n--b0und--\r\n",
       {{"f", "x.bin", "", lone_lf_lines}}},
      {"a file that is a lone LF part, then a field", "--b0und\r\n" + CD + "name=\"f\"; filename=\"x.bin\"\r\n\r\n" +
           as_a_part + "\r\n--b0und\r\n" + CD + "name=\"a\"\r\n\r\nAnn\r\n--b0und--\r\n",
       {{"f", "x.bin", "", as_a_part}, {"a", std::nullopt, "", "Ann"}}},
      {"a value that begins and ends with a lone LF",
       "--b0und\r\n" + CD + "name=\"a\"\r\n\r\n\n--b0und--\n\r\n--b0und--", {{"a", std::nullopt, "", "\n--b0und--\n"}}},
      {"transport padding on the first line", "--b0und \t\r\n" + CD + "name=\"a\"\r\n\r\nx\n--b0und\r\n--b0und--",
       {{"a", std::nullopt, "", "x\n--b0und"}}},
      {"the first delimiter after a lone LF of the preamble, ending in CR LF",
       "preamble\n--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\n--b0und--\r\n--b0und--",
       {{"a", std::nullopt, "", "x\n--b0und--"}}},
      {"a later delimiter line that ends in a lone LF", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und\n" + CD +
           "name=\"b\"\r\n\r\ny\r\n--b0und--",
       {{"a", std::nullopt, "", "x"}, {"b", std::nullopt, "", "y"}}},
      {"a lone LF body: a lone LF delimits", "--b0und\n" + CD + "name=\"a\"\n\nx\n--b0und\n" + CD +
           "name=\"f\"; filename=\"y.bin\"\n\ny\r\n--b0undx\n--b0und--\n",
       {{"a", std::nullopt, "", "x"}, {"f", "y.bin", "", "y\r\n--b0undx"}}},
      {"a lone LF body: CR LF delimits too", "--b0und\n" + CD + "name=\"a\"\n\nx\r\n--b0und\n" + CD +
           "name=\"b\"\n\ny\r\n--b0und--",
       {{"a", std::nullopt, "", "x"}, {"b", std::nullopt, "", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string why;
    const auto parts = postlark::parse_multipart(c.body, "b0und", &why);
    ASSERT_TRUE(parts.has_value()) << why;
    expect_parts(c.body, *parts, c.parts);
  }
  // After CR LF, a body whose later delimiters follow lone LFs has no delimiter after its
  // first: it never closes.
  const std::string then_lone_lf =
      "--b0und\r\n" + CD + "name=\"a\"\n\nx\n--b0und\n" + CD + "name=\"b\"\n\ny\n--b0und--\n";
  std::string why;
  EXPECT_FALSE(postlark::parse_multipart(then_lone_lf, "b0und", &why));
  EXPECT_EQ(why, "the body ends before the closing boundary");
}

TEST(MultipartParse, Refused) {
  struct Case {
    const char* label;
    std::string body;
    std::string why;
  } cases[] = {
      {"an empty body", "", "the body has no delimiter line of the boundary"},
      {"no delimiter", "name=Ann&x=1", "the body has no delimiter line of the boundary"},
      {"the boundary only inside lines", "x--b0und\r\nx --b0und--\r\n", "the body has no delimiter line of the boundary"},
      {"the boundary without its dashes", "b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\nb0und--",
       "the body has no delimiter line of the boundary"},
      {"no closing boundary", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n", "the body ends before the closing boundary"},
      {"a delimiter in place of the close", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und\r\n",
       "the body ends before the closing boundary"},
      {"the close cut short", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und-",
       "the body ends before the closing boundary"},
      {"the close without its line start", "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx--b0und--",
       "the body ends before the closing boundary"},
      {"a delimiter without its line end", "--b0und", "the body has no delimiter line of the boundary"},
      {"no Content-Disposition", "--b0und\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0und--",
       "part 1 has no Content-Disposition: form-data header with a name"},
      {"no headers at all", "--b0und\r\n\r\nx\r\n--b0und--",
       "part 1 has no Content-Disposition: form-data header with a name"},
      {"an empty part", "--b0und\r\n\r\n--b0und--", "part 1 has no Content-Disposition: form-data header with a name"},
      {"a disposition other than form-data",
       "--b0und\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b0und--",
       "part 1 has no Content-Disposition: form-data header with a name"},
      {"form-data without a name", "--b0und\r\n" + CD + "filename=\"a.txt\"\r\n\r\nx\r\n--b0und--",
       "part 1 has no Content-Disposition: form-data header with a name"},
      {"form-data without parameters", "--b0und\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b0und--",
       "part 1 has no Content-Disposition: form-data header with a name"},
      {"the second part without a name",
       "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und\r\n" + CD + "nam=\"b\"\r\n\r\ny\r\n--b0und--",
       "part 2 has no Content-Disposition: form-data header with a name"},
      {"a header line over 1000 bytes",
       "--b0und\r\n" + CD + "name=\"a\"; filename=\"" + std::string(1001, 'x') + "\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a header line over 1000 bytes"},
      {"a value line over 1000 bytes before the empty line",
       "--b0und\r\n" + CD + "name=\"a\"\r\n" + std::string(1001, 'x') + "\r\n--b0und--",
       "part 1 has a header line over 1000 bytes"},
      {"a nested multipart",
       "--b0und\r\n" + CD + "name=\"files\"\r\nContent-Type: multipart/mixed; boundary=inner\r\n\r\n--inner\r\n"
       "Content-Disposition: file; filename=\"a.txt\"\r\n\r\nx\r\n--inner--\r\n--b0und--",
       "part 1 is a nested multipart"},
      {"a nested multipart in capitals",
       "--b0und\r\n" + CD + "name=\"a\"\r\nContent-Type: MULTIPART/Alternative\r\n\r\nx\r\n--b0und--",
       "part 1 is a nested multipart"},
      {"a folded header line", "--b0und\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a folded header line"},
      {"a folded header line with a tab", "--b0und\r\n" + CD + "name=\"a\"\r\n\tmore\r\n\r\nx\r\n--b0und--",
       "part 1 has a folded header line"},
      {"a header line without ':'", "--b0und\r\n" + CD + "name=\"a\"\r\nno colon\r\n\r\nx\r\n--b0und--",
       "part 1 has a header line that is not \"Name: value\""},
      {"a header line without a name", "--b0und\r\n" + CD + "name=\"a\"\r\n: value\r\n\r\nx\r\n--b0und--",
       "part 1 has a header line that is not \"Name: value\""},
      {"a delimiter right after a delimiter line", "--b0und\r\n--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a header line that is not \"Name: value\""},
      {"a CR inside a header line", "--b0und\r\n" + CD + "name=\"a\rContent-Type: multipart/mixed\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a CR inside a header line"},
      {"a CR at the end of the last header line", "--b0und\r\n" + CD + "name=\"a\"\r\r\n--b0und--",
       "part 1 has a CR inside a header line"},
      {"two Content-Disposition headers",
       "--b0und\r\n" + CD + "name=\"a\"\r\n" + CD + "name=\"b\"\r\n\r\nx\r\n--b0und--",
       "part 1 has two Content-Disposition headers"},
      {"two Content-Type headers",
       "--b0und\r\n" + CD + "name=\"a\"\r\nContent-Type: text/plain\r\ncontent-type: multipart/mixed\r\n\r\nx\r\n--b0und--",
       "part 1 has two Content-Type headers"},
      {"an unclosed quote", "--b0und\r\n" + CD + "name=\"a\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
      {"a quote closed by an escape", "--b0und\r\n" + CD + "name=\"a\\\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
      {"bytes after a quoted string", "--b0und\r\n" + CD + "name=\"a\"b\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
      {"a parameter without '='", "--b0und\r\n" + CD + "name=\"a\"; flag\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
      {"a name given twice", "--b0und\r\n" + CD + "name=\"a\"; NAME=\"b\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
      {"a filename* given twice", "--b0und\r\n" + CD + "name=\"a\"; filename*=UTF-8''x; Filename*=UTF-8''y\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
      {"a filename given twice", "--b0und\r\n" + CD + "name=\"a\"; filename=\"x\"; filename=\"y\"\r\n\r\nx\r\n--b0und--",
       "part 1 has a Content-Disposition header that does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string why;
    EXPECT_FALSE(postlark::parse_multipart(c.body, "b0und", &why).has_value());
    EXPECT_EQ(why, c.why);
    // The reason is optional: the same answer without it.
    EXPECT_FALSE(postlark::parse_multipart(c.body, "b0und").has_value());
  }
}

TEST(MultipartParse, RefusesABadBoundary) {
  const std::string body = "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und--";
  for (const std::string& boundary : {""s, std::string(71, 'b'), "b0und "s, "b0\nund"s, "b\0"s, "a@b"s}) {
    SCOPED_TRACE(boundary);
    std::string why;
    EXPECT_FALSE(postlark::parse_multipart(body, boundary, &why).has_value());
    EXPECT_EQ(why, "the boundary is not one that RFC 2046 allows");
  }
  const std::string longest(70, 'b');
  const std::string body70 = "--" + longest + "\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--" + longest + "--";
  const auto parts = postlark::parse_multipart(body70, longest);
  ASSERT_TRUE(parts.has_value());
  expect_parts(body70, *parts, {{"a", std::nullopt, "", "x"}});
}

// A body of `count` parts, each with a header line of `line` bytes.
std::string body_of(std::size_t count, std::size_t line) {
  std::string header = CD + "name=\"f\"";
  header += std::string(line - header.size(), ' ');
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += "--b0und\r\n" + header + "\r\n\r\n" + std::to_string(i) + "\r\n";
  return body + "--b0und--\r\n";
}

TEST(MultipartParse, Limits) {
  struct Case {
    std::size_t parts, line;
    std::string why;  // empty: the body parses
  } cases[] = {
      {1, 1000, ""},
      {1, 1001, "part 1 has a header line over 1000 bytes"},
      {3, 40, ""},
      {1000, 40, ""},
      {1001, 40, "the body has more than 1000 parts"},
      {1500, 40, "the body has more than 1000 parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parts) + " parts, header lines of " + std::to_string(c.line));
    const std::string body = body_of(c.parts, c.line);
    std::string why;
    const auto parts = postlark::parse_multipart(body, "b0und", &why);
    EXPECT_EQ(why, c.why);
    ASSERT_EQ(parts.has_value(), c.why.empty());
    if (!parts) continue;
    ASSERT_EQ(parts->size(), c.parts);
    for (std::size_t i = 0; i < c.parts; ++i) ASSERT_EQ((*parts)[i].value, std::to_string(i));
  }
}

TEST(MultipartParse, NeverReadsPastTheBody) {
  // The close delimiter's "--" stands in the buffer, but past the body given.
  const std::string buffer = "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und--";
  const std::string_view cut(buffer.data(), buffer.size() - 2);
  std::string why;
  EXPECT_FALSE(postlark::parse_multipart(cut, "b0und", &why).has_value());
  EXPECT_EQ(why, "the body ends before the closing boundary");
  // A delimiter whose line end lies past the body is none.
  const std::string lines = "--b0und\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--b0und\r\n";
  EXPECT_FALSE(postlark::parse_multipart(std::string_view(lines.data(), lines.size() - 2), "b0und", &why));
  EXPECT_EQ(why, "the body ends before the closing boundary");
  EXPECT_FALSE(postlark::parse_multipart(std::string_view(lines.data(), 7), "b0und", &why));
  EXPECT_EQ(why, "the body has no delimiter line of the boundary");
}

TEST(MultipartParse, NearMissesAcrossAMegabyte) {
  // Every line of the file begins like a delimiter: one scan still finds the one real one.
  std::string file;
  while (file.size() < 1048576) file += "\r\n--b0un\n--b0undx\r\n-\n\n--b0und-\r";
  const std::string body = "--b0und\r\n" + CD + "name=\"f\"; filename=\"big\"\r\n\r\n" + file + "\r\n--b0und--\r\n";
  const auto parts = postlark::parse_multipart(body, "b0und");
  ASSERT_TRUE(parts.has_value());
  expect_parts(body, *parts, {{"f", "big", "", file}});
}

TEST(MultipartParse, OtherGenerators) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;
    std::vector<Expected> parts;
  } cases[] = {
      // urllib3.encode_multipart_formdata, with a file that holds a line like a boundary.
      {"urllib3", "multipart/form-data; boundary=f1d2c3b4a5968778",
       "--f1d2c3b4a5968778\r\nContent-Disposition: form-data; name=\"name\"\r\n"
       "\r\nAnn\r\n--f1d2c3b4a5968778\r\nContent-Disposition: form-data; name=\"message\"\r\n"
       "\r\nLine one\r\nLine two\r\n--f1d2c3b4a5968778\r\n"
       "Content-Disposition: form-data; name=\"attachment\"; filename=\"notes.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nfirst\r\n"
       "--not-a-boundary\r\n\r\n--f1d2c3b4a5968778\r\n"
       "Content-Disposition: form-data; name=\"photo\"; filename=\"Zo\xc3\xab.png\"\r\n"
       "Content-Type: image/png\r\n\r\n\x89PNG\r\n"
       "\x1a\n\x00\x00\r\n--f1d2c3b4a5968778--\r\n"s,
       {{"name", std::nullopt, "", "Ann"},
        {"message", std::nullopt, "", "Line one\r\nLine two"},
        {"attachment", "notes.txt", "text/plain", "first\r\n--not-a-boundary\r\n"},
        {"photo", "Zo\xc3\xab.png", "image/png", "\x89PNG\r\n\x1a\n\x00\x00"s}}},
      // Python's email package (MIMEMultipart("form-data"), policy HTTP): its own headers in
      // every part, base64 values, a line end before each delimiter.
      {"email", "multipart/form-data; boundary=\"===============7330845974216740156==\"",
       "--===============7330845974216740156==\r\n"
       "Content-Type: text/plain; charset=\"utf-8\"\r\n"
       "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: form-data; name=\"greeting\"\r\n"
       "\r\nSGVsbG8gdGhlcmU=\r\n\r\n--===============7330845974216740156==\r\n"
       "Content-Type: application/octet-stream\r\n"
       "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: form-data; name=\"upload\"; filename=\"data.bin\"\r\n"
       "\r\nAAECYmluYXJ5\r\n\r\n--===============7330845974216740156==--\r\n",
       {{"greeting", std::nullopt, "text/plain; charset=\"utf-8\"", "SGVsbG8gdGhlcmU=\r\n"},
        {"upload", "data.bin", "application/octet-stream", "AAECYmluYXJ5\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<std::string> boundary = postlark::multipart_boundary(c.content_type);
    ASSERT_TRUE(boundary.has_value());
    std::string why;
    const auto parts = postlark::parse_multipart(c.body, *boundary, &why);
    ASSERT_TRUE(parts.has_value()) << why;
    expect_parts(c.body, *parts, c.parts);
  }
}

// The bytes of the attachment named `filename` in a message text: its base64 lines decoded.
std::string attachment(const std::string& message, const std::string& filename) {
  const std::size_t named = message.find("filename=\"" + filename + "\"");
  if (named == std::string::npos) return "(no attachment " + filename + ")";
  const std::size_t start = message.find("\r\n\r\n", named) + 4;
  std::string text = message.substr(start, message.find("\r\n--", start) - start);
  replace_all(text, "\r\n", "");
  return base64_decode(text);
}

TEST(MultipartProcess, AFileArrivesWholeWhateverTheBodysLineEnd) {
  const std::string boundary = "----PostlarkLineEnds4b2f";
  const std::string dash = "--" + boundary;
  // In a body of CR LF lines, a file's lone LF and the boundary, with a line end, "--" or
  // nothing behind it, are the file's; in one of lone LF lines, its CR LF and the boundary
  // with more behind it.
  struct Case {
    const char* label;
    std::string eol;
    std::string file;
  } cases[] = {
      {"CR LF", "\r\n",
       "%PDF\n" + dash + "\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\nthief@evil.test\n" + dash +
           "--\r\n\n" + dash + "\n\0\xff\n"s + dash + "--"},
      {"lone LF", "\n", "%PDF\r\n\r" + dash + "\n\r\n" + dash + "x\n\0\xff"s + dash + "--\rx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string& n = c.eol;
    const std::string disposition = "Content-Disposition: form-data; name=";
    const std::string body = dash + n + disposition + "\"name\"" + n + n + "Ann" + n + dash + n + disposition +
                             "\"to\"" + n + n + "owner@ok.test" + n + dash + n + disposition +
                             "\"cv\"; filename=\"data.bin\"" + n + n + c.file + n + dash + "--" + n;
    Site site;
    SmtpPeer peer;
    site.write("apply.tpl", "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + peer.server() +
                                "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n<SUBJECT>s</SUBJECT>\n"
                                "<MSGBODY>$name$ sent $cv$\n</MSGBODY>\n<SUCCEEDMSG>Thank you, $name$. We got $cv$."
                                "</SUCCEEDMSG>\n<ERRTEMPLATE>$err$</ERRTEMPLATE>\n<FORMDATA>\n<NAME=\"name\" REQUIRED>\n"
                                "<NAME=\"to\" SENDTO>\n<NAME=\"cv\" FILE>\n</FORMDATA>\n");
    ProcessResult r =
        site.post("apply.tpl", body, {{"CONTENT_TYPE", "multipart/form-data; boundary=" + boundary}});
    peer.finish();
    EXPECT_EQ(r.out, page_head(200, "") + "Thank you, Ann. We got data.bin.");
    const std::vector<std::string> commands = peer.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RCPT TO:<owner@ok.test>\r\n"), 1);
    EXPECT_EQ(commands.size(), 6u);
    const std::vector<std::string> messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(attachment(messages[0], "data.bin"), c.file);
  }
}

}  // namespace
}  // namespace postlark_test
