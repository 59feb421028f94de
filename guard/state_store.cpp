// What both stores share: the subjects they hash, the wait of a limited submission, and
// the choice of the store that a template names.
#include "guard/state_store.h"

#include <algorithm>

#include "cgi/response_page.h"

namespace postlark::guard {

// The NULs keep the fields apart: "a" with "bc" and "ab" with "c" would otherwise give one
// subject. Changing this layout changes the hashes, so entries already counted would no longer be
// found.
std::string state_subject(std::string_view kind, std::string_view scope, std::string_view value) {
  std::string s(kind);
  s += '\0';
  s += scope;
  s += '\0';
  s += value;
  return s;
}

std::string hex_text(const unsigned char* bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

// With a count of 0 there need be no oldest entry, so the wait is the whole window. Otherwise, for
// a window of 3600, `oldest` 1000 and `now` 1600, it is 3000. The clamp needs a window of at least
// 1.
std::int64_t limit_retry_after(const Limit& limit, std::int64_t oldest, std::int64_t now) {
  if (limit.count == 0) return limit.window;
  return std::clamp<std::int64_t>(oldest + limit.window - now, 1, limit.window);
}

std::optional<bool> StateStore::use_challenge_once(std::string_view id, std::int64_t until, std::int64_t now,
                                                  std::string& error) {
  if (until - now > MAX_CHALLENGE_MEMORY) {
    error = "a challenge is remembered for a day at most";
    return std::nullopt;
  }
  // Answered without touching the store. The backends rely on it: Redis takes `until - now` as the
  // key's expiry, which must be positive.
  if (until <= now) return false;
  return remember_challenge(id, until, now, error);
}

// `why` goes only to the log; the page names just the section. The log is set first because the
// next call does not return.
void fail_state_store(const TemplateConfig& config, RequestContext& context, std::string_view why) {
  context.log.set("state_error", why);
  fail_with_fault(HttpStatus::server_error, "Mail error",
                  config.state_server ? "The state server named in the &lt;stateserver&gt; section cannot be used"
                                      : "The state file named in the &lt;statefile&gt; section cannot be used");
}

// A state server wins when both are configured. Nothing is opened or connected here, so an
// unusable store shows only at its first call.
std::unique_ptr<StateStore> open_state_store(const TemplateConfig& config) {
  if (config.state_server_address) return open_state_server(*config.state_server_address, config.state_password);
  if (config.state_file) return open_state_file(config.state_path);
  return nullptr;
}

}  // namespace postlark::guard
