// The state file of the submission limit and the reply throttle: keyed hashes of what was
// counted (a remote address, a reply address, each with its template) and when. It never
// holds an address itself. Its layout, every number little-endian:
//
//   offset size
//        0    8  "PLKSTATE"
//        8    4  version: 1
//       12    4  slot size: 16
//       16    4  slots in a bucket: 256
//       20    4  buckets: 255
//       24   16  the key of the hashes, made at random when the file is started
//       40    8  SipHash-2-4 of bytes 0 to 39 under a key of zeros: the header's check
//       48   32  the key of the challenges' HMAC, made at random by the first request that
//                needs it (zeros until then)
//       80    8  SipHash-2-4 of bytes 48 to 79 under a key of zeros: that key's check
//       88  ...  zeros, up to the end of the first 4096 bytes
//     4096  ...  the buckets, 4096 bytes each: 256 slots of 16 bytes, each the hash (0: an
//                empty slot), then the time it was counted (seconds since 1970-01-01 UTC)
//
// A hash lives in one bucket, chosen by the hash: a request reads and writes only the
// buckets of what it counts, so its cost does not grow with the file's entries. The file
// is exactly STATE_FILE_SIZE bytes: 1 MiB. Any other file is started afresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postlark::guard {

constexpr std::size_t STATE_FILE_SIZE = std::size_t{1} << 20;
constexpr std::size_t STATE_HEADER_SIZE = 4096;
constexpr std::size_t STATE_SLOT_SIZE = 16;
constexpr std::size_t STATE_BUCKET_SLOTS = 256;
constexpr std::size_t STATE_BUCKET_SIZE = STATE_BUCKET_SLOTS * STATE_SLOT_SIZE;
constexpr std::uint32_t STATE_BUCKETS = (STATE_FILE_SIZE - STATE_HEADER_SIZE) / STATE_BUCKET_SIZE;
constexpr std::uint32_t STATE_VERSION = 1;
/// The bytes of the header that say what the file is; the rest of its 4096 are zeros.
constexpr std::size_t STATE_HEADER_USED = 48;
/// How long an entry is kept: the longest window (a day) and the reply throttle's 24 hours.
/// An entry older than that, or dated more than that into the future, is forgotten.
constexpr std::int64_t STATE_MEMORY = 86400;

using HashKey = std::array<unsigned char, 16>;

/// SipHash-2-4 of `data` under `key`.
std::uint64_t siphash24(const HashKey& key, std::string_view data);

/// The hash of `subject` under `key`; never 0.
std::uint64_t subject_hash(const HashKey& key, std::string_view subject);

/// The bucket where `hash` is counted, and where that bucket starts in the file.
std::uint32_t bucket_of(std::uint64_t hash);
std::uint64_t bucket_offset(std::uint32_t bucket);

/// The key of a state file from its first bytes (`header`, at least STATE_HEADER_USED of
/// them) and its size. Nothing, with the reason in `why`, when the file must be started
/// afresh: truncated, of the wrong size, no state file, from a newer version, damaged.
std::optional<HashKey> read_state_header(std::string_view header, std::uint64_t file_size, std::string& why);

/// The first STATE_HEADER_SIZE bytes of a state file under `key`.
std::string state_header(const HashKey& key);

/// Where the challenges' key and its check stand in the header, and their size.
constexpr std::size_t CHALLENGE_KEY_OFFSET = 48;
constexpr std::size_t CHALLENGE_KEY_RECORD = 40;

/// The challenges' key of the CHALLENGE_KEY_RECORD bytes at CHALLENGE_KEY_OFFSET; nothing
/// when they hold none (zeros, or a check that fails).
std::optional<std::array<unsigned char, 32>> read_challenge_key(std::string_view record);

/// The CHALLENGE_KEY_RECORD bytes that hold `key` in the header.
std::string challenge_key_record(const std::array<unsigned char, 32>& key);

struct StateSlot {
  std::uint64_t hash = 0;
  std::int64_t time = 0;
};

/// One bucket as a request holds it between reading and writing, under the file's lock.
class StateBucket {
 public:
  /// The bucket of these bytes (STATE_BUCKET_SIZE of them; missing ones read as empty slots).
  explicit StateBucket(std::string_view bytes = {});

  /// How many live entries of `hash` were counted after `since`; `oldest` gets the time of
  /// the oldest of them (unchanged when there is none).
  std::size_t count(std::uint64_t hash, std::int64_t since, std::int64_t now, std::int64_t& oldest) const;
  /// Counts `hash` at `now`: in an empty or forgotten slot, else (the bucket full of live
  /// entries) in the slot of its oldest entry.
  void add(std::uint64_t hash, std::int64_t now) { add(hash, now, now); }
  /// `add` with the entry dated `time` (within STATE_MEMORY of `now`): an entry dated
  /// STATE_MEMORY before T is forgotten at T.
  void add(std::uint64_t hash, std::int64_t now, std::int64_t time);
  /// Takes back one entry of `hash` counted at `time`; false when there is none.
  bool remove(std::uint64_t hash, std::int64_t time);

  /// True when `add` or `remove` changed it since it was read.
  bool changed() const { return changed_; }
  /// The bucket's bytes as they stand in the file.
  std::string bytes() const;

 private:
  std::array<StateSlot, STATE_BUCKET_SLOTS> slots_{};
  bool changed_ = false;
};

}  // namespace postlark::guard
