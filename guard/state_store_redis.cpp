// The state server behind the store interface: Redis keeps the same keyed hashes as the
// state file, each under a key that expires with its window, and every check with its count
// runs as one Lua script, which Redis runs alone: requests on several web servers count
// exactly. The hash key and the challenges' key are Redis's too, made by the first request.
// Redis's replies are a peer's: every one is checked for its type and size before use.
#include <algorithm>

#include "guard/redis_client.h"
#include "guard/state_store.h"
#include "guard/state_file.h"
#include "guard/state_server.h"
#include "platform/platform.h"

namespace postlark::guard {

namespace {

constexpr std::string_view HASH_KEY_NAME = "postlark:hash-key";
constexpr std::string_view CHALLENGE_KEY_NAME = "postlark:challenge-key";
// The most of a server's error reply that goes into the log line.
constexpr std::size_t MAX_LOGGED_ANSWER = 120;

// The limit: the entries of the window in a sorted set (member: the submission's token,
// score: its time), the older ones dropped first; a submission under the limit adds itself.
// The throttle: a key per mailbox holding "time:token" of its reply, replaced only when that
// time has left the window, and expiring with it.
// Returns {1, oldest} when limited, else {0, 0, one 1 or 0 per reply key}.
constexpr std::string_view ADMIT_SCRIPT = R"lua(
local now = tonumber(ARGV[2])
local first = 1
if ARGV[1] == '1' then
  local window = tonumber(ARGV[3])
  redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
  if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[4]) then
    local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
    return {1, tonumber(oldest[2] or now)}
  end
  redis.call('ZADD', KEYS[1], now, ARGV[5])
  redis.call('EXPIRE', KEYS[1], window)
  first = 2
end
local result = {0, 0}
local reply_window = tonumber(ARGV[6])
for i = first, #KEYS do
  local held = redis.call('GET', KEYS[i])
  local at = nil
  if held then at = tonumber(string.match(held, '^(-?%d+):')) end
  if at == nil or at <= now - reply_window then
    redis.call('SET', KEYS[i], ARGV[2] .. ':' .. ARGV[5], 'EX', reply_window)
    result[#result + 1] = 1
  else
    result[#result + 1] = 0
  end
end
return result
)lua";

// Takes back exactly what one admission counted: its member of the limit's set, and each
// throttle key that still holds its time and token (a later submission's is left alone).
constexpr std::string_view WITHDRAW_SCRIPT = R"lua(
local first = 1
if ARGV[1] == '1' then
  redis.call('ZREM', KEYS[1], ARGV[2])
  first = 2
end
for i = first, #KEYS do
  if redis.call('GET', KEYS[i]) == ARGV[3] .. ':' .. ARGV[2] then redis.call('DEL', KEYS[i]) end
end
return 1
)lua";

std::string hash_text(std::uint64_t hash) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(hash >> (56 - 8 * i));
  return hex_text(bytes, 8);
}

std::string entry_key(CountedEntry::Kind kind, std::uint64_t hash) {
  return std::string(kind == CountedEntry::Kind::limit ? "postlark:limit:" : "postlark:reply:") + hash_text(hash);
}

// A server's reply as the log line may show it: printable ASCII, cut short.
std::string shown(const RedisReply& reply) {
  switch (reply.type) {
    case RedisReply::Type::integer: return "the integer " + std::to_string(reply.integer);
    case RedisReply::Type::nil: return "nil";
    case RedisReply::Type::array: return "an array of " + std::to_string(reply.elements.size());
    case RedisReply::Type::string: return "a string of " + std::to_string(reply.text.size()) + " bytes";
    case RedisReply::Type::status:
    case RedisReply::Type::error: break;
  }
  std::string text;
  for (char c : reply.text.substr(0, MAX_LOGGED_ANSWER)) text += (c >= 32 && c < 127) ? c : '?';
  if (reply.text.size() > MAX_LOGGED_ANSWER) text += "...";
  return (reply.type == RedisReply::Type::error ? "the error \"" : "\"") + text + "\"";
}

bool is_ok(const RedisReply& reply) { return reply.type == RedisReply::Type::status && reply.text == "OK"; }

class RedisStore : public StateStore {
 public:
  RedisStore(StateServer server, std::optional<std::string> password, long timeout_ms)
      : server_(std::move(server)), password_(std::move(password)), timeout_ms_(timeout_ms) {}

