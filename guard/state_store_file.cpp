// The state file behind the store interface: every call opens the file, takes its lock,
// reads the buckets it needs, writes back what changed and lets go. The file's layout is
// guard/state_file.h's; its bytes are the file's, checked before they are used.
#include <algorithm>
#include <limits>

#include "guard/state_file.h"
#include "guard/state_store.h"
#include "platform/platform.h"

namespace postlark::guard {

static_assert(MAX_CHALLENGE_MEMORY <= STATE_MEMORY, "a used challenge is an entry of the file");
static_assert(REPLY_WINDOW <= STATE_MEMORY, "a reply is an entry of the file");

namespace {

// The state file under its lock, as one call uses it: the key, and the buckets that the
// call has read, each written back when it changed.
class OpenState {
 public:
  explicit OpenState(std::string_view path) : path_(path), file_(path) {}

  // Reads the key; a file that is no state of this version is started afresh, with the
  // reason in `restarted`. False, with `error`, when the file cannot be used.
  bool load(std::string& restarted, std::string& error) {
    if (!file_.is_open()) {
      error = "cannot open " + platform::native_path(path_) + ": " + file_.error();
      return false;
    }
    const std::int64_t size = file_.size();
    if (size < 0) return fail("cannot read it: ", error);
    if (size > 0) {
      std::string header(std::min<std::size_t>(STATE_HEADER_USED, static_cast<std::size_t>(size)), '\0');
      if (!file_.read_at(0, header.data(), header.size())) return fail("cannot read it: ", error);
      if (std::optional<HashKey> key = read_state_header(header, static_cast<std::uint64_t>(size), restarted)) {
        key_ = *key;
        return true;
      }
    }
    // A new file (created empty, by Postlark or by the administrator) or one to start
    // afresh: a new key, every slot empty.
    if (!platform::random_bytes(key_.data(), key_.size())) {
      error = "the system gives no random numbers for its key";
      return false;
    }
    if (!file_.resize(STATE_FILE_SIZE) || !file_.write_at(0, state_header(key_))) return fail("cannot write it: ", error);
    return true;
  }

  std::uint64_t hash(std::string_view subject) const { return subject_hash(key_, subject); }

  // The bucket of `hash`, read once; nothing when it cannot be read.
  StateBucket* bucket(std::uint64_t hash, std::string& error) {
    const std::uint32_t index = bucket_of(hash);
    for (auto& [i, b] : buckets_)
      if (i == index) return &b;
    std::string bytes(STATE_BUCKET_SIZE, '\0');
    if (!file_.read_at(bucket_offset(index), bytes.data(), bytes.size())) {
      fail("cannot read it: ", error);
      return nullptr;
    }
    buckets_.emplace_back(index, StateBucket(bytes));
    return &buckets_.back().second;
  }

  bool store(std::string& error) {
    for (const auto& [index, b] : buckets_)
      if (b.changed() && !file_.write_at(bucket_offset(index), b.bytes())) return fail("cannot write it: ", error);
    return true;
  }

  // The challenges' key of the header; made and written when the file holds none yet.
  std::optional<ChallengeKey> challenge_key(std::string& error) {
    std::string record(CHALLENGE_KEY_RECORD, '\0');
    if (!file_.read_at(CHALLENGE_KEY_OFFSET, record.data(), record.size())) {
      fail("cannot read it: ", error);
      return std::nullopt;
    }
    if (std::optional<ChallengeKey> key = read_challenge_key(record)) return key;
    ChallengeKey key{};
    if (!platform::random_bytes(key.data(), key.size())) {
      error = "the system gives no random numbers for the challenges' key";
      return std::nullopt;
    }
    if (!file_.write_at(CHALLENGE_KEY_OFFSET, challenge_key_record(key))) {
      fail("cannot write it: ", error);
      return std::nullopt;
    }
    return key;
  }

 private:
  bool fail(std::string_view what, std::string& error) {
    error = std::string(what) + file_.error();
    return false;
  }

  std::string path_;
  platform::LockedFile file_;
  HashKey key_{};
  std::vector<std::pair<std::uint32_t, StateBucket>> buckets_;  // a call reads a few
};

class FileStore : public StateStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  Admission admit(const Counting& counting) override {
    Admission result;
    OpenState state(path_);
    if (!state.load(result.restarted, result.error)) return result;
    const std::int64_t now = counting.now;
    if (counting.limit) {
      const std::uint64_t hash = state.hash(counting.limit_subject);
      StateBucket* bucket = state.bucket(hash, result.error);
      if (!bucket) return result;
      std::int64_t oldest = now;
      if (bucket->count(hash, now - counting.limit->window, now, oldest) >= counting.limit->count) {
        result.limited = true;
        result.retry_after = limit_retry_after(*counting.limit, oldest, now);
        return result;
      }
      bucket->add(hash, now);
      result.added.push_back({CountedEntry::Kind::limit, hash, now});
    }
    for (const std::string& subject : counting.reply_subjects) {
      const std::uint64_t hash = state.hash(subject);
      StateBucket* bucket = state.bucket(hash, result.error);
      if (!bucket) return result;
      std::int64_t oldest = now;
      const bool allowed = bucket->count(hash, now - REPLY_WINDOW, now, oldest) == 0;
      result.reply_allowed.push_back(allowed);
      if (allowed) {
        bucket->add(hash, now);
        result.added.push_back({CountedEntry::Kind::reply, hash, now});
      }
    }
    if (!state.store(result.error)) result.added.clear();
    return result;
  }

  bool withdraw(const Admission& admission) override {
    OpenState state(path_);
    std::string restarted, error;
    if (!state.load(restarted, error)) return false;
    for (const CountedEntry& entry : admission.added) {
      StateBucket* bucket = state.bucket(entry.hash, error);
      if (!bucket) return false;
      bucket->remove(entry.hash, entry.time);
    }
    return state.store(error);
  }

  std::optional<ChallengeKey> challenge_key(std::string& error) override {
    OpenState state(path_);
    std::string restarted;
    if (!state.load(restarted, error)) return std::nullopt;
    return state.challenge_key(error);
  }

  std::optional<bool> remember_challenge(std::string_view id, std::int64_t until, std::int64_t now,
                                         std::string& error) override {
    OpenState state(path_);
    std::string restarted;
    if (!state.load(restarted, error)) return std::nullopt;
    const std::uint64_t hash = state.hash(state_subject("challenge", "", id));
    StateBucket* bucket = state.bucket(hash, error);
    if (!bucket) return std::nullopt;
    std::int64_t oldest = now;
    if (bucket->count(hash, std::numeric_limits<std::int64_t>::min(), now, oldest) > 0) return false;
    // Dated a day before `until`, the entry is forgotten exactly when the challenge expires.
    bucket->add(hash, now, until - STATE_MEMORY);
    if (!state.store(error)) return std::nullopt;
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<StateStore> open_state_file(std::string path) { return std::make_unique<FileStore>(std::move(path)); }

}  // namespace postlark::guard
