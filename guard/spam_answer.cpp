// rspamd's answer to /checkv2, which another program writes: the action and the score of its
// JSON object, nothing else of it read.
#include <cmath>

#include "cgi/text.h"
#include "guard/spam_check.h"
#include "net/json_reader.h"

namespace postlark::guard {

namespace {

SpamAction action_named(std::string_view action) {
  // rspamd writes its actions with a blank; its configuration spells them with '_'.
  if (equals_nocase(action, "reject")) return SpamAction::reject;
  if (equals_nocase(action, "add header") || equals_nocase(action, "add_header")) return SpamAction::add_header;
  if (equals_nocase(action, "rewrite subject") || equals_nocase(action, "rewrite_subject"))
    return SpamAction::rewrite_subject;
  return SpamAction::other;
}

}  // namespace

std::optional<SpamAnswer> read_spam_answer(std::string_view body, std::string& error) {
  std::optional<net::JsonObject> object = net::read_json_answer(body, MAX_SPAM_ANSWER, error);
  if (!object) return std::nullopt;
  std::optional<std::string> action = object->string_member("action");
  std::optional<double> score = object->number_member("score");
  if (!action || !score) {
    error = "answer without action and score";
    return std::nullopt;
  }
  return SpamAnswer{action_named(*action), *score};
}

std::string score_text(double score) {
  constexpr double MOST = 1e6;
  const double shown = std::fmax(-MOST, std::fmin(MOST, score));
  const long long hundredths = std::llround(std::fabs(shown) * 100);
  const long long fraction = hundredths % 100;
  // -0.001 rounds to 0.00, which has no sign.
  return std::string(shown < 0 && hundredths > 0 ? "-" : "") + std::to_string(hundredths / 100) + "." +
         static_cast<char>('0' + fraction / 10) + static_cast<char>('0' + fraction % 10);
}

}  // namespace postlark::guard
