// The field declarations of the FORMDATA section: the records the parser builds (in process)
// and every page a faulty declaration ends the request with (through the program).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cgi/mail_request.h"
#include "tests/support/process.h"

namespace postlark_test {
namespace {

using Text = std::optional<std::string>;
// Stands for "no text at all", which the table keeps apart from an empty text: a field without
// REQUIRED expects none as its message, while REQUIREDERR="" expects "".
constexpr auto none = std::nullopt;
using postlark::FIELD_EMAIL;
using postlark::FIELD_INT;
using postlark::FIELD_TEXT;

// The expected state of one parsed field. Rows fill it by position, so a member added or moved
// here shifts the meaning of every braced record in the table.
struct Record {
  // Holds the name with its '=' attached and its case kept: NAME="Full Name" is expected as "Full
  // Name=", and an empty name as "=".
  std::string key;
  int required;
  Text required_message;
  // Expected from the words found behind TYPE, not only from TYPE's own value: TYPE="INT" with
  // TYPEERR="Not an email address" gives FIELD_EMAIL, and TYPE="TEXT" with COMPUTE="POINTS" gives
  // FIELD_INT.
  int type;
  // Present once a TYPE is recognised, even one that names no known type: TYPE="DATE" leaves the
  // type at FIELD_TEXT but still brings the default message.
  Text type_message;
  // This and respond_to are 0 or 1 and are checked against the field's single role, so a record
  // with both set to 1 could not match.
  int send_to;
  int respond_to;
  // Goes together with compute_message: without a recognised COMPUTE both are none, and with one
  // the message is either the COMPUTEERR text or the default.
  Text compute_expr;
  Text compute_message;
};

// Expects the key with its '=', which therefore shows in the message: "city=" gives "city= is a
// required field. Please go back".
std::string required_default(const std::string& key) { return key + " is a required field. Please go back"; }
std::string type_default(const std::string& key) { return "Invalid type in " + key + ", Please go back"; }
const char* const kComputeDefault = "Computation failed. Please go back and correct the problem";

// A plain field: not required, no type, no flags.
Record plain(const std::string& key) { return {key, 0, none, FIELD_TEXT, none, 0, 0, none, none}; }

// One row: the text between the FORMDATA tags, without the tags themselves, and the records it
// must yield in the order they are declared.
struct ParseCase {
  const char* name;
  std::string section;
  std::vector<Record> records;
};

TEST(DeclarationsParse, Table) {
  // With 150 characters, the key and both default messages built from it would show any cut made
  // by a length limit.
  const std::string long_name(150, 'q');
  // Many rows pin which character in front of a keyword lets it count. A blank does for all of
  // them; a line feed does for REQUIRED but not for TYPE or COMPUTE; a tab, or standing first
  // behind '<', does not. Quoted text is searched too, so "This is required here" in a TYPEERR
  // makes its field required.
  const std::vector<ParseCase> cases = {
      {"email, required, EMAIL, reply address",
       "<NAME=\"email\" REQUIRED TYPE=\"EMAIL\" RESPONDTO>",
       {{"email=", 1, required_default("email="), FIELD_EMAIL, type_default("email="), 0, 1, none, none}}},
      {"REQUIRED in small letters", "<NAME=\"city\" required>",
       {{"city=", 1, required_default("city="), FIELD_TEXT, none, 0, 0, none, none}}},
      {"REQUIRED as the first word", "<REQUIRED NAME=\"city\">", {plain("city=")}},
      {"REQUIRED behind a tab", "<NAME=\"city\"\tREQUIRED>", {plain("city=")}},
      {"REQUIRED behind a line feed", "<NAME=\"city\"\nREQUIRED>",
       {{"city=", 1, required_default("city="), FIELD_TEXT, none, 0, 0, none, none}}},
      {"REQUIREDERR alone makes the field required", "<NAME=\"city\" REQUIREDERR=\"Tell us your city.\">",
       {{"city=", 1, "Tell us your city.", FIELD_TEXT, none, 0, 0, none, none}}},
      {"an empty REQUIREDERR text", "<NAME=\"city\" REQUIRED REQUIREDERR=\"\">",
       {{"city=", 1, "", FIELD_TEXT, none, 0, 0, none, none}}},
      {"REQUIREDERR behind a tab is not required", "<NAME=\"city\"\tREQUIREDERR=\"Tell us.\">", {plain("city=")}},
      {"required in a quoted text", "<NAME=\"n\" TYPE=\"TEXT\" TYPEERR=\"This is required here\">",
       {{"n=", 1, required_default("n="), FIELD_TEXT, "This is required here", 0, 0, none, none}}},
      {"TYPEERR without TYPE is ignored", "<NAME=\"city\" TYPEERR=\"Letters only.\">", {plain("city=")}},
      {"INT with a TYPEERR naming email", "<NAME=\"n\" TYPE=\"INT\" TYPEERR=\"Not an email address\">",
       {{"n=", 0, none, FIELD_EMAIL, "Not an email address", 0, 0, none, none}}},
      {"POINT holds INT", "<NAME=\"n\" TYPE=\"POINT\">",
       {{"n=", 0, none, FIELD_INT, type_default("n="), 0, 0, none, none}}},
      {"DATE is no type but has a message", "<NAME=\"n\" TYPE=\"DATE\">",
       {{"n=", 0, none, FIELD_TEXT, type_default("n="), 0, 0, none, none}}},
      {"type in small letters", "<NAME=\"n\" type=\"int\">",
       {{"n=", 0, none, FIELD_INT, type_default("n="), 0, 0, none, none}}},
      {"TYPE behind a line feed", "<NAME=\"n\"\nTYPE=\"INT\">", {plain("n=")}},
      {"TYPE behind a tab", "<NAME=\"n\"\tTYPE=\"INT\">", {plain("n=")}},
      {"TYPE with blanks around '='", "<NAME=\"n\" TYPE = \"INT\">", {plain("n=")}},
      {"INT in a later attribute", "<NAME=\"n\" TYPE=\"TEXT\" COMPUTE=\"POINTS\">",
       {{"n=", 0, none, FIELD_INT, type_default("n="), 0, 0, "POINTS", kComputeDefault}}},
      {"SENDTO", "<NAME=\"to\" SENDTO>", {{"to=", 0, none, FIELD_TEXT, none, 1, 0, none, none}}},
      {"sendto in small letters", "<NAME=\"to\" sendto>", {{"to=", 0, none, FIELD_TEXT, none, 1, 0, none, none}}},
      {"SENDTO as the first word", "<SENDTO NAME=\"to\">", {plain("to=")}},
      {"RESPONDTO as the first word", "<RESPONDTO NAME=\"r\">", {plain("r=")}},
      {"COMPUTE with its default message", "<NAME=\"n\" COMPUTE=\"a*b\">",
       {{"n=", 0, none, FIELD_TEXT, none, 0, 0, "a*b", kComputeDefault}}},
      {"COMPUTE with COMPUTEERR", "<NAME=\"n\" COMPUTE=\"a+b\" COMPUTEERR=\"The sum is wrong.\">",
       {{"n=", 0, none, FIELD_TEXT, none, 0, 0, "a+b", "The sum is wrong."}}},
      {"COMPUTE behind a line feed", "<NAME=\"n\"\nCOMPUTE=\"a+b\">", {plain("n=")}},
      {"the name keeps its case", "<NAME=\"Full Name\" REQUIRED>",
       {{"Full Name=", 1, required_default("Full Name="), FIELD_TEXT, none, 0, 0, none, none}}},
      {"an empty name", "<NAME=\"\">", {plain("=")}},
      {"name= in small letters", "<name=\"a\">", {plain("a=")}},
      {"NAME inside a longer word", "<USERNAME=\"u\">", {plain("u=")}},
      {"a '<' without message attributes", "<NAME=\"x<y\">", {plain("x<y=")}},
      {"a keyword without its own '='", "<NAME=\"n\" REQUIREDERR TYPE=\"INT\">",
       {{"n=", 1, "INT", FIELD_INT, type_default("n="), 0, 0, none, none}}},
      {"long names are never cut", "<NAME=\"" + long_name + "\" REQUIRED TYPE=\"INT\">",
       {{long_name + "=", 1, required_default(long_name + "="), FIELD_INT, type_default(long_name + "="), 0, 0, none,
         none}}},
      {"two on one line", "<NAME=\"a\"><NAME=\"b\" SENDTO>",
       {plain("a="), {"b=", 0, none, FIELD_TEXT, none, 1, 0, none, none}}},
      {"text around declarations is ignored",
       "\nThe fields of the form:\n<NAME=\"a\"> first\nthen <NAME=\"b\"> and so on\n",
       {plain("a="), plain("b=")}},
      {"a declaration running to the end", "<NAME=\"a\">\n<NAME=\"b\" REQUIRED",
       {plain("a="), {"b=", 1, required_default("b="), FIELD_TEXT, none, 0, 0, none, none}}},
      {"a second '<' inside", "<<NAME=\"a\">", {plain("a=")}},
      {"'>' right behind '<'", "<>>NAME=\"a\">", {plain("a=")}},
      {"a declaration over lines", "<NAME=\"a\"\n  REQUIRED\n  SENDTO>",
       {{"a=", 1, required_default("a="), FIELD_TEXT, none, 1, 0, none, none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row, so the list walked below holds only this row's fields. Its form
    // input is empty because only the declarations matter here.
    postlark::MailRequest request{postlark::FormInput{}};
    // The parser gets a copy of its own, so the row in the const table stays as written whatever
    // happens to the argument.
    std::string section = c.section;
    request.parse_form_fields(section);
    // Declared outside the loop because the count of records walked is still needed for the check
    // after it.
    std::size_t i = 0;
    for (const postlark::FieldSpec* f = request.fields; f; f = f->next, ++i) {
      // Has to be an ASSERT and stand before the lookup: with one record too many, c.records[i]
      // would read past the end. A failure here leaves the whole test, so the rows behind it do
      // not run.
      ASSERT_LT(i, c.records.size()) << "more records than declarations";
      const Record& want = c.records[i];
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(f->key, want.key);
      EXPECT_EQ(f->required, want.required);
      // Compares optionals, so none matches only none; a message that is present but empty fails
      // against it.
      EXPECT_EQ(f->required_message, want.required_message);
      EXPECT_EQ(f->type, want.type);
      EXPECT_EQ(f->type_message, want.type_message);
      // The comparison gives a bool, which equals the record's 0 or 1.
      EXPECT_EQ(f->role == postlark::FieldRole::send_to, want.send_to);
      EXPECT_EQ(f->role == postlark::FieldRole::respond_to, want.respond_to);
      EXPECT_EQ(f->compute_expr, want.compute_expr);
      EXPECT_EQ(f->compute_message, want.compute_message);
      // Parsing alone must not give a field a value; that would have to come from the form, which
      // is empty here.
      EXPECT_FALSE(f->value.has_value());
    }
    // Catches the opposite case, too few records: if two are expected and the list ends after one,
    // i is 1 and the sizes differ.
    EXPECT_EQ(i, c.records.size());
  }
}

// --- The pages of faulty declarations ---------------------------------------------------------

std::string fixture(const std::string& name) { return read_file(source_dir() + "/tests/data/" + name); }

// Swaps what stands between the first <tag> and the first </tag>, keeping the tags. If either is
// absent the text comes back unchanged, with no failure reported, so the tag must be spelled in
// the template's own case. The closing tag has to stand behind the opening one, since the length
// is their difference.
std::string set_section(std::string text, const std::string& tag, const std::string& content) {
  std::size_t open = text.find("<" + tag + ">");
  std::size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return text;
  // Moves from the '<' to the first character of the content: the tag's length plus its two
  // brackets, 8 + 2 = 10 for FORMDATA.
  open += tag.size() + 2;
  return text.replace(open, close - open, content);
}

// Also the page for a section that yields no declaration at all, such as an empty one or one with
// words only.
const std::string kMissingName =
    failure_page(500, "Bad command in template file", "Missing &lt;name&gt; tag.  Please check template file");
// Names no field, so one constant serves. It applies only when both words stand in the same
// declaration; on two separate fields they are accepted.
const std::string kSendToAndRespondTo =
    failure_page(500, "Bad command in template file",
                 "If there is a &lt;sendto&gt; tag, then there cannot be a &lt;respondto&gt; tag");

// For a quoted text that lacks its '=', its opening quote or its closing quote. A bold tag in
// REQUIREDERR ends here too, because the '>' of <b> closes the declaration before the closing
// quote is reached.
std::string syntax_error(const std::string& key) {
  return failure_page(500, "Syntax error", "There was a syntax error with " + key +
                                          " within &lt;formdata&gt;.  Please review your template file.");
}

// For a '<' inside a declaration whose message attribute is read, even outside the quotes, as in
// the row with <i. Without such an attribute the same '<' is accepted.
std::string html_tag(const std::string& key) {
  return failure_page(500, "Error in template file", "Error on " + key +
                                                    ".  HTML tags are not allowed.  Use &lt;errTemplate&gt; tag "
                                                    "below to customize your errors.");
}

// Accepted declarations end with the error page, since the field "stop" is never sent.
const std::string kAccepted = failure_page(400, "", "<ul><li>stop</ul>");

// One row: the FORMDATA content to put into the template, and the program's complete output for
// it.
struct PageCase {
  const char* name;
  std::string declarations;
  std::string expected;
};

TEST(DeclarationsPages, Table) {
  Site site;
  // The error template is cut down to a bare list, so the page for accepted declarations is
  // exactly the one in kAccepted.
  const std::string base = set_section(fixture("t_feedback.tpl"), "ERRTEMPLATE", "<ul>$err$</ul>");
  const std::string long_name(150, 'k');
  // Its quotes also follow any unclosed quote in the row before it. Those rows still expect a
  // fault, so a quote from the next declaration must not close the text.
  const std::string stop = "\n<NAME=\"stop\" REQUIRED REQUIREDERR=\"stop\">\n";
  // The rows with two faults fix the order of the checks within a declaration: name, required,
  // type, sendto with respondto, then compute. Others show that a message attribute is read only
  // when its keyword took effect: a broken TYPEERR without TYPE does no harm.
  const std::vector<PageCase> cases = {
      {"no NAME", "<NAME=\"a\">\n<TYPE=\"INT\" REQUIRED>" + stop, kMissingName},
      {"NAME with blanks around '='", "<NAME = \"a\">" + stop, kMissingName},
      {"NAME without its closing quote", "<NAME=\"a REQUIRED>" + stop, kMissingName},
      {"empty section", "", kMissingName},
      {"words only", "\nThis form has no fields yet.\n", kMissingName},
      {"'>' characters only", "<>>>", kMissingName},
      {"a '<' at the very end", "fields follow <", kMissingName},
      {"REQUIREDERR without its closing quote", "<NAME=\"n\" REQUIRED REQUIREDERR=\"Please>" + stop,
       syntax_error("n=")},
      {"a bold tag in REQUIREDERR", "<NAME=\"n\" REQUIRED REQUIREDERR=\"<b>Name</b> please\">" + stop,
       syntax_error("n=")},
      {"a bold tag with NAME behind it", "<REQUIREDERR=\"<b>Name</b>\" NAME=\"n\" REQUIRED>" + stop, kMissingName},
      {"a lone '<' in REQUIREDERR", "<NAME=\"n\" REQUIRED REQUIREDERR=\"a < b\">" + stop, html_tag("n=")},
      {"a '<' elsewhere in the declaration", "<NAME=\"n\" <i REQUIRED REQUIREDERR=\"ok\">" + stop, html_tag("n=")},
      {"REQUIREDERR without '='", "<NAME=\"n\" REQUIRED REQUIREDERR>" + stop, syntax_error("n=")},
      {"REQUIREDERR without a quote", "<NAME=\"n\" REQUIRED REQUIREDERR=Please>" + stop, syntax_error("n=")},
      {"TYPEERR without its closing quote", "<NAME=\"n\" TYPE=\"INT\" TYPEERR=\"Digits>" + stop, syntax_error("n=")},
      {"a '<' in TYPEERR", "<NAME=\"n\" TYPE=\"INT\" TYPEERR=\"1 < 2\">" + stop, html_tag("n=")},
      {"TYPEERR without a quote", "<NAME=\"n\" TYPE=\"INT\" TYPEERR=digits>" + stop, syntax_error("n=")},
      {"a bad TYPEERR without TYPE is never read", "<NAME=\"n\" TYPEERR=\"Digits>" + stop, kAccepted},
      {"a bad REQUIREDERR of a field that is not required", "<NAME=\"n\"\tREQUIREDERR=\"x>" + stop, kAccepted},
      {"COMPUTEERR without its closing quote", "<NAME=\"n\" COMPUTE=\"a+b\" COMPUTEERR=\"Wrong>" + stop,
       syntax_error("n=")},
      {"a '<' in COMPUTEERR", "<NAME=\"n\" COMPUTE=\"a+b\" COMPUTEERR=\"a < b\">" + stop, html_tag("n=")},
      {"COMPUTE without its closing quote", "<NAME=\"n\" COMPUTE=\"a+b>" + stop, syntax_error("n=")},
      {"COMPUTEERR without COMPUTE is never read", "<NAME=\"n\" COMPUTEERR=\"x>" + stop, kAccepted},
      {"a '<' without message attributes", "<NAME=\"n\" <i>" + stop, kAccepted},
      {"SENDTO and RESPONDTO", "<NAME=\"to\" SENDTO RESPONDTO>" + stop, kSendToAndRespondTo},
      {"RESPONDTO and SENDTO", "<NAME=\"to\" RESPONDTO SENDTO>" + stop, kSendToAndRespondTo},
      {"SENDTO on one field, RESPONDTO on another", "<NAME=\"to\" SENDTO>\n<NAME=\"r\" RESPONDTO>" + stop, kAccepted},
      // The first fault met ends the request.
      {"first faulty declaration wins",
       "<NAME=\"a\">\n<NAME=\"b\" REQUIRED REQUIREDERR=\"x>\n<TYPE=\"INT\">\n<NAME=\"c\" SENDTO RESPONDTO>",
       syntax_error("b=")},
      {"the name comes first", "<REQUIRED REQUIREDERR=\"x SENDTO RESPONDTO>", kMissingName},
      {"required before type", "<NAME=\"n\" REQUIRED REQUIREDERR=\"a<b\" TYPE=\"INT\" TYPEERR=\"x>", html_tag("n=")},
      {"type before sendto and respondto", "<NAME=\"n\" TYPE=\"INT\" TYPEERR=\"x SENDTO RESPONDTO>",
       syntax_error("n=")},
      {"respondto before compute", "<NAME=\"n\" SENDTO RESPONDTO COMPUTE=\"x>", kSendToAndRespondTo},
      {"long key in the syntax error", "<NAME=\"" + long_name + "\" REQUIRED REQUIREDERR=\"x>",
       syntax_error(long_name + "=")},
      {"long key in the HTML tag page", "<NAME=\"" + long_name + "\" REQUIRED REQUIREDERR=\"<\">",
       html_tag(long_name + "=")},
      {"a '%s' in the key is written as it is", "<NAME=\"%s%d\" REQUIRED REQUIREDERR=\"x>", syntax_error("%s%d=")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same template. set_section works on its own copy, so base stays the
    // same for the next row.
    site.write("t.tpl", set_section(base, "FORMDATA", c.declarations));
    // Sends values for n, a and to but leaves out stop, which the accepted rows depend on.
    ProcessResult r = site.post("t.tpl", "n=1&a=1&to=x");
    EXPECT_EQ(r.out, c.expected);
    // A faulty template still counts as a handled request: the fault shows in the page, not in the
    // exit status.
    EXPECT_EQ(r.exit_status, 0);
  }
}

}  // namespace
}  // namespace postlark_test
