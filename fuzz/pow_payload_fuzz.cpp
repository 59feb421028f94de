// Fuzzes the reading of the altcha widget's payload (base64 of JSON, posted by anyone) and its
// judgement against a fixed key. Checked beside the sanitizers: a payload read has the shapes the
// reader promises, and base64 read back encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/pow.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "pow_payload_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace postlark::guard;
  const std::string_view field(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<PowPayload> payload = read_pow_payload(field, 50000, error);
  if (!payload) {
    if (error.empty()) fault("no payload and no reason");
  } else {
    if (!is_small_hex(payload->challenge, 64) || !is_small_hex(payload->signature, 64))
      fault("a digest of another shape");
    if (payload->number > 50000) fault("a number over the maximum");
    if (payload->salt.size() > MAX_POW_SALT || payload->expires < 0) fault("a salt of another shape");
  }
  if (std::optional<std::string> bytes = base64_decode(field); bytes && base64_encode(*bytes) != field)
    fault("base64 that does not encode back to itself");
  const ChallengeKey key{};
  PowPayload judged;
  std::string why;
  judge_pow(field, key, 50000, 1800000000, judged, why);
  return 0;
}
