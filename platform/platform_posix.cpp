// The platform layer on POSIX: text-mode streams are emulated here, since POSIX streams
// are binary; paths with backslashes are mapped to '/'; sockets are BSD sockets.
#include "platform/platform.h"
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace postlark::platform {

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void flush_stdout() {
  const std::string out = take_stdout();
  write_all(1, out.data(), out.size());
}

void write_stderr(std::string_view line) { write_all(2, line.data(), line.size()); }

void system_log(LogSeverity severity, std::string_view message) {
  int priority = LOG_INFO;
  switch (severity) {
    case LogSeverity::error: priority = LOG_ERR; break;
    case LogSeverity::warning: priority = LOG_WARNING; break;
    case LogSeverity::notice: priority = LOG_NOTICE; break;
    case LogSeverity::info: priority = LOG_INFO; break;
  }
  // syslog(3) sends one datagram to /dev/log, and drops the line when no daemon listens
  // there (no LOG_CONS: never the console). The text is the argument of a fixed format, so a
  // '%' in it is printed, never read as a directive.
  const std::string text(message);
  ::openlog("postlark", LOG_PID, LOG_USER);
  ::syslog(priority, "%s", text.c_str());
  ::closelog();
}

namespace {
// Waits until `fd` is ready for `events` or `deadline` (monotonic ms) has passed.
bool wait_ready(int fd, short events, std::int64_t deadline) {
  for (;;) {
    std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left > 3600000 ? 3600000 : left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The body is read in pieces of at most this size into a buffer whose room is taken once
// (address space only: a page holds memory once bytes of the body land in it).
constexpr std::size_t BODY_PIECE = 65536;
}  // namespace

std::optional<std::string> read_stdin_text(std::size_t limit, long timeout_ms) {
  std::optional<std::string> raw = read_stdin_bytes(limit, timeout_ms);
  if (raw) text_mode_input_in_place(*raw);
  return raw;
}

std::optional<std::string> read_stdin_bytes(std::size_t limit, long timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  // The buffer holds what came, not what was announced: a body that never comes holds
  // nothing, one that stops halfway what it sent (and a piece). One byte to spare: the
  // form's reader splits the body in place and may need it. Its room is taken once, so the
  // bytes are never copied as it grows.
  std::string raw;
  raw.reserve(limit + 1);
  std::size_t got = 0;
  while (got < limit) {
    // A pipe that stays open with the body short must not hold the process.
    if (!wait_ready(0, POLLIN, deadline)) return std::nullopt;
    const std::size_t want = std::min(limit - got, BODY_PIECE);
    raw.resize(got + want);
    ssize_t n = ::read(0, raw.data() + got, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw.resize(got);
  return raw;
}

std::string native_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

namespace {
// A file name with a control character in it (a section written on lines of its own brings
// line breaks) names no file the administrator meant; Windows refuses such names, and so do we.
bool has_control_character(std::string_view path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 32) return true;
  return false;
}
}  // namespace

bool set_current_directory(std::string_view dir) { return ::chdir(native_path(dir).c_str()) == 0; }

bool is_directory(std::string_view path) {
  struct stat st;
  return !has_control_character(path) && ::stat(native_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_private_file(std::string_view path, std::size_t limit, std::string& why) {
  if (has_control_character(path)) {
    why = "the name holds a control character";
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO in the file's place must not hold the request at the open; it is
  // refused below as not a regular file.
  int fd = ::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  std::optional<std::string> text;
  if (::fstat(fd, &st) != 0) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_mode & (S_IROTH | S_IWOTH)) why = "others may read or write it (chmod 600)";
  else if (st.st_mode & S_IWGRP) why = "its group may write it (chmod 600)";
  else if (static_cast<std::size_t>(st.st_size) > limit) why = "it is too large";
  else {
    std::string bytes;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) {
        text = std::move(bytes);
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
      if (bytes.size() > limit) {
        why = "it is too large";
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

std::string file_read_error(std::string_view path) {
  if (has_control_character(path)) return "the name holds a control character";
  int fd = ::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  std::string error;
  if (::fstat(fd, &st) != 0) error = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) error = "not a regular file";
  ::close(fd);
  return error;
}

std::optional<std::string> read_text_file(std::string_view path) {
  if (has_control_character(path)) return std::nullopt;
  int fd = ::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  raw.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  text_mode_input_in_place(raw);
  return raw;
}

AppendFile::AppendFile(std::string_view path) {
  if (has_control_character(path)) {
    error_ = "the name holds a control character";
    return;
  }
  fd_ = ::open(native_path(path).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) error_ = std::strerror(errno);
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::append_locked(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = std::strerror(errno);
      return false;
    }
  }
  // A file that ends with the end-of-file mark gets its records behind the last real line.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end > 0) {
    char last = 0;
    if (::pread(fd_, &last, 1, end - 1) == 1 && last == 26 && ::ftruncate(fd_, end - 1) != 0) {
      error_ = std::strerror(errno);
      ::flock(fd_, LOCK_UN);
      return false;
    }
  }
  bool ok = write_all(fd_, bytes.data(), bytes.size());
  if (!ok) error_ = std::strerror(errno);
  ::flock(fd_, LOCK_UN);
  return ok;
}

const char* get_env(const char* name) { return std::getenv(name); }

const char* find_env_nocase(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    const char* entry = *e;
    const char* eq = std::strchr(entry, '=');
    if (!eq || static_cast<std::size_t>(eq - entry) != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_upper(entry[i]) == ascii_upper(name[i]);
    if (same) return eq + 1;
  }
  return nullptr;
}

bool set_env(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

LockedFile::LockedFile(std::string_view path) {
  if (has_control_character(path)) {
    error_ = "the name holds a control character";
    return;
  }
  const std::string native = native_path(path);
  // O_NONBLOCK: a FIFO in the file's place must not hold the request at the open.
  int fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) created_ = true;
    else if (errno == EEXIST) fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);  // another process won
  }
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  struct stat st;
  const bool usable = ::fstat(fd, &st) == 0;
  if (!usable || !S_ISREG(st.st_mode)) {
    error_ = usable ? "not a regular file" : std::strerror(errno);
    ::close(fd);
    return;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = std::strerror(errno);
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

LockedFile::~LockedFile() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::int64_t LockedFile::size() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error_ = std::strerror(errno);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool LockedFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? std::strerror(errno) : "the file ends early";
      return false;
    }
    buffer += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool LockedFile::write_at(std::uint64_t offset, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t count = bytes.size();
  while (count > 0) {
    ssize_t n = ::pwrite(fd_, data, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    data += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool LockedFile::resize(std::uint64_t size) {
  if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

bool same_file(std::string_view a, std::string_view b) {
  if (has_control_character(a) || has_control_character(b)) return false;
  struct stat sa, sb;
  return ::stat(native_path(a).c_str(), &sa) == 0 && ::stat(native_path(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> canonical_path(std::string_view path) {
  if (has_control_character(path)) return std::nullopt;
  char* resolved = ::realpath(native_path(path).c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::int64_t unix_time() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool random_bytes(unsigned char* out, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::getrandom(out, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::tm local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

std::string zone_offset(const std::tm& t) { return zone_offset_text(t.tm_gmtoff); }

std::string unique_token() {
  static unsigned calls = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++calls);
}

std::optional<std::string> local_host_name() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

std::optional<std::string> fully_qualified_host_name() {
  std::optional<std::string> name = local_host_name();
  if (!name || name->empty()) return std::nullopt;
  if (name->find('.') != std::string::npos) return name;
  std::optional<std::string> canonical = resolver::canonical_name(name->c_str(), resolver::LOOKUP_TIMEOUT_MS);
  if (canonical && canonical->find('.') == std::string::npos) canonical.reset();
  return canonical;
}

std::optional<std::uint32_t> parse_ipv4(const char* text) {
  in_addr_t a = ::inet_addr(text);
  if (a == INADDR_NONE) return std::nullopt;
  return static_cast<std::uint32_t>(a);
}

std::optional<std::uint32_t> lookup_ipv4(const char* name) {
  return resolver::ipv4_address(name, resolver::LOOKUP_TIMEOUT_MS);
}

void close_socket(int sock) { ::close(sock); }

int tcp_connect(std::uint32_t address, std::uint16_t port, long timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  int flags = ::fcntl(sock, F_GETFL, 0);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS && wait_ready(sock, POLLOUT, deadline)) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
  }
  if (r != 0) {
    ::close(sock);
    return -1;
  }
  // The socket stays non-blocking: every send and receive waits in poll with its time-out.
  // Commands are small and each waits for its reply: send them at once, not after an ACK.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

bool tcp_send(int sock, std::string_view data, long timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::send(sock, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A server that stops reading must not hold the process: wait for room, within the time.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(sock, POLLOUT, deadline)) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

long tcp_receive(int sock, char* buffer, std::size_t capacity, long timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    if (!wait_ready(sock, POLLIN, deadline)) return -1;
    ssize_t n = ::recv(sock, buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

std::optional<std::string> local_address_literal(int sock) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET &&
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text))
    return "[" + std::string(text) + "]";
  if (address.ss_family == AF_INET6 &&
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text))
    return "[IPv6:" + std::string(text) + "]";
  return std::nullopt;
}

}  // namespace postlark::platform
