// The store of what the defences count across requests: the submission limit, the reply
// throttle and the used proof-of-work challenges, with the keys they need. One interface,
// two backends: the state file (STATEFILE, state_store_file.cpp) for one web server, Redis
// (STATESERVER, state_store_redis.cpp) for several that share one count. Neither keeps an
// address: only keyed hashes of what was counted, under a key the store makes at random.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/template_config.h"

namespace postlark::guard {

/// The key of the challenges' HMAC (SHA-256): 32 random bytes, made once per store.
using ChallengeKey = std::array<unsigned char, 32>;

/// The longest a challenge may be remembered as used: a challenge's own lifetime is shorter.
constexpr std::int64_t MAX_CHALLENGE_MEMORY = 86400;

/// A state server gets this long to take the connection, and each command this long for
/// its answer.
constexpr long STATE_SERVER_TIMEOUT_MS = 1000;

/// What a store hashes for one thing it counts: `kind`, `scope` (the template) and `value`
/// (a remote address's subject, a mailbox, a challenge id), NUL between them.
std::string state_subject(std::string_view kind, std::string_view scope, std::string_view value);

/// `count` bytes at `bytes` as small hexadecimal digits, two a byte.
std::string hex_text(const unsigned char* bytes, std::size_t count);

/// What one submission asks the store to count.
struct Counting {
  std::optional<Limit> limit;               ///< LIMIT, or nothing
  std::string limit_subject;                ///< with `limit`: what the limit counts
  std::vector<std::string> reply_subjects;  ///< one per reply address
  std::int64_t now = 0;                     ///< seconds since 1970-01-01 UTC
};

/// One entry that a submission counted, for taking it back.
struct CountedEntry {
  enum class Kind { limit, reply };
  Kind kind = Kind::limit;
  std::uint64_t hash = 0;  ///< the keyed hash of the subject
  std::int64_t time = 0;   ///< when it was counted
};

/// What the store says of one submission.
struct Admission {
  std::string error;                ///< not empty: the store cannot be used, and why (never a secret)
  std::string restarted;            ///< not empty: the store was started afresh, and why
  bool limited = false;             ///< over the limit: nothing may be sent
  std::int64_t retry_after = 0;     ///< with `limited`: seconds until a submission may come again
  std::vector<bool> reply_allowed;  ///< for each reply subject: no reply went to it within REPLY_WINDOW
  std::vector<CountedEntry> added;  ///< what this submission counted, for `withdraw`
  std::string token;                ///< what else the store needs to take exactly these entries back
};

/// An automatic reply goes to one mailbox at most once in this many seconds.
constexpr std::int64_t REPLY_WINDOW = 86400;

/// The wait of a submission over `limit` whose oldest entry in the window was counted at
/// `oldest`: never shorter than a second nor longer than the window (another process may
/// have read the clock a moment before this one and counted first).
std::int64_t limit_retry_after(const Limit& limit, std::int64_t oldest, std::int64_t now);

class StateStore {
 public:
  virtual ~StateStore() = default;

  /// Checks the limit (more than `limit->count` entries of `limit_subject` in the window:
  /// `limited`, and nothing is counted) and the throttle of each reply subject, and counts
  /// what is accepted, all in one step that no other request can come between.
  virtual Admission admit(const Counting& counting) = 0;

  /// Takes back what `admit` counted; false when the store cannot be used.
  virtual bool withdraw(const Admission& admission) = 0;

  /// The key of the challenges' HMAC, made at random by the first caller and the same for
  /// every later one (of every web server sharing the store). Nothing, with the reason in
  /// `error`, when the store cannot be used.
  virtual std::optional<ChallengeKey> challenge_key(std::string& error) = 0;

  /// Marks the challenge `id` used until `until`: true the first time, false for every later
  /// call before `until`, whatever process or web server makes it; false, with nothing kept,
  /// when `until` is not after `now`. Nothing, with the reason in `error`, when the store
  /// cannot be used or `until` lies more than MAX_CHALLENGE_MEMORY after `now`.
  std::optional<bool> use_challenge_once(std::string_view id, std::int64_t until, std::int64_t now, std::string& error);

 protected:
  /// `use_challenge_once` for an `until` within (now, now + MAX_CHALLENGE_MEMORY].
  virtual std::optional<bool> remember_challenge(std::string_view id, std::int64_t until, std::int64_t now,
                                                 std::string& error) = 0;
};

/// The state file at `path` (STATEFILE): opened, locked and closed again by each call.
std::unique_ptr<StateStore> open_state_file(std::string path);

/// The Redis server `server` (STATESERVER), with the password of STATEAUTH when given:
/// connected at the first call, and kept until the store is destroyed.
std::unique_ptr<StateStore> open_state_server(StateServer server, std::optional<std::string> password,
                                              long timeout_ms = STATE_SERVER_TIMEOUT_MS);

/// The store that `config` names (a state server, else a state file); null when it names none.
std::unique_ptr<StateStore> open_state_store(const TemplateConfig& config);

/// Ends a request whose store (the one `config` names) cannot be used with "Mail error"
/// (500), `why` in the log line's state_error. Never returns.
[[noreturn]] void fail_state_store(const TemplateConfig& config, RequestContext& context, std::string_view why);

/// For --check: connects to `server`, authenticates, selects its database and sends PING,
/// changing nothing there. True when PONG comes back; `report` says what was seen.
bool probe_state_server(const StateServer& server, const std::optional<std::string>& password, long timeout_ms,
                        std::string& report);

}  // namespace postlark::guard
