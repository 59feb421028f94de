// Fuzzes the STATESERVER section's URL parser. Checked beside the sanitizers:
//   - a refused text always says why, an accepted one never does;
//   - an accepted server's host is a domain name or an address of letters, digits, '-' and
//     '.', its port not 0, its database at most MAX_STATE_DATABASE;
//   - the URL written for it parses back to the same server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/state_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  std::optional<postlark::StateServer> server = postlark::guard::parse_state_server(text, why);
  if (!server) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (!why.empty() || server->host.empty() || server->port == 0 ||
      server->database > postlark::guard::MAX_STATE_DATABASE)
    std::abort();
  for (char c : server->host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      std::abort();
  std::string again_why;
  std::optional<postlark::StateServer> again =
      postlark::guard::parse_state_server(postlark::guard::state_server_url(*server), again_why);
  if (!again || again->host != server->host || again->port != server->port || again->database != server->database)
    std::abort();
  return 0;
}
