// The platform layer on Windows: standard output and files in binary mode with the same
// LF to CR LF conversion as on POSIX (one strategy, so no line end is converted twice),
// paths with backslashes as they are, Windows Sockets 2, LockFileEx for the locks.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

extern char** _environ;

namespace postlark::platform {

namespace {

bool write_all(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

// The system's words for the last error, without the line end it ends with. The reasons a
// file cannot be opened for are said in the C runtime's words, which are those of the POSIX
// build: the administrator's tool and the log lines read the same on both.
std::string last_error_text(DWORD code = ::GetLastError()) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    default:
      break;
  }
  char text[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(code) : out;
}

// Windows refuses control characters in file names, and so do we, before the system is asked.
bool has_control_character(std::string_view path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 32) return true;
  return false;
}

// Opens `path` for reading a file's bytes; INVALID_HANDLE_VALUE, with the reason, otherwise.
HANDLE open_for_reading(std::string_view path, std::string& why) {
  if (has_control_character(path)) {
    why = "the name holds a control character";
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = ::CreateFileA(native_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder opens only with backup semantics: say what it is.
    DWORD code = ::GetLastError();
    DWORD attributes = ::GetFileAttributesA(native_path(path).c_str());
    why = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "not a regular file"
                                                                                          : last_error_text(code);
    return INVALID_HANDLE_VALUE;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    why = "not a regular file";
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

std::optional<std::string> read_all(HANDLE h, std::size_t limit, std::string& why) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
      why = last_error_text();
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(chunk, n);
    if (bytes.size() > limit) {
      why = "it is too large";
      return std::nullopt;
    }
  }
}

// Windows Sockets, started once for the process.
bool sockets_started() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool wait_socket(SOCKET sock, short events, std::int64_t deadline) {
  for (;;) {
    std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    WSAPOLLFD p{sock, events, 0};
    int ready = ::WSAPoll(&p, 1, static_cast<INT>(left > 3600000 ? 3600000 : left));
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
}

bool overlapped_io(HANDLE h, std::uint64_t offset, bool write, char* data, std::size_t count, std::string& error) {
  while (count > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count), done = 0;
    BOOL ok = write ? ::WriteFile(h, data, chunk, &done, &at) : ::ReadFile(h, data, chunk, &done, &at);
    if (!ok) {
      error = last_error_text();
      return false;
    }
    if (done == 0) {
      error = "the file ends early";
      return false;
    }
    data += done;
    offset += done;
    count -= done;
  }
  return true;
}

bool lock_whole(HANDLE h, std::string& error) {
  OVERLAPPED whole{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return true;
  error = last_error_text();
  return false;
}

void unlock_whole(HANDLE h) {
  OVERLAPPED whole{};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
}

// Opens `path` for reading and writing, creating it when missing (then `created`);
// INVALID_HANDLE_VALUE with the reason in `error` otherwise, `folder_reason` for a folder.
HANDLE open_for_update(std::string_view path, const char* folder_reason, std::string& error, bool* created) {
  if (has_control_character(path)) {
    error = "the name holds a control character";
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = ::CreateFileA(native_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    DWORD attributes = ::GetFileAttributesA(native_path(path).c_str());
    error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? folder_reason
                                                                                            : last_error_text(code);
    return INVALID_HANDLE_VALUE;
  }
  if (created) *created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  return h;
}

// The body is read in pieces of at most this size into a buffer whose room is taken once
// (address space only: a page holds memory once bytes of the body land in it).
constexpr std::size_t BODY_PIECE = 65536;

}  // namespace

void flush_stdout() {
  const std::string out = take_stdout();
  write_all(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), out.size());
}

void write_stderr(std::string_view line) { write_all(::GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size()); }

// On Windows the line goes to standard error only: the event log would need a message source
// that an installer registers.
void system_log(LogSeverity, std::string_view) {}

std::optional<std::string> read_stdin_text(std::size_t limit, long timeout_ms) {
  std::optional<std::string> raw = read_stdin_bytes(limit, timeout_ms);
  if (raw) text_mode_input_in_place(*raw);
  return raw;
}

std::optional<std::string> read_stdin_bytes(std::size_t limit, long timeout_ms) {
  if (limit == 0) return std::string();
  // A pipe has no wait with a time-out that works for every kind of handle: a thread reads,
  // and the request waits for it at most `timeout_ms`. A reader that finished is joined, so
  // that no thread of ours is still running when the process ends; one still blocked at the
  // end of the time is left to end with the process.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::string bytes;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  // The buffer holds what came, not what was announced: a body that never comes holds one
  // piece, one that stops halfway what it sent and a piece. One byte to spare: the form's
  // reader splits the body in place and may need it. Its room is taken once, so the bytes
  // are never copied as it grows.
  shared->bytes.reserve(limit + 1);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::thread reader([shared, in, limit] {
    std::string& bytes = shared->bytes;
    std::size_t got = 0;
    while (got < limit) {
      const std::size_t want = limit - got < BODY_PIECE ? limit - got : BODY_PIECE;
      bytes.resize(got + want);
      DWORD n = 0;
      if (!::ReadFile(in, bytes.data() + got, static_cast<DWORD>(want), &n, nullptr) || n == 0) break;
      got += n;
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    bytes.resize(got);
    shared->finished = true;
    shared->done.notify_one();
  });
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    finished = shared->done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return shared->finished; });
  }
  if (!finished) {
    reader.detach();
    return std::nullopt;
  }
  reader.join();
  return std::move(shared->bytes);
}

