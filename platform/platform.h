// The one layer between Postlark and the operating system: text-mode standard streams,
// the working directory and file paths, the data file, the environment, the clock and
// stream sockets. A build for another system puts its own calls behind the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace postlark::platform {

// --- Text-mode streams -------------------------------------------------------------

/// Converts `text` the way a text-mode output stream stores it: every LF becomes CR LF
/// (so a CR LF already in the text becomes CR CR LF). Every other byte is unchanged.
std::string to_text_mode_output(std::string_view text);

/// Converts raw bytes the way a text-mode input stream delivers them: a CR LF pair becomes
/// LF, a CR not followed by LF stays, and a byte 26 (Ctrl-Z) ends the text there.
std::string from_text_mode_input(std::string_view raw);

/// `from_text_mode_input` in place (the text never grows).
void text_mode_input_in_place(std::string& text);

/// Appends `text` to standard output through the text-mode conversion. Output is held in
/// memory and reaches the web server at `flush_stdout` (or at the end of the process).
void write_stdout(std::string_view text);

/// Appends `bytes` to standard output as they are, without the text-mode conversion.
void write_stdout_raw(std::string_view bytes);

/// Takes everything that standard output holds and has not written out yet.
std::string take_stdout();

/// Writes out everything `write_stdout` holds; loops on short writes.
void flush_stdout();

/// Writes `line` to standard error at once, unbuffered and unconverted, in one write where
/// the system allows (CGI servers copy it into their error log).
void write_stderr(std::string_view line);

// --- The system log -------------------------------------------------------------------

/// How much a line of the system log asks for the administrator's attention, as syslog(3)
/// names it: LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO.
enum class LogSeverity { error, warning, notice, info };

/// Hands `message` (one line, without its line end) to the system log with `severity`: on
/// POSIX syslog(3) as "postlark" with the process id, facility user, the message given as
/// the argument of a fixed "%s" (never as the format); nothing when no log daemon listens.
/// On Windows it does nothing: the line stays on standard error only.
void system_log(LogSeverity severity, std::string_view message);

/// Reads at most `limit` bytes from standard input (never more: a web server may keep the
/// pipe open after the body), then converts them as a text-mode stream. Fewer bytes when the
/// input ends early; nothing when the bytes have not all come within `timeout_ms`.
std::optional<std::string> read_stdin_text(std::size_t limit, long timeout_ms);

/// `read_stdin_text` without the text-mode conversion: the bytes as they came (the parts of
/// a multipart body, whose files are binary).
std::optional<std::string> read_stdin_bytes(std::size_t limit, long timeout_ms);

// --- Files and the working directory -------------------------------------------------

/// Maps a path written with backslashes as separators to this system's form.
std::string native_path(std::string_view path);

/// Makes `dir` (backslash separators allowed) the working directory; false when that fails.
bool set_current_directory(std::string_view dir);

/// Reads the whole file at `path` (backslash separators allowed) as a text-mode stream.
/// Nothing when the file cannot be opened or read (a folder, a read error).
std::optional<std::string> read_text_file(std::string_view path);

/// Why `read_text_file` of `path` fails, in the system's words ("No such file or directory",
/// "not a regular file"); empty when the file can be opened.
std::string file_read_error(std::string_view path);

/// True when `path` names a folder.
bool is_directory(std::string_view path);

/// Reads a file that holds a secret, as raw bytes, at most `limit` of them. Nothing, with the
/// reason in `why`, when it cannot be read, is not a regular file, is larger than `limit`, or
/// when others than its owner and group may read it or anyone but its owner may write it
/// (a secret that other users of the machine can see is no secret).
std::optional<std::string> read_private_file(std::string_view path, std::size_t limit, std::string& why);

