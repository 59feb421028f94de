// The pieces of a JSON answer (cgi/json.h, accepts_json) and the tests' own JSON reader that
// checks them: the reader first, on texts that are JSON and texts that are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "cgi/json.h"
#include "cgi/response_page.h"
#include "tests/support/json.h"

namespace postlark_test {
namespace {

// U+FFFD as its three UTF-8 bytes. The tables below repeat it once for each input byte that has to
// be replaced.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// A value written back in one short form, to compare whole values in a table: strings as
// their bytes in quotes, numbers with %g.
std::string shape(const JsonValue& value) {
  // Works by recursion through arrays and objects. String bytes go in unescaped, so the result is
  // for comparing only and need not be JSON: a string holding a"b comes out as "a"b". %g keeps six
  // significant digits, so numbers that differ beyond those look the same.
  switch (value.kind) {
    case JsonValue::Kind::null: return "null";
    case JsonValue::Kind::boolean: return value.boolean ? "true" : "false";
    case JsonValue::Kind::number: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%g", value.number);
      return buffer;
    }
    case JsonValue::Kind::string: return "\"" + value.string + "\"";
    case JsonValue::Kind::array: {
      std::string out = "[";
      // The opening bracket is the first character, and shape returns at least one more, so a size
      // above 1 means that an element is already there and a comma is due.
      for (const auto& element : value.array) out += (out.size() > 1 ? "," : "") + shape(element);
      return out + "]";
    }
    case JsonValue::Kind::object: {
      std::string out = "{";
      // Members come in stored order with duplicates kept, so the comparison also covers order and
      // repeated names: {"a":1,"a":2} keeps both.
      for (const auto& [name, member] : value.object)
        out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + shape(member);
      return out + "}";
    }
  }
  // Reached only if kind holds none of the values above. Without it the function would end there
  // with no return value.
  return "?";
}

TEST(JsonReader, ValidTexts) {
  struct Case {
    // The row with a NUL gives its expected string an explicit length of 3; built from the bare
    // literal it would end at the NUL.
    std::string text, shape;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"42", "42"},
      {"-12.5e1", "-125"},
      {"1E-2", "0.01"},
      {"2e+3", "2000"},
      {"1e400", "inf"},
      {"\"\"", "\"\""},
      {"\"plain\"", "\"plain\""},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\"b\\c/d\""},
      {"\"\\b\\f\\n\\r\\t\"", "\"\b\f\n\r\t\""},
      {"\"\\u0041\\u00e9\\u00E9\"", "\"A\xC3\xA9\xC3\xA9\""},
      {"\"\\u20ac\"", "\"\xE2\x82\xAC\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\udbff\\udfff\"", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\\u0000\"", std::string("\"\0\"", 3)},
      {"\"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // DEL needs no escape in JSON, only the characters below 32 do.
      {"\"\x7F\"", "\"\x7F\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [2,{}] ,\"x\" ]", "[1,[2,{}],\"x\"]"},
      {"{\"b\":1,\"a\":[true,null]}", "{\"b\":1,\"a\":[true,null]}"},
      {"{ \"a\" : 1 , \"a\" : 2 }", "{\"a\":1,\"a\":2}"},
      {std::string(500, '[') + std::string(500, ']'), std::string(500, '[') + std::string(500, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<JsonValue> value = parse_json(c.text, &error);
    // Stops the whole test at the first text that is refused, because the next line dereferences
    // the value.
    ASSERT_TRUE(value) << error;
    EXPECT_EQ(shape(*value), c.shape);
  }
}

TEST(JsonReader, InvalidTexts) {
  // Three of the byte sequences are well formed in their bits but still forbidden: C0 AF is a
  // two-byte form of '/' (0x2F), ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives
  // 0x110000, one past the last code point.
  const std::string cases[] = {
      "", " ", "nul", "True", "nulls", "01", "-", "-a", "+1", "1.", ".5", "1e", "1e+", "0x10", "NaN",
      "Infinity", "[", "[1,]", "[,1]", "[1 2]", "]", "{", "{\"a\" 1}", "{a:1}", "{\"a\":1,}", "{\"a\"}",
      "{1:2}", "'a'", "\"abc", "\"a\\\"", "1 2", "[1]x", "{}}", "\"a\"\"b\"",
      // Raw control characters in a string.
      "\"a\x01\"", "\"a\nb\"", "\"\t\"", std::string("\"\0\"", 3),
      // Escapes that RFC 8259 does not have, or cut short.
      "\"\\x41\"", "\"\\a\"", "\"\\'\"", "\"\\U0041\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\\"",
      // Surrogates only as a pair.
      "\"\\uD800\"", "\"\\uDC00\"", "\"\\uDE00\\uD83D\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"",
      "\"\\uD800\\uD800\"", "\"\\uD800\\n\"",
      // Invalid UTF-8 in a string.
      "\"\xFF\"", "\"\x80\"", "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xE2\x82\"", "\"\xE2\x82", "\"\xF0\x9F\x98\"", "\"\xF4\x90\x80\x80\"", "\"\xF8\x88\x80\x80\x80\"",
      // A byte order mark is no part of JSON text.
      "\xEF\xBB\xBF[]",
      // Deeper than the reader goes.
      std::string(501, '[') + std::string(501, ']'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Declared inside the loop, so that a message left by an earlier text cannot satisfy the check
    // for this one.
    std::string error;
    EXPECT_FALSE(parse_json(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

// Two ways to miss are kept apart: get answers a null pointer, both for an absent name and on a
// value that is no object, while the as_ methods throw when the value is of another kind.
TEST(JsonReader, Access) {
  std::optional<JsonValue> value = parse_json(R"({"ok":false,"title":"T","n":3,"errors":[{"field":"email"}]})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is_object());
  EXPECT_EQ(value->object.size(), 4u);
  // Members can also be reached by position, in the order of the text.
  EXPECT_EQ(value->object[1].first, "title");
  // Has to be an ASSERT, since the next line goes through the pointer.
  ASSERT_NE(value->get("ok"), nullptr);
  EXPECT_FALSE(value->get("ok")->as_bool());
  EXPECT_EQ(value->get("title")->as_string(), "T");
  EXPECT_EQ(value->get("n")->as_number(), 3);
  EXPECT_EQ(value->get("missing"), nullptr);
  EXPECT_EQ(value->get("title")->get("x"), nullptr);
  const JsonValue* errors = value->get("errors");
  ASSERT_TRUE(errors && errors->is_array());
  ASSERT_EQ(errors->array.size(), 1u);
  EXPECT_EQ(errors->array[0].get("field")->as_string(), "email");
  EXPECT_THROW(value->get("n")->as_string(), std::logic_error);
  EXPECT_THROW(value->get("title")->as_number(), std::logic_error);
  EXPECT_THROW(value->as_bool(), std::logic_error);
}

// The accepted text ends with U+10FFFF, the highest code point, and the last refused one is its
// direct successor. One cut-off sequence at the end spoils a text that is otherwise good.
TEST(JsonReader, Utf8) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_utf8("ok\xE2\x82"));
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));
}

TEST(JsonString, Table) {
  // `exact`: the whole output, when it is fixed; every output must read back as `decoded`.
  struct Case {
    // The two differ only in rows with invalid UTF-8. In the row with the byte 80 the literal is
    // split before the b, because the hex escape would otherwise take the b as a further digit.
    std::string text, decoded;
    std::optional<std::string> exact;
  } cases[] = {
      {"", "", "\"\""},
      {"plain ASCII 123 !#$%&'()*+,-./:;<=>?@[]^_`{|}~", "plain ASCII 123 !#$%&'()*+,-./:;<=>?@[]^_`{|}~",
       "\"plain ASCII 123 !#$%&'()*+,-./:;<=>?@[]^_`{|}~\""},
      {"Zo\xC3\xAB", "Zo\xC3\xAB", "\"Zo\xC3\xAB\""},
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {REPLACEMENT, REPLACEMENT, "\"" + REPLACEMENT + "\""},
      // Each byte of an invalid sequence is one U+FFFD.
      {"\xFF", REPLACEMENT, "\"" + REPLACEMENT + "\""},
      {"a\x80" "b", "a" + REPLACEMENT + "b", std::nullopt},
      {"\xC0\xAF", REPLACEMENT + REPLACEMENT, std::nullopt},
      {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT, std::nullopt},
      {"\xF4\x90\x80\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT, std::nullopt},
      {"ok\xE2\x82", "ok" + REPLACEMENT + REPLACEMENT, std::nullopt},
      {"x\xF0\x9F\x98", "x" + REPLACEMENT + REPLACEMENT + REPLACEMENT, std::nullopt},
      {"\xC3\xAB\xC3", "\xC3\xAB" + REPLACEMENT, std::nullopt},
      {"caf\xE9!", "caf" + REPLACEMENT + "!", std::nullopt},
      // Control characters and DEL as \u00XX.
      {"a\r\nb", "a\r\nb", std::nullopt},
      {"\x01", "\x01", std::nullopt},
      {"\x7F", "\x7F", std::nullopt},
      {"\t\x1F\x1B", "\t\x1F\x1B", std::nullopt},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::nullopt},
      {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"\\\"", "\\\"", "\"\\\\\\\"\""},
      {"</script>", "</script>", "\"</script>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = postlark::json_string(c.text);
    // Rows without an exact form leave open how a character is escaped or replaced, and are judged
    // by what reads back.
    if (c.exact) {
      EXPECT_EQ(out, *c.exact);
    }
    // The cast matters where char is signed: the byte C3 would be -61 there and fail the
    // comparison with 0x20, though it is a proper part of a UTF-8 sequence.
    for (char byte : out) EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7F) << int(byte);
    std::string error;
    // The reader refuses raw control characters and invalid UTF-8, as the tests above pin down, so
    // a successful read also shows that the output is well formed.
    std::optional<JsonValue> value = parse_json(out, &error);
    ASSERT_TRUE(value) << out << ": " << error;
    ASSERT_TRUE(value->is_string());
    EXPECT_EQ(value->as_string(), c.decoded);
  }
}

// A tag acts as white space, which is why "</B>." leaves a blank before the full stop, and runs of
// white space, &nbsp; included, shrink to one blank with none at the ends. Entities are decoded
// once: &amp;lt; becomes &lt; and not <. A decoded < does not start a tag.
TEST(JsonPlainText, Table) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<ul><li>a &lt;b&gt;<li>c &amp; d</ul>", "a <b> c & d"},
      {"&#233;&#xE9;&#XE9;", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"a  \r\n b", "a b"},
      {"\t lead and trail \r\n", "lead and trail"},
      {"x < y", "x < y"},
      {"x > y", "x > y"},
      {"&foo; &amp", "&foo; &amp"},
      {"&amp;lt;", "&lt;"},
      {"&quot;q&quot; &#39;a&apos;", "\"q\" 'a'"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&nbsp;a&#32;b&#x20;", "a b"},
      {"<p>one</p><p>two</p>", "one two"},
      {"<H1 class=\"x\">Error</H1>\n<P>Fill in <B>email</B>.", "Error Fill in email ."},
      {"<br>", ""},
      {"", ""},
      {"&#x20AC;&#128512;", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // A number that is no character is U+FFFD; one too long, or without ';', stays text.
      {"&#0;&#xD800;&#x110000;", REPLACEMENT + REPLACEMENT + REPLACEMENT},
      {"&#12345678; &#65 &#; &#x;", "&#12345678; &#65 &#; &#x;"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(postlark::plain_text(c.html), c.text);
  }
}

TEST(JsonAcceptHeader, Table) {
  struct Case {
    std::string accept;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"text/html, application/json", false},
      {"application/json, text/html", true},
      {"Application/JSON;q=0.9, */*", true},
      {"", false},
      {"*/*", false},
      {"text/html", false},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {" application/json ; charset=utf-8 ,text/html", true},
      {"application/jsonx, application/json-seq", false},
      {"application/*", false},
      {"text/plain, application/json", true},
      {"text/html;q=0.1, application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(postlark::accepts_json(c.accept), c.json);
  }
}

}  // namespace
}  // namespace postlark_test
