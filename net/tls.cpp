// What the TLS backends share: the words of their common failures.
#include "net/tls.h"

namespace postlark::tls {

std::string unreadable_ca_reason(std::string_view ca_section) {
  return "the certificates of the <" + std::string(ca_section) + "> file cannot be read";
}

}  // namespace postlark::tls
