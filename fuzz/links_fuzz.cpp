// Fuzzes the link rule's counting over a form, which the visitor chooses, beside the
// sanitizers. Checked: joining two texts never loses a link of either (a link found in one
// half is found in the whole), and a text holds no more links than it holds bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/guard.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "links_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t links = postlark::guard::count_links(text);
  if (links > size) fault("more links than bytes");
  // A blank between the halves keeps links apart: the whole counts at least both halves.
  std::size_t half = size / 2;
  std::string joined = std::string(text.substr(0, half)) + " " + std::string(text.substr(half));
  std::size_t parts = postlark::guard::count_links(text.substr(0, half)) + postlark::guard::count_links(text.substr(half));
  if (postlark::guard::count_links(joined) < parts) fault("a link of a half was lost in the whole");
  (void)postlark::guard::parse_max_links(text);
  return 0;
}
