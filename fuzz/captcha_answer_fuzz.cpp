// Fuzzes the reading of a CAPTCHA service's siteverify answer (JSON from another program) and
// the error codes' text in the log line. Checked beside the sanitizers: a reason for every
// refusal, and logged codes of the shape the log line promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/captcha.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "captcha_answer_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<postlark::guard::CaptchaAnswer> answer = postlark::guard::read_captcha_answer(body, error);
  if (!answer) {
    if (error.empty()) fault("no answer and no reason");
    return 0;
  }
  const std::string logged = postlark::guard::logged_codes(answer->error_codes);
  using postlark::guard::MAX_CODE_LENGTH;
  using postlark::guard::MAX_LOGGED_CODES;
  if (logged.size() > MAX_LOGGED_CODES * (MAX_CODE_LENGTH + 1)) fault("logged codes longer than their bound");
  for (char c : logged)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == ',' || c == '?'))
      fault("a logged code with another character");
  return 0;
}
