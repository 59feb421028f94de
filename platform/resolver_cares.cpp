// The resolver on c-ares. Each look-up has a channel of its own, made from /etc/resolv.conf
// (c-ares reads the file, the RES_OPTIONS and LOCALDOMAIN variables, and /dev/urandom for its
// query ids), runs until its answer or its deadline, and is destroyed: a CGI process looks up
// one or two names and ends. c-ares parses the DNS replies; nothing here reads one.
#include "platform/resolver.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace postlark::platform::resolver {

namespace {

// What the callback of one look-up leaves: whether it ran, and the answer when it succeeded
// (owned here until the caller frees it).
struct Answer {
  bool done = false;
  ares_addrinfo* info = nullptr;
};

void take_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  Answer* answer = static_cast<Answer*>(arg);
  answer->done = true;
  if (status == ARES_SUCCESS && info && info->nodes) {
    answer->info = info;
  } else if (info) {
    ares_freeaddrinfo(info);
  }
}

// Gives c-ares what the sockets of `channel` are ready for, or (when none is) the time that
// passed, so that its own time-outs move the look-up to the next try or server. Waits at most
// until `deadline` (monotonic ms). False when the wait itself fails.
bool run_once(ares_channel channel, std::int64_t deadline) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM];
  nfds_t count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events) fds[count++] = pollfd{sockets[i], events, 0};
  }
  std::int64_t left = deadline - monotonic_ms();
  if (left < 0) left = 0;
  timeval most{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
  timeval next{};
  const timeval* wait = ares_timeout(channel, &most, &next);
  const long wait_ms = static_cast<long>(wait->tv_sec) * 1000 + (static_cast<long>(wait->tv_usec) + 999) / 1000;
  const int ready = ::poll(fds, count, static_cast<int>(wait_ms));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return true;
  }
  for (nfds_t i = 0; i < count; ++i) {
    const short got = fds[i].revents;
    if (!got) continue;
    const bool broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    ares_process_fd(channel, (got & POLLIN) || broken ? fds[i].fd : ARES_SOCKET_BAD,
                    (got & POLLOUT) || broken ? fds[i].fd : ARES_SOCKET_BAD);
  }
  return true;
}

// One ares_getaddrinfo of `name` for `family` with `flags`: /etc/hosts first ("f"), then
// the DNS ("b"), whatever /etc/nsswitch.conf or /etc/host.conf say. The answer, or null when
// there is none or it did not come within `timeout_ms`; the caller frees it.
ares_addrinfo* look_up(const char* name, int family, int flags, long timeout_ms) {
  static const bool initialised = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  if (!initialised || !name || !*name || timeout_ms <= 0) return nullptr;
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  ares_options options{};
  char order[] = "fb";
  options.lookups = order;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_LOOKUPS) != ARES_SUCCESS) return nullptr;
  Answer answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  // An answer from /etc/hosts (or an unusable name) comes before this returns.
  ares_getaddrinfo(channel, name, nullptr, &hints, take_answer, &answer);
  while (!answer.done && monotonic_ms() < deadline && run_once(channel, deadline)) {
  }
  // A look-up still under way ends here: its callback runs with ARES_EDESTRUCTION.
  ares_destroy(channel);
  return answer.info;
}

bool same_name(const char* a, const char* b) { return a && b && ::strcasecmp(a, b) == 0; }

}  // namespace

std::optional<std::uint32_t> ipv4_address(const char* name, long timeout_ms) {
  ares_addrinfo* info = look_up(name, AF_INET, 0, timeout_ms);
  if (!info) return std::nullopt;
  std::optional<std::uint32_t> address;
  for (const ares_addrinfo_node* node = info->nodes; node && !address; node = node->ai_next)
    if (node->ai_family == AF_INET && node->ai_addr && node->ai_addrlen >= sizeof(sockaddr_in))
      address = reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr.s_addr;
  ares_freeaddrinfo(info);
  return address;
}

std::optional<std::string> canonical_name(const char* name, long timeout_ms) {
  ares_addrinfo* info = look_up(name, AF_UNSPEC, ARES_AI_CANONNAME, timeout_ms);
  if (!info) return std::nullopt;
  // The name found (a search domain may have been added), then along the CNAME records: each
  // step goes from an alias to its name (for a line of /etc/hosts, c-ares gives one record,
  // from the name asked to the line's first name); a chain that loops ends after as many
  // steps as there are records.
  const char* canonical = info->name;
  std::size_t records = 0;
  for (const ares_addrinfo_cname* c = info->cnames; c; c = c->next) ++records;
  for (std::size_t step = 0; step < records; ++step) {
    const ares_addrinfo_cname* next = info->cnames;
    while (next && !(next->name && same_name(next->alias, canonical) && !same_name(next->name, canonical)))
      next = next->next;
    if (!next) break;
    canonical = next->name;
  }
  std::optional<std::string> result;
  if (canonical && *canonical) result = std::string(canonical);
  ares_freeaddrinfo(info);
  return result;
}

}  // namespace postlark::platform::resolver

// The static program links glibc, whose own look-ups (getaddrinfo, gethostbyname, the service
// and address look-ups) go through NSS, which loads shared modules of the glibc version that
// built the program at run time. The program never calls them: it resolves with c-ares above,
// and the libraries name them only in code it does not run (OpenSSL's socket and connect
// helpers, c-ares's service-name and address-to-name look-ups, which the look-ups above never
// ask for). The static link binds those names to the stubs below (ld's --wrap, in
// CMakeLists.txt), so none of glibc's NSS code is in the program; a stub answers as a look-up
// that found nothing. The other builds link dynamically and leave them unused.

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  if (result) *result = nullptr;
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(addrinfo*) {}

int __wrap_getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) { return EAI_FAIL; }

hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, servent*, char*, std::size_t, servent** result) {
  if (result) *result = nullptr;
  return ENOENT;
}

}  // extern "C"