  Admission admit(const Counting& counting) override {
    Admission result;
    if (!ready(result.error)) return result;
    unsigned char token[16];
    if (!platform::random_bytes(token, sizeof token)) {
      result.error = "the system gives no random numbers";
      return result;
    }
    result.token = hex_text(token, sizeof token);
    std::vector<CountedEntry> entries;
    if (counting.limit) entries.push_back({CountedEntry::Kind::limit, hash(counting.limit_subject), counting.now});
    for (const std::string& subject : counting.reply_subjects)
      entries.push_back({CountedEntry::Kind::reply, hash(subject), counting.now});
    std::vector<std::string> command = {"EVAL", std::string(ADMIT_SCRIPT), std::to_string(entries.size())};
    for (const CountedEntry& e : entries) command.push_back(entry_key(e.kind, e.hash));
    const Limit limit = counting.limit.value_or(Limit{});
    for (std::string arg : {std::string(counting.limit ? "1" : "0"), std::to_string(counting.now),
                            std::to_string(limit.window), std::to_string(limit.count), result.token,
                            std::to_string(REPLY_WINDOW)})
      command.push_back(std::move(arg));
    std::optional<RedisReply> reply = run_one(command, result.error);
    if (!reply) return result;
    // {1, oldest} or {0, 0, a flag per reply key}: anything else is no answer of this script.
    const std::vector<RedisReply>& e = reply->elements;
    bool expected = reply->type == RedisReply::Type::array && e.size() >= 2;
    for (const RedisReply& element : e) expected = expected && element.type == RedisReply::Type::integer;
    if (expected && e[0].integer == 1 && counting.limit) {
      result.limited = true;
      result.retry_after = limit_retry_after(*counting.limit, e[1].integer, counting.now);
      return result;
    }
    if (!expected || e[0].integer != 0 || e.size() != 2 + counting.reply_subjects.size()) {
      result.error = unexpected("the count", *reply);
      return result;
    }
    if (counting.limit) result.added.push_back(entries[0]);
    for (std::size_t i = 0; i < counting.reply_subjects.size(); ++i) {
      const bool allowed = e[2 + i].integer == 1;
      result.reply_allowed.push_back(allowed);
      if (allowed) result.added.push_back(entries[(counting.limit ? 1 : 0) + i]);
    }
    return result;
  }

  bool withdraw(const Admission& admission) override {
    std::string error;
    if (admission.added.empty()) return true;
    if (!ready(error)) return false;
    const bool limit = admission.added[0].kind == CountedEntry::Kind::limit;
    std::vector<std::string> command = {"EVAL", std::string(WITHDRAW_SCRIPT), std::to_string(admission.added.size())};
    for (const CountedEntry& e : admission.added) command.push_back(entry_key(e.kind, e.hash));
    command.push_back(limit ? "1" : "0");
    command.push_back(admission.token);
    command.push_back(std::to_string(admission.added[0].time));
    std::optional<RedisReply> reply = run_one(command, error);
    return reply && reply->type == RedisReply::Type::integer && reply->integer == 1;
  }

  std::optional<ChallengeKey> challenge_key(std::string& error) override {
    if (!ready(error)) return std::nullopt;
    std::optional<RedisReply> reply = run_one({"GET", std::string(CHALLENGE_KEY_NAME)}, error);
    if (!reply) return std::nullopt;
    std::optional<std::string> bytes = shared_key(CHALLENGE_KEY_NAME, ChallengeKey().size(), *reply, error);
    if (!bytes) return std::nullopt;
    ChallengeKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }

  std::optional<bool> remember_challenge(std::string_view id, std::int64_t until, std::int64_t now,
                                         std::string& error) override {
    if (!ready(error)) return std::nullopt;
    const std::string key = "postlark:challenge:" + hash_text(hash(state_subject("challenge", "", id)));
    std::optional<RedisReply> reply = run_one({"SET", key, "1", "NX", "EX", std::to_string(until - now)}, error);
    if (!reply) return std::nullopt;
    if (is_ok(*reply)) return true;
    if (reply->type == RedisReply::Type::nil) return false;
    error = unexpected("the challenge", *reply);
    return std::nullopt;
  }

