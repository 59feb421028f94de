// $name$ references, in process: the reference table on a known field list, form and
// environment, the date and time, the length limit (through a death test that keeps the
// page the child wrote), long names, '$' in values and the escaping for pages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "platform/platform.h"
#include "cgi/text.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

extern char** environ;

namespace postlark_test {
namespace {

using postlark::TextUse;

const std::string kOver15k = failure_page(
    500, "Mail send error",
    "Your message body is over 15k (15360 bytes).  Please trim down in &lt;msgbody&gt; and/or &lt;rmsgbody&gt; in "
    "your template file");

// Removes every variable whose name equals `name` without regard to case.
void unset_nocase(const std::string& name) {
  for (bool found = true; found;) {
    found = false;
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      std::string entry_name = entry.substr(0, entry.find('='));
      if (postlark::equals_nocase(entry_name, name)) {
        unsetenv(entry_name.c_str());
        found = true;
        break;
      }
    }
  }
}

// Sets the environment for one test and puts the old one back afterwards.
class EnvironmentScope {
 public:
  EnvironmentScope(const std::vector<std::string>& absent, const Env& present) {
    for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
    for (const auto& name : absent) unset_nocase(name);
    for (const auto& [name, value] : present) {
      unset_nocase(name);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvironmentScope() {
    clearenv();
    for (const auto& entry : saved_) {
      std::size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

// A request on a form `raw` with the declarations `formdata`, validated as a request is.
std::unique_ptr<postlark::MailRequest> request_with(const std::string& formdata, const std::string& raw) {
  postlark::FormInput form;
  form.set_raw_body(raw);
  auto request = std::make_unique<postlark::MailRequest>(std::move(form));
  std::string section = formdata;
  request->parse_form_fields(section);
  request->check_fields();
  request->finish_validation();
  return request;
}

// Runs `action`, which must end the request, and gives the answer it throws as the request
// writes it.
std::string page_of(const std::function<void()>& action) {
  postlark::platform::take_stdout();
  try {
    action();
  } catch (const postlark::RequestEnded& ended) {
    postlark::write_answer(postlark::RequestContext{}, ended);
    return postlark::platform::take_stdout();
  }
  ADD_FAILURE() << "the action did not end the request";
  return {};
}

// --- The reference table -------------------------------------------------------------------

const char* const kFields = "<NAME=\"name\"><NAME=\"city\"><NAME=\"phone\"><NAME=\"note\"><NAME=\"mode\">";
const char* const kForm = "name=Ann&city=Oslo&note=&mode=fast";

struct SubstitutionCase {
  std::string text;
  std::string result;
};

TEST(Substitution, ReferenceTable) {
  EnvironmentScope env({"NAME", "CITY", "PHONE", "NOTE", "SYSTEMDATE", "SYSTEMTIME"},
                       {{"REQUEST_METHOD", "POST"}, {"MODE", "slow"}});
  auto request = request_with(kFields, kForm);
  std::vector<SubstitutionCase> cases;
  for (const auto& [text, result] : reference_table()) cases.push_back({text, result});
  // Further rows of the same kind.
  cases.insert(cases.end(), {
      {"$$$", " "},
      {"no references at all\nover two lines", "no references at all\nover two lines"},
      {"$unknown$", " "},
      {"[$city$][$CITY$][$City$]", "[Oslo][Oslo][Oslo]"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(request->substitute_variables(c.text), c.result);
    EXPECT_EQ(request->substitute_variables(c.text, TextUse::page), c.result);
  }
}

TEST(Substitution, OrderOfTheLookup) {
  EnvironmentScope env({"NAME", "CITY", "SYSTEMTIME", "SYSTEMDATE"}, {});
  struct Case {
    const char* name;
    std::string fields;
    std::string form;
    Env environment;
    std::string text;
    std::string result;
  } cases[] = {
      {"only field absent: nothing else is tried", "<NAME=\"name\">", "x=1", {{"NAME", "Env"}}, "[$name$]", "[]"},
      {"first field absent: the environment at the next node", "<NAME=\"name\"><NAME=\"city\">", "city=Oslo",
       {{"NAME", "Env"}}, "[$name$]", "[Env]"},
      {"first field wins over the environment", "<NAME=\"name\"><NAME=\"city\">", "name=Ann", {{"NAME", "Env"}},
       "[$name$]", "[Ann]"},
      {"the environment wins over a later field", "<NAME=\"city\"><NAME=\"name\">", "name=Ann", {{"NAME", "Env"}},
       "[$name$]", "[Env]"},
      {"environment names in any case", "<NAME=\"city\"><NAME=\"x\">", "", {{"Http_Agent", "bot"}},
       "[$HTTP_AGENT$][$http_agent$]", "[bot][bot]"},
      {"a first field named systemtime", "<NAME=\"systemtime\"><NAME=\"city\">", "systemtime=noon", {},
       "[$systemtime$]", "[noon]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentScope scope({}, c.environment);
    auto request = request_with(c.fields, c.form);
    EXPECT_EQ(request->substitute_variables(c.text), c.result);
  }
}

// --- Date and time ---------------------------------------------------------------------------

// `text` with every digit written as '9': the shape of a date or time.
std::string shape(std::string text) {
  for (char& c : text)
    if (c >= '0' && c <= '9') c = '9';
  return text;
}

TEST(Substitution, DateAndTimeFollowTheLocalClock) {
  EnvironmentScope env({"SYSTEMDATE", "SYSTEMTIME"}, {});
  auto request = request_with("<NAME=\"city\"><NAME=\"x\">", "city=Oslo");
  const std::time_t before = std::time(nullptr);
  const std::string result = request->substitute_variables("Sent $systemdate$ at $systemtime$, again $systemtime$");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(shape(result), "Sent 99/99/99 at 99:99:99, again 99:99:99") << result;
  // One text shows one moment: the clock is read once per call.
  EXPECT_EQ(result.substr(17, 8), result.substr(33, 8));
  auto number = [&](std::size_t at) { return std::stoi(result.substr(at, 2)); };
  std::tm shown{};
  shown.tm_mon = number(5) - 1;
  shown.tm_mday = number(8);
  shown.tm_year = 100 + number(11);
  shown.tm_hour = number(17);
  shown.tm_min = number(20);
  shown.tm_sec = number(23);
  shown.tm_isdst = -1;
  const std::time_t when = std::mktime(&shown);
  EXPECT_GE(when, before - 60);
  EXPECT_LE(when, after + 60);
}

TEST(Substitution, SpecialNamesAreCaseSensitiveAndNeverEscaped) {
  EnvironmentScope env({"SYSTEMDATE", "SYSTEMTIME"}, {});
  auto request = request_with("<NAME=\"city\"><NAME=\"x\">", "city=Oslo");
  EXPECT_EQ(request->substitute_variables("[$SystemTime$][$SYSTEMDATE$]"), "[][]");
  EXPECT_EQ(shape(request->substitute_variables("[$systemdate$][$systemtime$]", TextUse::page)),
            "[99/99/99][99:99:99]");
}

// --- Outside values in pages -----------------------------------------------------------------

TEST(Substitution, OutsideValuesEscapedOnlyInPages) {
  EnvironmentScope env({"NAME"}, {{"HTTP_REFERER", "http://x/?a=1&b=<2>"}});
  auto request = request_with("<NAME=\"name\"><NAME=\"x\">", "name=%3Cb%3E%22Ann%22+%27n%27+Co%3C%2Fb%3E");
  struct Case {
    std::string text;
    std::string page, mail;
  } cases[] = {
      {"<p>$name$</p>", "<p>&lt;b&gt;&quot;Ann&quot; &#39;n&#39; Co&lt;/b&gt;</p>", "<p><b>\"Ann\" 'n' Co</b></p>"},
      {"From $http_referer$", "From http://x/?a=1&amp;b=&lt;2&gt;", "From http://x/?a=1&b=<2>"},
      {"<b>&amp; \"text\"</b>", "<b>&amp; \"text\"</b>", "<b>&amp; \"text\"</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(request->substitute_variables(c.text, TextUse::page), c.page);
    EXPECT_EQ(request->substitute_variables(c.text, TextUse::mail), c.mail);
  }
}

TEST(Substitution, DollarInAValue) {
  EnvironmentScope env({"PRICE", "OFF"}, {{"PRICE_NOTE", "costs $5$"}});
  auto request = request_with("<NAME=\"price\"><NAME=\"x\">", "price=5%24+off%24");
  const std::string once = request->substitute_variables("Price: $price$ ($price_note$)");
  EXPECT_EQ(once, "Price: 5$ off$ (costs $5$)");
  // A second pass reads the '$' the value brought in like any template text.
  EXPECT_EQ(request->substitute_variables(once), "Price: 5 (costs )");
}

TEST(Substitution, NamesOfMoreThan98Characters) {
  const std::string name98(98, 'n'), name99(99, 'n');
  EnvironmentScope env({}, {{std::string(99, 'E'), "from the environment"}, {std::string(98, 'E'), "env98"}});
  auto request = request_with("<NAME=\"" + name98 + "\"><NAME=\"" + name99 + "\">",
                              name98 + "=short&" + name99 + "=long");
  struct Case {
    const char* name;
    std::string text;
    std::string result;
  } cases[] = {
      {"98 characters, a field", "x$" + name98 + "$y", "xshorty"},
      {"99 characters, a field", "x$" + name99 + "$y", "xy"},
      {"98 characters, the environment", "x$" + std::string(98, 'e') + "$y", "xenv98y"},
      {"99 characters, the environment", "x$" + std::string(99, 'e') + "$y", "xy"},
      {"a long unpaired stretch", "Save 10$ on " + std::string(200, 'w') + " today", "Save 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request->substitute_variables(c.text), c.result);
  }
}

// --- The length limit --------------------------------------------------------------------------

TEST(Substitution, LongestTextsThatFit) {
  EnvironmentScope env({"NOTE", "CITY"}, {});
  auto request = request_with(kFields, kForm);
  const std::string longest(15359, 'x');
  EXPECT_EQ(request->substitute_variables(longest), longest);
  EXPECT_EQ(request->substitute_variables(longest, TextUse::page), longest);
  // An empty value adds nothing and never ends the request.
  EXPECT_EQ(request->substitute_variables(longest + "$note$"), longest);
  EXPECT_EQ(request->substitute_variables(std::string(15355, 'x') + "$city$"), std::string(15355, 'x') + "Oslo");
}

TEST(Substitution, TextsOverTheLimitEndTheRequest) {
  EnvironmentScope env({"NOTE", "CITY", "BIG"}, {});
  const std::string big(15000, 'b');
  const std::string lt(3840, '<');
  struct Case {
    const char* name;
    std::string form;
    std::string text;
    TextUse use;
  } cases[] = {
      {"15360 literal characters", "city=Oslo", std::string(15360, 'x'), TextUse::mail},
      {"15360 in a page", "city=Oslo", std::string(15360, 'x'), TextUse::page},
      {"a value that reaches 15360", "city=Oslo", std::string(15356, 'x') + "$city$", TextUse::mail},
      {"400 characters and a field of 15000", "note=" + big, std::string(400, 'x') + " $note$ end", TextUse::mail},
      {"a value escaped to 15360 in a page", "note=" + lt, "$note$", TextUse::page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_with("<NAME=\"note\"><NAME=\"city\">", c.form);
    EXPECT_EQ(page_of([&] { request->substitute_variables(c.text, c.use); }), kOver15k);
  }
  // The same escaped value fits into a mail text, where it is not escaped.
  auto request = request_with("<NAME=\"note\"><NAME=\"city\">", "note=" + lt);
  EXPECT_EQ(request->substitute_variables(" $note$", TextUse::mail), " " + lt);
}

}  // namespace
}  // namespace postlark_test
