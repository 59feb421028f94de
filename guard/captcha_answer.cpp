// The answer of a CAPTCHA service's siteverify API, which another program writes: "success",
// "error-codes" and reCAPTCHA v3's "score" of its JSON object, nothing else of it read.
#include "guard/captcha.h"
#include "net/json_reader.h"

namespace postlark::guard {

std::optional<CaptchaAnswer> read_captcha_answer(std::string_view body, std::string& error) {
  std::optional<net::JsonObject> object = net::read_json_answer(body, MAX_CAPTCHA_ANSWER, error);
  if (!object) return std::nullopt;
  CaptchaAnswer answer;
  std::optional<bool> success = object->bool_member("success");
  if (!success) {
    error = "answer without success";
    return std::nullopt;
  }
  answer.success = *success;
  // A member that is there with another type is no answer of this API: never guess at it.
  if (object->has_member("error-codes")) {
    std::optional<std::vector<std::string>> codes = object->string_list_member("error-codes");
    if (!codes) {
      error = "answer with error-codes that are not strings";
      return std::nullopt;
    }
    answer.error_codes = std::move(*codes);
  }
  if (object->has_member("score")) {
    answer.score = object->number_member("score");
    if (!answer.score) {
      error = "answer with a score that is not a number";
      return std::nullopt;
    }
  }
  return answer;
}

std::string logged_codes(const std::vector<std::string>& codes) {
  std::string text;
  for (std::size_t i = 0; i < codes.size() && i < MAX_LOGGED_CODES; ++i) {
    if (i > 0) text += ',';
    for (char c : std::string_view(codes[i]).substr(0, MAX_CODE_LENGTH)) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      text += plain ? c : '?';
    }
  }
  return text;
}

}  // namespace postlark::guard