std::string native_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

bool set_current_directory(std::string_view dir) {
  return !has_control_character(dir) && ::SetCurrentDirectoryA(native_path(dir).c_str()) != 0;
}

bool is_directory(std::string_view path) {
  if (has_control_character(path)) return false;
  DWORD attributes = ::GetFileAttributesA(native_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> read_private_file(std::string_view path, std::size_t limit, std::string& why) {
  HANDLE h = open_for_reading(path, why);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // A secret that others may read is no secret: refused when Everyone, Users or
  // Authenticated Users may read it (or the file has no access list at all).
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool shared = false;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor) !=
      ERROR_SUCCESS) {
    why = last_error_text();
    ::CloseHandle(h);
    return std::nullopt;
  }
  if (!dacl) shared = true;
  for (WELL_KNOWN_SID_TYPE kind : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (shared || !::CreateWellKnownSid(kind, nullptr, sid, &size)) continue;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      const ACCESS_MASK reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
      if ((allowed->Mask & reading) && ::EqualSid(&allowed->SidStart, sid)) shared = true;
    }
  }
  ::LocalFree(descriptor);
  LARGE_INTEGER size{};
  std::optional<std::string> bytes;
  if (shared) why = "others may read it (allow only its owner and the web server's account)";
  else if (!::GetFileSizeEx(h, &size)) why = last_error_text();
  else if (static_cast<unsigned long long>(size.QuadPart) > limit) why = "it is too large";
  else bytes = read_all(h, limit, why);
  ::CloseHandle(h);
  return bytes;
}

std::string file_read_error(std::string_view path) {
  std::string why;
  HANDLE h = open_for_reading(path, why);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return why;
}

std::optional<std::string> read_text_file(std::string_view path) {
  std::string why;
  HANDLE h = open_for_reading(path, why);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> raw = read_all(h, static_cast<std::size_t>(-1) / 2, why);
  ::CloseHandle(h);
  if (raw) text_mode_input_in_place(*raw);
  return raw;
}

AppendFile::AppendFile(std::string_view path) {
  // A folder in the POSIX build's words.
  HANDLE h = open_for_update(path, "Is a directory", error_, nullptr);
  // The descriptor field holds the handle's bits (Windows' handles fit in 32 bits): one
  // slot for both systems.
  if (h != INVALID_HANDLE_VALUE) fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)));
}

bool AppendFile::append_locked(std::string_view bytes) {
  if (fd_ < 0) return false;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_));
  if (!lock_whole(h, error_)) return false;
  LARGE_INTEGER size{};
  bool ok = ::GetFileSizeEx(h, &size) != 0;
  std::uint64_t end = ok ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  // A file that ends with the end-of-file mark gets its records behind the last real line.
  if (ok && end > 0) {
    char last = 0;
    if (overlapped_io(h, end - 1, false, &last, 1, error_) && last == 26) {
      LARGE_INTEGER cut{};
      cut.QuadPart = static_cast<LONGLONG>(end - 1);
      ok = ::SetFilePointerEx(h, cut, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
      if (ok) --end;
    }
  }
  if (ok) ok = overlapped_io(h, end, true, const_cast<char*>(bytes.data()), bytes.size(), error_);
  else error_ = last_error_text();
  unlock_whole(h);
  return ok;
}

const char* get_env(const char* name) { return std::getenv(name); }

const char* find_env_nocase(std::string_view name) {
  for (char** e = _environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || static_cast<std::size_t>(eq - *e) != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char a = (*e)[i], b = name[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      same = a == b;
    }
    if (same) return eq + 1;
  }
  return nullptr;
}

bool set_env(const std::string& name, const std::string& value) { return ::_putenv_s(name.c_str(), value.c_str()) == 0; }

LockedFile::LockedFile(std::string_view path) {
  HANDLE h = open_for_update(path, "not a regular file", error_, &created_);
  if (h == INVALID_HANDLE_VALUE) return;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    error_ = "not a regular file";
    ::CloseHandle(h);
    return;
  }
  if (!lock_whole(h, error_)) {
    ::CloseHandle(h);
    return;
  }
  fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

LockedFile::~LockedFile() {
  if (fd_ < 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_));
  unlock_whole(h);
  ::CloseHandle(h);
}

