// Fuzzes the mailbox key of a reply address, which the throttle counts: the address comes
// from the form, any bytes at all. Checked beside the sanitizers: the key throws nothing, is
// never longer than the address, is its own key, has no capital letter, holds an '@' exactly
// when the address does, and is the same for the address in capitals.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "guard/limits.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "mailbox_fuzz: %s\n", what);
  std::abort();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  std::string key, again, capitals;
  try {
    key = postlark::guard::mailbox_key(address);
    again = postlark::guard::mailbox_key(key);
    capitals = postlark::guard::mailbox_key(upper(address));
  } catch (const std::exception&) {
    fault("the key threw");
  }
  if (key.size() > address.size()) fault("a key longer than its address");
  if (again != key) fault("a key that is not its own key");
  if (capitals != key) fault("an address keyed otherwise in capitals");
  for (char c : key)
    if (c >= 'A' && c <= 'Z') fault("a capital letter in a key");
  if ((key.find('@') == std::string::npos) != (address.find('@') == std::string_view::npos))
    fault("an '@' gained or lost");
  return 0;
}
