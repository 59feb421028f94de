// The SPAMCHECK section, rspamd's answer and the score as shown: tables of texts as
// administrators write them and answers as rspamd (or something else) gives them.
#include <gtest/gtest.h>

#include <string>

#include "guard/spam_check.h"

namespace postlark::guard {
namespace {

// A section yields an address only when it parses whole: a canonical host, a port from 1 to 65535
// written in digits, then at most the word required in any case. The word is judged apart from the
// address, so "localhost required" gives no host yet required stays true. A misspelt or extra
// word, by contrast, voids the address and the flag together.
TEST(SpamCheck, ReadsTheSection) {
  struct Case {
    const char* text;
    const char* host;  // "" for no usable address
    int port;
    bool required;
  };
  const Case cases[] = {
      {"127.0.0.1:11333", "127.0.0.1", 11333, false},
      {"  127.0.0.1:11333\n", "127.0.0.1", 11333, false},
      {"127.0.0.1:11333 required", "127.0.0.1", 11333, true},
      {"rspamd.example.net:11333\tREQUIRED", "rspamd.example.net", 11333, true},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1:0", "", 0, false},
      {"127.0.0.1:65536", "", 0, false},
      {"127.0.0.1:+80", "", 0, false},
      {"127.1:11333", "", 0, false},
      {"localhost required", "", 0, true},
      {"127.0.0.1:11333 requird", "", 0, false},
      {"127.0.0.1:11333 required now", "", 0, false},
      {"", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SpamCheck check = parse_spam_check(c.text);
    EXPECT_EQ(check.host, c.host);
    EXPECT_EQ(check.port, c.port);
    EXPECT_EQ(check.required, c.required);
  }
}

// "no action" and "soft reject" both become SpamAction::other, while an answer without a string
// action and a numeric score is refused. The 10000 brackets of "deep" stay below the size bound
// and reach the parser, so that row tests nesting and not length. "deep_member" shows that a deep
// member nobody reads does not spoil a good answer.
TEST(SpamCheck, ReadsRspamdsAnswer) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    SpamAction action;
    double score;
    const char* error;
  };
  const Case cases[] = {
      {"no_action", R"({"is_skipped":false,"score":3.4,"required_score":15.0,"action":"no action","symbols":{}})", true,
       SpamAction::other, 3.4, ""},
      {"reject", R"({"score":15,"action":"reject","messages":{"smtp_message":"Gtube pattern"}})", true,
       SpamAction::reject, 15, ""},
      {"add_header", R"({"action":"add header","score":-0.5})", true, SpamAction::add_header, -0.5, ""},
      {"rewrite_subject", R"({"action":"rewrite subject","score":7})", true, SpamAction::rewrite_subject, 7, ""},
      {"greylist", R"({"action":"soft reject","score":5})", true, SpamAction::other, 5, ""},
      {"not_json", "<html>busy</html>", false, SpamAction::other, 0, "answer is not a JSON object"},
      {"array", R"([{"action":"reject","score":15}])", false, SpamAction::other, 0, "answer is not a JSON object"},
      {"cut_short", R"({"action":"reject","score":1)", false, SpamAction::other, 0, "answer is not a JSON object"},
      {"bad_utf8", "{\"action\":\"re\xff\",\"score\":1}", false, SpamAction::other, 0, "answer is not a JSON object"},
      {"score_text", R"({"action":"reject","score":"15"})", false, SpamAction::other, 0,
       "answer without action and score"},
      {"no_action_member", R"({"score":15})", false, SpamAction::other, 0, "answer without action and score"},
      // nlohmann-json refuses a number beyond a double's range as a parse error.
      {"huge_score", R"({"action":"reject","score":1e999})", false, SpamAction::other, 0,
       "answer is not a JSON object"},
      {"too_large", "{\"action\":\"reject\",\"score\":1,\"x\":\"" + std::string(70000, 'a') + "\"}", false,
       SpamAction::other, 0, "answer too large"},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), false, SpamAction::other, 0,
       "answer is not a JSON object"},
      {"deep_member", "{\"action\":\"reject\",\"score\":2,\"d\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
       true, SpamAction::reject, 2, ""},
  };
  // The action and score of a refused row are fillers; there just the reason is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<SpamAnswer> answer = read_spam_answer(c.body, error);
    // ASSERT leaves the test here on a mismatch, which keeps the dereferences of answer below from
    // reading an empty optional.
    ASSERT_EQ(answer.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(answer->action, c.action);
      EXPECT_DOUBLE_EQ(answer->score, c.score);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(SpamCheck, ShowsTheScoreWithTwoDecimals) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.00"},     {3.4, "3.40"},      {15, "15.00"},       {-0.1, "-0.10"},          {2.345678, "2.35"},
      {-0.001, "0.00"}, {0.005, "0.01"},   {1e9, "1000000.00"}, {-1e9, "-1000000.00"},
  };
  for (const auto& [score, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(score_text(score), shown);
  }
}

}  // namespace
}  // namespace postlark::guard
