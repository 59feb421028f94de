// Fuzzes the reading of the state file, whose bytes anyone who can write the file chooses,
// and what a request then does with a bucket of it. The input is the start of a state file:
// its header's bytes, then one bucket's (missing bytes read as empty slots), then, when
// there, four bytes that move the clock from a fixed time (a signed offset in seconds,
// little-endian). Checked beside the sanitizers:
//   - a key comes only from a header of a file of exactly STATE_FILE_SIZE bytes, and a
//     refused header always says why; the header written under that key reads back to it;
//   - count finds the entry that add made, once more than before (the same when the bucket
//     was full of live entries), and remove takes it back;
//   - the bucket written reads back to the same counts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "guard/state_file.h"

namespace {

using namespace std::string_view_literals;
using postlark::guard::HashKey;
using postlark::guard::StateBucket;
using postlark::guard::STATE_BUCKET_SIZE;
using postlark::guard::STATE_FILE_SIZE;
using postlark::guard::STATE_HEADER_USED;
using postlark::guard::STATE_MEMORY;

constexpr std::int64_t BASE_TIME = 1750000000;  // 2025-06-15: the clock the seeds are made for

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "state_fuzz: %s\n", what);
  std::abort();
}

// What a request counts: a remote address and reply addresses, each with its template.
const std::string_view SUBJECTS[] = {
    "limit\0/srv/forms/contact.tpl\0" "4\x7f\0\0\x01"sv,
    "reply\0/srv/forms/contact.tpl\0ann@example.org"sv,
    "reply\0/srv/forms/order.tpl\0ann@example.org"sv,
};

// Every live entry of `hash`.
std::size_t live_entries(const StateBucket& bucket, std::uint64_t hash, std::int64_t now) {
  std::int64_t oldest = 0;
  std::size_t n = bucket.count(hash, now - 2 * STATE_MEMORY, now, oldest);
  if (n > 0 && (oldest <= now - STATE_MEMORY || oldest >= now + STATE_MEMORY))
    fault("count gave the time of an entry that is not live");
  return n;
}

void check_add(StateBucket& bucket, std::uint64_t hash, std::int64_t now) {
  const std::size_t before = live_entries(bucket, hash, now);
  bucket.add(hash, now);
  const std::size_t after = live_entries(bucket, hash, now);
  // A bucket full of live entries gives up its oldest, which may be one of this hash's.
  if (after != before + 1 && after != before) fault("add did not count one entry more");
  if (!bucket.changed()) fault("add left the bucket unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view header = input.substr(0, STATE_HEADER_USED);

  // The input as a whole file: never the size of a state file, so never a key.
  std::string why;
  if (postlark::guard::read_state_header(header, size, why)) {
    if (size != STATE_FILE_SIZE) fault("a key from a file of the wrong size");
  } else if (why.empty()) {
    fault("a header was refused without a reason");
  }
  // The input as the start of a file of the right size.
  why.clear();
  std::optional<HashKey> key = postlark::guard::read_state_header(header, STATE_FILE_SIZE, why);
  if (!key && why.empty()) fault("a header was refused without a reason");
  if (key) {
    std::string again_why;
    std::optional<HashKey> again =
        postlark::guard::read_state_header(postlark::guard::state_header(*key), STATE_FILE_SIZE, again_why);
    if (!again || *again != *key) fault("the header written does not read back");
  }
  const HashKey used_key = key ? *key : HashKey{};

  const std::string_view rest = input.substr(header.size());
  const std::string_view bucket_bytes = rest.substr(0, STATE_BUCKET_SIZE);
  StateBucket bucket(bucket_bytes);
  std::int64_t now = BASE_TIME;
  const std::string_view clock = rest.substr(bucket_bytes.size());
  if (clock.size() >= 4) {
    std::uint32_t offset = 0;
    for (int i = 3; i >= 0; --i) offset = offset << 8 | static_cast<unsigned char>(clock[i]);
    now += static_cast<std::int32_t>(offset);
  }

  // A request: the remote address and two replies counted; then one taken back, as when the
  // message does not go out; then a later request that finds some of them forgotten.
  std::uint64_t hashes[std::size(SUBJECTS)];
  for (std::size_t i = 0; i < std::size(SUBJECTS); ++i) {
    hashes[i] = postlark::guard::subject_hash(used_key, SUBJECTS[i]);
    if (hashes[i] == 0) fault("a hash of 0, the mark of an empty slot");
  }
  for (std::uint64_t hash : hashes) check_add(bucket, hash, now);
  const std::size_t before = live_entries(bucket, hashes[0], now);
  check_add(bucket, hashes[0], now);
  if (!bucket.remove(hashes[0], now)) fault("remove found no entry that add made");
  if (live_entries(bucket, hashes[0], now) + 1 < before) fault("remove took more than one entry");
  (void)bucket.remove(hashes[1], now - 1);
  const std::int64_t later = now + STATE_MEMORY / 2 + 1;
  check_add(bucket, hashes[2], later);

  const std::string written = bucket.bytes();
  if (written.size() != STATE_BUCKET_SIZE) fault("a bucket of the wrong size");
  const StateBucket reread(written);
  if (reread.bytes() != written) fault("the bucket written does not read back");
  for (std::uint64_t hash : hashes)
    for (std::int64_t at : {now, later, later + STATE_MEMORY})
      if (live_entries(reread, hash, at) != live_entries(bucket, hash, at)) fault("the bucket written counts otherwise");
  return 0;
}