  // Connects, authenticates and selects the database, with `last` sent behind them in the
  // same write; its reply, or nothing with `error`.
  std::optional<RedisReply> open(std::vector<std::string> last, std::string& error) {
    std::string why;
    if (!connection_.connect(server_.host, server_.port, timeout_ms_, why)) {
      error = where() + ": " + why;
      return std::nullopt;
    }
    std::vector<std::vector<std::string>> batch;
    if (password_) batch.push_back({"AUTH", *password_});
    if (server_.database != 0) batch.push_back({"SELECT", std::to_string(server_.database)});
    batch.push_back(std::move(last));
    std::optional<std::vector<RedisReply>> replies = run(batch, error);
    if (!replies) return std::nullopt;
    std::size_t i = 0;
    // The password is never part of a reason: only what the server said of it.
    if (password_ && !is_ok((*replies)[i++])) {
      error = "the server refuses the password of STATEAUTH: " + shown((*replies)[i - 1]);
      return std::nullopt;
    }
    if (server_.database != 0 && !is_ok((*replies)[i++])) {
      error = "the server refuses the database " + std::to_string(server_.database) + ": " + shown((*replies)[i - 1]);
      return std::nullopt;
    }
    return std::move((*replies)[i]);
  }

 private:
  // Connected, with the hash key: made and stored by the first request of every web server.
  bool ready(std::string& error) {
    if (connection_.is_open() && hash_key_) return true;
    std::optional<RedisReply> reply = open({"GET", std::string(HASH_KEY_NAME)}, error);
    if (!reply) return false;
    std::optional<std::string> bytes = shared_key(HASH_KEY_NAME, HashKey().size(), *reply, error);
    if (!bytes) return false;
    HashKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    hash_key_ = key;
    return true;
  }

  // The key `name` of `size` bytes from the reply of its GET; when Redis has none yet, one
  // made at random and stored unless another request stored one first: then that one.
  std::optional<std::string> shared_key(std::string_view name, std::size_t size, RedisReply reply, std::string& error) {
    if (reply.type == RedisReply::Type::nil) {
      std::string made(size, '\0');
      if (!platform::random_bytes(reinterpret_cast<unsigned char*>(made.data()), size)) {
        error = "the system gives no random numbers for its key";
        return std::nullopt;
      }
      std::optional<std::vector<RedisReply>> replies =
          run({{"SET", std::string(name), made, "NX"}, {"GET", std::string(name)}}, error);
      if (!replies) return std::nullopt;
      reply = std::move((*replies)[1]);
    }
    if (reply.type != RedisReply::Type::string || reply.text.size() != size) {
      error = unexpected(std::string(name), reply) + " (a key of " + std::to_string(size) + " bytes was expected)";
      return std::nullopt;
    }
    return std::move(reply.text);
  }

  std::uint64_t hash(std::string_view subject) const { return subject_hash(*hash_key_, subject); }

  std::optional<std::vector<RedisReply>> run(const std::vector<std::vector<std::string>>& batch, std::string& error) {
    std::string why;
    std::optional<std::vector<RedisReply>> replies = connection_.run(batch, timeout_ms_, why);
    if (!replies) error = where() + ": " + why;
    return replies;
  }

  std::optional<RedisReply> run_one(const std::vector<std::string>& command, std::string& error) {
    std::optional<std::vector<RedisReply>> replies = run({command}, error);
    if (!replies) return std::nullopt;
    return std::move((*replies)[0]);
  }

  std::string where() const { return state_server_url(server_); }

  std::string unexpected(const std::string& what, const RedisReply& reply) const {
    return where() + ": unexpected answer to " + what + ": " + shown(reply);
  }

  StateServer server_;
  std::optional<std::string> password_;
  long timeout_ms_;
  RedisConnection connection_;
  std::optional<HashKey> hash_key_;
};

}  // namespace

std::unique_ptr<StateStore> open_state_server(StateServer server, std::optional<std::string> password, long timeout_ms) {
  return std::make_unique<RedisStore>(std::move(server), std::move(password), timeout_ms);
}

bool probe_state_server(const StateServer& server, const std::optional<std::string>& password, long timeout_ms,
                        std::string& report) {
  RedisStore store(server, password, timeout_ms);
  std::string error;
  std::optional<RedisReply> reply = store.open({"PING"}, error);
  if (!reply) {
    report = error;
    return false;
  }
  if (reply->type != RedisReply::Type::status || reply->text != "PONG") {
    report = "PING got " + shown(*reply);
    return false;
  }
  report = std::string("connected") + (password ? ", password accepted" : "") + ", PING answered PONG";
  return true;
}

}  // namespace postlark::guard