/// A file opened for appending records, created when missing with read and write for its
/// owner and read for its group (records hold visitors' personal data). Closed by its
/// destructor.
class AppendFile {
 public:
  /// Opens `path` (backslash separators allowed) for appending; `is_open` tells the result.
  explicit AppendFile(std::string_view path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  /// Under an exclusive lock that every writer takes: removes one byte 26 that ends the file,
  /// then writes `bytes` at its end in one write (looping on short writes). False on error.
  bool append_locked(std::string_view bytes);
  /// The system's reason for the last failure (of the opening or of `append_locked`).
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

/// A small file of state that many processes read and change in place. The constructor
/// opens it, creating it when missing with read and write for its owner only (it holds a
/// key), and takes an exclusive lock that every opener takes; the destructor lets go of the
/// lock and closes it. Anything but a regular file (a folder, a FIFO) is refused.
class LockedFile {
 public:
  /// Opens and locks `path` (backslash separators allowed); `is_open` tells the result.
  explicit LockedFile(std::string_view path);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  /// True when the opening created the file.
  bool created() const { return created_; }
  /// The file's size in bytes; -1 on error.
  std::int64_t size();
  /// Reads exactly `count` bytes at `offset`; false on error or when the file ends before.
  bool read_at(std::uint64_t offset, char* buffer, std::size_t count);
  /// Writes all of `bytes` at `offset`; false on error.
  bool write_at(std::uint64_t offset, std::string_view bytes);
  /// Makes the file exactly `size` bytes long; bytes added are zero.
  bool resize(std::uint64_t size);
  /// The system's reason for the last failure.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool created_ = false;
  std::string error_;
};

/// True when `a` and `b` (backslash separators allowed) name one existing file.
bool same_file(std::string_view a, std::string_view b);

/// The absolute path of the existing file `path` with every link, "." and ".." resolved;
/// nothing when it cannot be resolved.
std::optional<std::string> canonical_path(std::string_view path);

// --- Environment and clock -------------------------------------------------------------

/// The value of the environment variable `name` (exact name), or null.
const char* get_env(const char* name);

/// Sets the environment variable `name` to `value` for this process (the administrator's
/// --render); false when the system refuses it.
bool set_env(const std::string& name, const std::string& value);

/// The value of the first environment variable whose name equals `name` without regard to
/// the case of ASCII letters, or null.
const char* find_env_nocase(std::string_view name);

/// Milliseconds on a clock that only moves forward, for deadlines.
std::int64_t monotonic_ms();

/// Seconds since 1970-01-01 00:00 UTC, on the wall clock.
std::int64_t unix_time();

/// Fills `out` with `count` bytes from the system's source of secure random numbers; false
/// when it gives none.
bool random_bytes(unsigned char* out, std::size_t count);

/// The local time now.
std::tm local_time_now();

/// The local time zone offset of `t` as "+hhmm" / "-hhmm".
std::string zone_offset(const std::tm& t);

/// An offset of `seconds_east` of UTC as "+hhmm" / "-hhmm".
std::string zone_offset_text(long seconds_east);

/// A text that no other message made on this host has: the clock in nanoseconds, the
/// process id and a count of the calls.
std::string unique_token();

/// The name of this host, or nothing.
std::optional<std::string> local_host_name();

/// The fully qualified name of this host: the name of `local_host_name` when it holds a
/// dot, else the canonical name that the resolver gives for it (on POSIX c-ares, /etc/hosts
/// then the DNS, at most 10 s; on Windows getaddrinfo with AI_CANONNAME) when that holds a
/// dot; nothing when neither does. The name's characters are not checked.
std::optional<std::string> fully_qualified_host_name();

// --- Stream sockets (IPv4) -------------------------------------------------------------

/// The IPv4 address of a dotted address text as inet_addr reads it, in network byte order;
/// nothing for a text that is not one (INADDR_NONE).
std::optional<std::uint32_t> parse_ipv4(const char* text);

/// The first IPv4 address that the resolver gives for `name`, in network byte order;
/// nothing when it gives none.
std::optional<std::uint32_t> lookup_ipv4(const char* name);

/// Connects a TCP socket to `address`:`port` (network byte order address, host order port),
/// giving up after `timeout_ms`. The socket, or -1.
int tcp_connect(std::uint32_t address, std::uint16_t port, long timeout_ms);

/// Closes a socket that tcp_connect gave.
void close_socket(int sock);

/// Sends all of `data`, looping on short sends, waiting at most `timeout_ms` in all; a closed
/// peer never raises a signal. False when the connection failed or the time ran out.
bool tcp_send(int sock, std::string_view data, long timeout_ms);

/// Receives at most `capacity` bytes into `buffer`, waiting at most `timeout_ms`.
/// The number of bytes, 0 when the peer closed the connection, -1 on error or time-out.
long tcp_receive(int sock, char* buffer, std::size_t capacity, long timeout_ms);

/// The address of the local end of the connected socket `sock` as an address literal of
/// RFC 5321 4.1.3: "[192.0.2.1]", or "[IPv6:2001:db8::1]" for IPv6; nothing when the
/// system cannot say.
std::optional<std::string> local_address_literal(int sock);

}  // namespace postlark::platform
