// state_fill FILE [NOW [ENTRIES]]: writes a state file for the benchmark: ENTRIES entries
// (default every slot of every bucket: the full file), each of its own hash and counted within
// the hour before NOW (seconds since 1970; default the clock), spread over the buckets as their
// hashes choose, under a new random key. The header and the buckets are the program's own
// (guard/state_file.h), filled by the bucket's `add`; the file is then read back and checked.
// state_fill check FILE [NOW [ENTRIES]]: only the check.
// Either way the exit status is 0 only when FILE reads as a state file holding ENTRIES live
// entries at NOW; it prints how many and their times.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "guard/state_file.h"

namespace {

using namespace postlark::guard;

constexpr std::uint32_t ALL = STATE_BUCKETS * STATE_BUCKET_SLOTS;

std::uint64_t load64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The live entries of every bucket, read by the layout of state_file.h: a full file stays
// full when a request's entries take the places of the oldest ones.
int check(const char* path, std::int64_t now, std::uint32_t entries) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!read_state_header(std::string_view(file).substr(0, STATE_HEADER_USED), file.size(), why)) {
    std::fprintf(stderr, "state_fill: %s is no state file: %s\n", path, why.c_str());
    return 1;
  }
  std::uint32_t live = 0;
  std::int64_t oldest = now, newest = 0;
  for (std::size_t at = STATE_HEADER_SIZE; at + STATE_SLOT_SIZE <= file.size(); at += STATE_SLOT_SIZE) {
    const std::uint64_t hash = load64(file.data() + at);
    const auto time = static_cast<std::int64_t>(load64(file.data() + at + 8));
    if (hash == 0 || time <= now - STATE_MEMORY || time >= now + STATE_MEMORY) continue;
    ++live;
    if (time < oldest) oldest = time;
    if (time > newest) newest = time;
  }
  std::printf("%s: %u live entries in %u slots", path, live, ALL);
  if (live > 0)
    std::printf(", counted from %lld to %lld s before %lld", static_cast<long long>(now - oldest),
                static_cast<long long>(now - newest), static_cast<long long>(now));
  std::printf("\n");
  return live == entries ? 0 : 1;
}

int fill(const char* path, std::int64_t now, std::uint32_t entries) {
  HashKey key;
  std::random_device random;
  for (unsigned char& byte : key) byte = static_cast<unsigned char>(random());
  std::vector<StateBucket> buckets(STATE_BUCKETS);
  // Hash (b << 32 | slot + 1) lives in bucket b; the entries spread over the hour before
  // `now`, so that a request finds no forgotten slot and its `add` takes the oldest's place.
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t b = i % STATE_BUCKETS, slot = i / STATE_BUCKETS;
    buckets[b].add((std::uint64_t{b} << 32) | (slot + 1), now - 3600 + std::int64_t{i} * 3600 / entries);
  }
  std::string file = state_header(key);
  for (const StateBucket& bucket : buckets) file += bucket.bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "state_fill: cannot write %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_check = argc > 1 && std::strcmp(argv[1], "check") == 0;
  const int first = only_check ? 2 : 1;
  const unsigned long entries = argc > first + 2 ? std::strtoul(argv[first + 2], nullptr, 10) : ALL;
  if (argc < first + 1 || argc > first + 3 || entries < 1 || entries > ALL) {
    std::fprintf(stderr, "usage: state_fill [check] FILE [NOW [ENTRIES]]   (ENTRIES from 1 to %u)\n", ALL);
    return 2;
  }
  const char* path = argv[first];
  const std::int64_t now = argc > first + 1 ? std::strtoll(argv[first + 1], nullptr, 10) : std::time(nullptr);
  if (!only_check && fill(path, now, static_cast<std::uint32_t>(entries)) != 0) return 1;
  return check(path, now, static_cast<std::uint32_t>(entries));
}
