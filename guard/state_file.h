// The state file of the submission limit and the reply throttle: keyed hashes of what was
// counted (a remote address, a reply address, each with its template) and when. It never
// holds an address itself. Its layout, every number little-endian:
//
//   offset size
//        0    8  "PLKSTATE"
//        8    4  version: 1
//       12    4  slot size: 16
//       16    4  slot count: 65532
//       20    4  slots in use: every slot from this one on is empty
//       24   16  the key of the hashes, made at random when the file is started
//       40    8  SipHash-2-4 of bytes 0 to 39 under a key of zeros: the header's check
//       48   16  zeros
//       64  ...  the slots, 16 bytes each: the hash (0: an empty slot), then the time it
//                was counted (seconds since 1970-01-01 00:00 UTC)
//
// The file is exactly STATE_FILE_SIZE bytes: 1 MiB. Any other file is started afresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postlark::guard {

constexpr std::size_t STATE_FILE_SIZE = std::size_t{1} << 20;
constexpr std::size_t STATE_HEADER_SIZE = 64;
constexpr std::size_t STATE_SLOT_SIZE = 16;
constexpr std::uint32_t STATE_SLOTS = (STATE_FILE_SIZE - STATE_HEADER_SIZE) / STATE_SLOT_SIZE;
constexpr std::uint32_t STATE_VERSION = 1;
/// How long an entry is kept: the longest window (a day) and the reply throttle's 24 hours.
/// An entry older than that, or dated more than that into the future, is forgotten.
constexpr std::int64_t STATE_MEMORY = 86400;

using HashKey = std::array<unsigned char, 16>;

/// SipHash-2-4 of `data` under `key`.
std::uint64_t siphash24(const HashKey& key, std::string_view data);

struct StateSlot {
  std::uint64_t hash = 0;
  std::int64_t time = 0;
};

/// The state as one process holds it between reading and writing, under the file's lock.
class StateTable {
 public:
  /// An empty table whose hashes use `key`.
  explicit StateTable(const HashKey& key);

  /// The table of a header: the first STATE_HEADER_SIZE bytes of a file of `file_size`
  /// bytes. Nothing, with the reason in `why`, when the file must be started afresh.
  static std::optional<StateTable> from_header(std::string_view header, std::uint64_t file_size, std::string& why);

  /// How many slots follow the header and must be read with `read_slots`.
  std::uint32_t used() const { return static_cast<std::uint32_t>(slots_.size()); }
  /// Takes the bytes of the slots in use (`used() * STATE_SLOT_SIZE` of them).
  void read_slots(std::string_view bytes);

  /// The hash of `subject` under the file's key; never 0.
  std::uint64_t hash_of(std::string_view subject) const;

  /// How many live entries of `hash` were counted after `since`; `oldest` gets the time of
  /// the oldest of them (unchanged when there is none).
  std::size_t count(std::uint64_t hash, std::int64_t since, std::int64_t now, std::int64_t& oldest) const;
  /// Counts `hash` at `now`: in an empty or forgotten slot, else in a new slot, else (the
  /// file full of live entries) in the oldest entry's slot.
  void add(std::uint64_t hash, std::int64_t now);
  /// Takes back one entry of `hash` counted at `time`; false when there is none.
  bool remove(std::uint64_t hash, std::int64_t time);

  /// The header as it stands in the file.
  std::string header_bytes() const;
  /// What `add` and `remove` changed since the table was read: offsets in the file and the
  /// bytes to write there (the slots, then the header when the slots in use grew).
  std::vector<std::pair<std::uint64_t, std::string>> changes() const;

 private:
  bool live(const StateSlot& slot, std::int64_t now) const;
  void changed(std::uint32_t index);

  HashKey key_;
  std::vector<StateSlot> slots_;  // the slots in use
  std::vector<std::uint32_t> changed_;
  std::uint32_t used_when_read_ = 0;
};

}  // namespace postlark::guard
