// Fuzzes what a remote address counts as for the submission limit: REMOTE_ADDR comes from
// the web server, which may pass on whatever a proxy put there. Checked beside the
// sanitizers: the subject is "4" and four bytes, "6" and eight bytes, or "?" and the text
// itself; an address reads alike in upper and lower case, and an IPv6 address alike with a
// zone behind it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/limits.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "remote_fuzz: %s\n", what);
  std::abort();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view remote(reinterpret_cast<const char*>(data), size);
  const std::string subject = postlark::guard::remote_subject(remote);
  if (subject.empty()) fault("an empty subject");
  const std::string lowered = postlark::guard::remote_subject(lower(remote));
  if ((lowered[0] == '?') != (subject[0] == '?')) fault("an address read in one case and not in the other");
  switch (subject[0]) {
    case '4':
      if (subject.size() != 5) fault("an IPv4 subject that is not four bytes");
      break;
    case '6':
      if (subject.size() != 9) fault("an IPv6 subject that is not eight bytes");
      break;
    case '?':
      if (std::string_view(subject).substr(1) != remote) fault("an unknown address that is not the text itself");
      return 0;
    default:
      fault("a subject of another kind");
  }
  if (lowered != subject) fault("an address read otherwise in lower case");
  if (remote.find(':') != std::string_view::npos &&
      postlark::guard::remote_subject(std::string(remote) + "%eth0") != subject)
    fault("an IPv6 address read otherwise with a zone");
  return 0;
}
