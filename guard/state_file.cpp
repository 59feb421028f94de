/*
 * Turns the bytes of the state file into keys and slots and back, all in memory: reading, writing
 * and locking the file are left to the caller. A request first gets the hash key from
 * read_state_header, or starts a file with state_header, then passes a subject through
 * subject_hash, bucket_of and bucket_offset to find the one bucket to load. StateBucket counts,
 * adds and removes entries there, and bytes() gives back what must be written when changed() is
 * true. The slots share one convention: a hash of 0 means empty.
 */
#include "guard/state_file.h"

#include <algorithm>
#include <cstring>

namespace postlark::guard {

namespace {

constexpr std::string_view MAGIC = "PLKSTATE";
// Magic 8, four 32-bit numbers 16 and the key 16 make 40; the check itself stands right behind
// them.
constexpr std::size_t CHECKED_BYTES = 40;  // the header bytes that its check covers

// Built byte by byte from the highest down, so neither the machine's byte order nor the pointer's
// alignment matters.
std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void store32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The count must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::string slot_bytes(const StateSlot& slot) {
  std::string out;
  store64(out, slot.hash);
  store64(out, static_cast<std::uint64_t>(slot.time));
  return out;
}

}  // namespace

std::uint64_t siphash24(const HashKey& key, std::string_view data) {
  const std::uint64_t k0 = load64(key.data()), k1 = load64(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load64(p + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last block holds the 0 to 7 bytes left over, with the length's low byte on top. For 10
  // bytes, whole is 8 and the block is p[8] | p[9] << 8 | 10 << 56. It is mixed in even when
  // nothing is left over.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t subject_hash(const HashKey& key, std::string_view subject) {
  const std::uint64_t h = siphash24(key, subject);
  // 0 marks an empty slot, so an entry under that hash would never be seen as live; it shares 1
  // instead.
  return h == 0 ? 1 : h;
}

std::uint32_t bucket_of(std::uint64_t hash) {
  // The high bits choose the bucket; the low ones stay for telling hashes apart in it.
  return static_cast<std::uint32_t>((hash >> 32) % STATE_BUCKETS);
}

// Bucket 0 starts at 4096 and the last, 254, at 4096 + 254 * 4096 = 1044480, ending exactly at 1
// MiB.
std::uint64_t bucket_offset(std::uint32_t bucket) { return STATE_HEADER_SIZE + std::uint64_t{bucket} * STATE_BUCKET_SIZE; }

std::optional<HashKey> read_state_header(std::string_view header, std::uint64_t file_size, std::string& why) {
  const std::string size_text = std::to_string(file_size) + " bytes, not " + std::to_string(STATE_FILE_SIZE);
  // Compares as many bytes as there are, so an empty or cut-off file passes here and is reported
  // as truncated below, not as a foreign file.
  const std::size_t seen = std::min(header.size(), MAGIC.size());
  if (header.substr(0, seen) != MAGIC.substr(0, seen)) {
    why = "the file holds no state of Postlark";
    return std::nullopt;
  }
  // Must come before the loads below, which read up to byte 47.
  if (header.size() < STATE_HEADER_USED || file_size < STATE_HEADER_SIZE) {
    why = "the file is truncated (" + size_text + ")";
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t version = load32(p + 8);
  // Tested before the check and the sizes, so that a newer file is named as such even if its
  // layout differs, not called damaged.
  if (version > STATE_VERSION) {
    why = "the file is from a newer version of Postlark (version " + std::to_string(version) + ")";
    return std::nullopt;
  }
  if (version != STATE_VERSION || siphash24(HashKey{}, header.substr(0, CHECKED_BYTES)) != load64(p + CHECKED_BYTES) ||
      load32(p + 12) != STATE_SLOT_SIZE || load32(p + 16) != STATE_BUCKET_SLOTS || load32(p + 20) != STATE_BUCKETS) {
    why = "the file's header is damaged";
    return std::nullopt;
  }
  if (file_size != STATE_FILE_SIZE) {
    why = (file_size < STATE_FILE_SIZE ? "the file is truncated (" : "the file is of the wrong size (") + size_text + ")";
    return std::nullopt;
  }
  HashKey key;
  std::memcpy(key.data(), p + 24, key.size());
  return key;
}

std::string state_header(const HashKey& key) {
  std::string out(MAGIC);
  store32(out, STATE_VERSION);
  store32(out, STATE_SLOT_SIZE);
  store32(out, STATE_BUCKET_SLOTS);
  store32(out, STATE_BUCKETS);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  // The hash is taken while out holds exactly the first 40 bytes, before store64 appends to it;
  // the stores above must keep the order that read_state_header expects.
  store64(out, siphash24(HashKey{}, out));
  // The zeros also cover the challenge key's record, which read_challenge_key reads as no key yet.
  out.resize(STATE_HEADER_SIZE, '\0');
  return out;
}

std::optional<std::array<unsigned char, 32>> read_challenge_key(std::string_view record) {
  std::array<unsigned char, 32> key{};
  if (record.size() < CHALLENGE_KEY_RECORD) return std::nullopt;
  std::memcpy(key.data(), record.data(), key.size());
  // A file of an earlier release has zeros here: no key yet, as a damaged one.
  if (key == std::array<unsigned char, 32>{} ||
      siphash24(HashKey{}, record.substr(0, key.size())) !=
          load64(reinterpret_cast<const unsigned char*>(record.data()) + key.size()))
    return std::nullopt;
  return key;
}

std::string challenge_key_record(const std::array<unsigned char, 32>& key) {
  std::string out(reinterpret_cast<const char*>(key.data()), key.size());
  store64(out, siphash24(HashKey{}, out));
  return out;
}

namespace {

// Both bounds are exclusive: an entry exactly STATE_MEMORY old is already forgotten.
bool live(const StateSlot& slot, std::int64_t now) {
  // The bounds are made from the clock, never from the slot: a garbage time cannot overflow.
  return slot.hash != 0 && slot.time > now - STATE_MEMORY && slot.time < now + STATE_MEMORY;
}

}  // namespace

StateBucket::StateBucket(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Whole slots only: 40 bytes fill two and the last 8 are ignored, while bytes beyond a full
  // bucket are not read.
  const std::size_t n = std::min(STATE_BUCKET_SLOTS, bytes.size() / STATE_SLOT_SIZE);
  for (std::size_t i = 0; i < n; ++i) {
    slots_[i].hash = load64(p + i * STATE_SLOT_SIZE);
    slots_[i].time = static_cast<std::int64_t>(load64(p + i * STATE_SLOT_SIZE + 8));
  }
}

std::size_t StateBucket::count(std::uint64_t hash, std::int64_t since, std::int64_t now, std::int64_t& oldest) const {
  std::size_t n = 0;
  for (const StateSlot& slot : slots_) {
    // An entry dated exactly since is left out. With since 100, live entries at 100, 130 and 120
    // give a count of 2 and oldest 120.
    if (slot.hash != hash || !live(slot, now) || slot.time <= since) continue;
    if (n == 0 || slot.time < oldest) oldest = slot.time;
    ++n;
  }
  return n;
}

// Does not look for an entry of the same hash: each call takes a slot of its own, which is what
// count adds up. In a full bucket the evicted entry may belong to another hash, whose count then
// drops by one.
void StateBucket::add(std::uint64_t hash, std::int64_t now, std::int64_t time) {
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!live(slots_[i], now)) {
      oldest = i;
      break;
    }
    if (slots_[i].time < slots_[oldest].time) oldest = i;
  }
  // An empty or forgotten slot; else every slot holds a live entry, and the oldest one goes.
  slots_[oldest] = {hash, time};
  changed_ = true;
}

bool StateBucket::remove(std::uint64_t hash, std::int64_t time) {
  for (StateSlot& slot : slots_) {
    // Matches hash and time exactly and stops at the first, so of two equal entries one stays
    // counted.
    if (slot.hash == hash && slot.time == time) {
      slot = {};
      changed_ = true;
      return true;
    }
  }
  return false;
}

std::string StateBucket::bytes() const {
  std::string out;
  out.reserve(STATE_BUCKET_SIZE);
  // Slots go out in place, forgotten ones included, since add reuses those without their being
  // cleared.
  for (const StateSlot& slot : slots_) out += slot_bytes(slot);
  return out;
}

}  // namespace postlark::guard