std::int64_t LockedFile::size() {
  LARGE_INTEGER size{};
  if (fd_ < 0 || !::GetFileSizeEx(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)), &size)) {
    error_ = last_error_text();
    return -1;
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

bool LockedFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) {
  return overlapped_io(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)), offset, false, buffer, count, error_);
}

bool LockedFile::write_at(std::uint64_t offset, std::string_view bytes) {
  return overlapped_io(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)), offset, true,
                       const_cast<char*>(bytes.data()), bytes.size(), error_);
}

bool LockedFile::resize(std::uint64_t size) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_));
  LARGE_INTEGER zero{}, end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  // Cut to nothing first: the bytes that the new length adds are zeros.
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h) ||
      !::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    error_ = last_error_text();
    return false;
  }
  return true;
}

bool same_file(std::string_view a, std::string_view b) {
  auto identity = [](std::string_view path, BY_HANDLE_FILE_INFORMATION& info) {
    if (has_control_character(path)) return false;
    HANDLE h = ::CreateFileA(native_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return identity(a, x) && identity(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

std::optional<std::string> canonical_path(std::string_view path) {
  if (has_control_character(path)) return std::nullopt;
  HANDLE h = ::CreateFileA(native_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  char resolved[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleA(h, resolved, sizeof resolved, FILE_NAME_NORMALIZED);
  ::CloseHandle(h);
  if (n == 0 || n >= sizeof resolved) return std::nullopt;
  return std::string(resolved, n);
}

std::int64_t unix_time() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool random_bytes(unsigned char* out, std::size_t count) {
  while (count > 0) {
    ULONG chunk = count > 0x10000000 ? 0x10000000 : static_cast<ULONG>(count);
    if (::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    out += chunk;
    count -= chunk;
  }
  return true;
}

std::int64_t monotonic_ms() { return static_cast<std::int64_t>(::GetTickCount64()); }

std::tm local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_s(&t, &now);
  return t;
}

std::string zone_offset(const std::tm& t) {
  // The offset is the local time read as UTC, less the moment it stands for.
  std::tm as_utc = t, as_local = t;
  return zone_offset_text(static_cast<long>(::_mkgmtime(&as_utc) - std::mktime(&as_local)));
}

std::string unique_token() {
  static unsigned calls = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  return std::to_string(seconds.count()) + "." + std::to_string(nanoseconds.count()) + "." +
         std::to_string(::GetCurrentProcessId()) + "." + std::to_string(++calls);
}

std::optional<std::string> local_host_name() {
  char name[256];
  if (!sockets_started() || ::gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

std::optional<std::string> fully_qualified_host_name() {
  std::optional<std::string> name = local_host_name();
  if (!name || name->empty()) return std::nullopt;
  if (name->find('.') != std::string::npos) return name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name->c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  std::optional<std::string> canonical;
  if (list->ai_canonname && std::strchr(list->ai_canonname, '.')) canonical = std::string(list->ai_canonname);
  ::freeaddrinfo(list);
  return canonical;
}

std::optional<std::uint32_t> parse_ipv4(const char* text) {
  unsigned long a = ::inet_addr(text);
  if (a == INADDR_NONE) return std::nullopt;
  return static_cast<std::uint32_t>(a);
}

std::optional<std::uint32_t> lookup_ipv4(const char* name) {
  if (!sockets_started()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  std::uint32_t a = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return a;
}

void close_socket(int sock) { ::closesocket(static_cast<SOCKET>(sock)); }

int tcp_connect(std::uint32_t address, std::uint16_t port, long timeout_ms) {
  if (!sockets_started()) return -1;
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  u_long non_blocking = 1;
  ::ioctlsocket(sock, FIONBIO, &non_blocking);
  int r = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && wait_socket(sock, POLLWRNORM, deadline)) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0) r = 0;
  }
  if (r != 0) {
    ::closesocket(sock);
    return -1;
  }
  // As on POSIX: non-blocking, every send and receive waits with its time-out; no delay.
  BOOL one = TRUE;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Socket handles are small numbers in practice; the interface keeps one int for both systems.
  return static_cast<int>(sock);
}

bool tcp_send(int sock, std::string_view data, long timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  const SOCKET s = static_cast<SOCKET>(sock);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    int chunk = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
    int n = ::send(s, p, chunk, 0);
    if (n == SOCKET_ERROR) {
      // A server that stops reading must not hold the process: wait for room, within the time.
      if (::WSAGetLastError() == WSAEWOULDBLOCK && wait_socket(s, POLLWRNORM, deadline)) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

long tcp_receive(int sock, char* buffer, std::size_t capacity, long timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + timeout_ms;
  const SOCKET s = static_cast<SOCKET>(sock);
  for (;;) {
    if (!wait_socket(s, POLLRDNORM, deadline)) return -1;
    int n = ::recv(s, buffer, capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity), 0);
    if (n >= 0) return n;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  }
}

std::optional<std::string> local_address_literal(int sock) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (::getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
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
