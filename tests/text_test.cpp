// The text helpers every subsystem uses (the case-insensitive search, the escaping of
// outside text for pages, message filling) and the text-mode conversions of the platform.
#include <gtest/gtest.h>

#include <string>

#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark_test {
namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(TextFindNocase, Table) {
  struct Case {
    std::string text;
    std::string pattern;
    std::size_t at;
  } cases[] = {
      {"Hello World", "WORLD", 6},
      {"Hello World", "world", 6},
      {"xxAbC", "abc", 2},
      {"abab", "AB", 0},
      {"ends with ok", "OK", 10},
      {"<sender>x</Sender>", "</SENDER>", 9},
      {"<SENDER>x</SENDER>", "<sender>", 0},
      {"abc", "abcd", npos},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", npos},
      {"abc", "x", npos},
      // Only 'a' to 'z' are folded: other bytes compare exactly.
      {"a[b", "A{B", npos},
      {"A{B", "a{b", 0},
      {"\xe4" "b", "\xc4" "B", npos},
      {"\xe4" "b", "\xe4" "B", 0},
      {"x@y", "X`Y", npos},
      {"name=Ann&city=Oslo&", "CITY=", 9},
      {"$ERR$ and $err$", "$err$", 0},
      {"aaab", "AAB", 1},
      {std::string("a\0b", 3), std::string("\0B", 2), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' / '" + c.pattern + "'");
    EXPECT_EQ(postlark::find_nocase(c.text, c.pattern), c.at);
  }
}

TEST(TextHtmlEscape, Table) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"Tom & \"Jerry\"", "Tom &amp; &quot;Jerry&quot;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
      {"100% $5 \r\n", "100% $5 \r\n"},
      {"\xe4\xf6", "\xe4\xf6"},
      // Control bytes but tab, CR and LF as U+FFFD; valid UTF-8 and bytes above 0x7F as they are.
      {"\x1b[31mred\x1b[0m", "\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\t\r\n", "\t\r\n"},
      {" ~\x80\xc3\xab", " ~\x80\xc3\xab"},
      {"<\x1b>", "&lt;\xEF\xBF\xBD&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(postlark::html_escape(c.text), c.escaped);
  }
}

TEST(TextHtmlEscape, EveryControlByteButTabCrAndLfIsTheReplacementCharacter) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const bool control = (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F;
    const bool markup = b == '&' || b == '<' || b == '>' || b == '"' || b == '\'';
    if (control) EXPECT_EQ(postlark::html_escape(byte), "\xEF\xBF\xBD");
    else if (markup) EXPECT_EQ(postlark::html_escape(byte).front(), '&');
    else EXPECT_EQ(postlark::html_escape(byte), byte);
  }
}

TEST(TextEqualsNocase, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"name=", "NAME=", true}, {"Name=", "name=", true}, {"name=", "name", false}, {"", "", true},
      {"a[", "A{", false},      {"\xe4", "\xc4", false},  {"city=", "citx=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(postlark::equals_nocase(c.a, c.b), c.equal);
  }
}

TEST(TextFillIn, ReplacesOnlyTheOneMarker) {
  struct Case {
    std::string format, value, result;
  } cases[] = {
      {"Error on %s.  HTML tags", "email=", "Error on email=.  HTML tags"},
      {"&lt;%s&gt; is missing", "/SENDER", "&lt;/SENDER&gt; is missing"},
      {"%s", "100%d %s %%", "100%d %s %%"},
      {"no marker %d", "x", "no marker %d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(postlark::fill_in(c.format, c.value), c.result);
  }
}

TEST(TextModeStreams, Output) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"a\nb", "a\r\nb"},         {"a\r\nb", "a\r\r\nb"},   {"\n\n", "\r\n\r\n"}, {"a\rb", "a\rb"},
      {"", ""},                   {"x\x1a", "x\x1a"},     {std::string("\0\n", 2), std::string("\0\r\n", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(postlark::platform::to_text_mode_output(c.text), c.stored);
  }
}

TEST(TextModeStreams, Input) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"a\r\nb", "a\nb"},     {"a\rb", "a\rb"},       {"a\r\r\nb", "a\r\nb"}, {"a\n\rb", "a\n\rb"},
      {"ab\x1a" "cd", "ab"},  {"\x1a", ""},           {"a\r", "a\r"},         {"", ""},
      {"x\r\n\x1a\r\n", "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(postlark::platform::from_text_mode_input(c.raw), c.text);
  }
}

TEST(TextNativePath, BackslashesAreSeparators) {
  EXPECT_EQ(postlark::platform::native_path("forms\\contact.tpl"), "forms/contact.tpl");
  EXPECT_EQ(postlark::platform::native_path("a\\b/c"), "a/b/c");
  EXPECT_EQ(postlark::platform::native_path("plain.tpl"), "plain.tpl");
}

}  // namespace
}  // namespace postlark_test
