// Fuzzes the HTTP/1.1 response reader, whose input a server on the network chooses. Checked
// beside the sanitizers: a complete response is never longer than its limits allow, and the
// same bytes read as they arrive (cut anywhere, the connection still open) never complete
// with another answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_response.h"

namespace {

constexpr std::size_t MAX_BODY = 4096;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "http_response_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses where the bytes are cut, as a server's writes would cut them.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  postlark::net::HttpResponse whole, part;
  std::string error;
  const postlark::net::HttpRead closed = postlark::net::read_http_response(bytes, true, MAX_BODY, whole, error);
  if (closed == postlark::net::HttpRead::incomplete) fault("a closed connection left the answer incomplete");
  if (closed == postlark::net::HttpRead::complete) {
    if (whole.body.size() > MAX_BODY) fault("a body past its limit");
    if (whole.status < 200 || whole.status > 999) fault("a final answer without a final status");
  }
  const postlark::net::HttpRead early =
      postlark::net::read_http_response(bytes.substr(0, cut), false, MAX_BODY, part, error);
  // A complete answer read early is the same answer once more has come, unless its body runs
  // to the close (then more bytes are more body).
  if (early == postlark::net::HttpRead::complete) {
    const postlark::net::HttpRead later = postlark::net::read_http_response(bytes, false, MAX_BODY, whole, error);
    if (later != postlark::net::HttpRead::complete || whole.status != part.status || whole.body != part.body)
      fault("more bytes changed a complete answer");
  }
  return 0;
}
