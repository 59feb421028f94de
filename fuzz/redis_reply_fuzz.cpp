// Fuzzes the reading of a state server's replies, whose bytes the server (or whatever
// listens at its address) chooses. The input is fed in pieces (its first byte chooses their
// size) to the reader, which must stay within MAX_REDIS_REPLY and never hold an array longer
// than its bound. Checked beside the sanitizers:
//   - feeding refuses bytes only beyond MAX_REDIS_REPLY in all;
//   - after an error, no further reply comes;
//   - every reply's texts fit in what was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/redis_client.h"

namespace {

std::size_t text_bytes(const postlark::guard::RedisReply& reply) {
  std::size_t n = reply.text.size();
  for (const auto& e : reply.elements) n += text_bytes(e);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  postlark::guard::RedisReplyReader reader;
  std::size_t fed = 0;
  bool failed = false;
  while (!rest.empty() && !failed) {
    const std::string_view bytes = rest.substr(0, piece);
    rest.remove_prefix(bytes.size());
    const bool taken = reader.feed(bytes);
    if (taken != (fed + bytes.size() <= postlark::guard::MAX_REDIS_REPLY)) std::abort();
    if (!taken) break;
    fed += bytes.size();
    std::string error;
    while (std::optional<postlark::guard::RedisReply> reply = reader.next(error))
      if (text_bytes(*reply) > fed) std::abort();
    if (!error.empty()) {
      failed = true;
      std::string again;
      if (reader.next(again)) std::abort();
    }
  }
  return 0;
}
