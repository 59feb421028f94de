// Fuzzes the reading of rspamd's /checkv2 answer (JSON from another program) and the score's
// text. Checked beside the sanitizers: an answer read has a finite score, and the score's text
// is a short decimal with two places.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/spam_check.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "spam_answer_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<postlark::guard::SpamAnswer> answer = postlark::guard::read_spam_answer(body, error);
  if (!answer) {
    if (error.empty()) fault("no answer and no reason");
    return 0;
  }
  if (!std::isfinite(answer->score)) fault("a score that is not finite");
  const std::string shown = postlark::guard::score_text(answer->score);
  const std::size_t dot = shown.find('.');
  if (shown.size() > 11 || dot == std::string::npos || dot + 3 != shown.size()) fault("a score text of another shape");
  for (char c : shown)
    if (!(c >= '0' && c <= '9') && c != '.' && c != '-') fault("a score text with another character");
  return 0;
}
