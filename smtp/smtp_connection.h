// The connection to the mail server: connecting (with a port in the server text), sending
// command texts and reading replies into the transcript. The server's replies are outside
// input: every read is bounded and every reply is limited in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/time_limits.h"
#include "cgi/time_limits.h"
#include "net/tls.h"

namespace postlark {

/// The transcript's capacity with its terminator: it shows at most 1999 characters, and
/// what would go past that is dropped.
constexpr std::size_t TRANSCRIPT_CAPACITY = 2000;
/// What the transcript keeps past what it shows: a secret quoted across the cut is still
/// found whole, and hidden, before the text is cut (a credentials file holds at most 4 KiB,
/// its base64 less than 6 KiB).
constexpr std::size_t TRANSCRIPT_SLACK = 8192;
/// One reply may hold at most this much in all, continuation lines included; a longer one
/// counts as failed, so an endless reply cannot eat the memory or hold the request.
constexpr std::size_t MAX_REPLY = 64 * 1024;
/// Bytes asked for by one receive.
constexpr std::size_t RECEIVE_CHUNK = 499;

/// The text of the SMTP dialogue: every command and reply in order, message texts never.
class Transcript {
 public:
  void append(std::string_view text);
  const std::string& text() const { return text_; }
  /// Keeps `address` out of what a visitor sees: `shown` stands in its place.
  void hide(std::string address, std::string shown);
  /// Keeps `secret` (a password, a login's base64) out of what anyone sees, wherever the
  /// server's replies quote it: "****" stands in its place.
  void hide_secret(std::string secret);
  /// The text as a visitor may see it: every hidden address (in any letter case) replaced.
  std::string shown_text() const;

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::string>> hidden_;
  std::vector<std::string> secrets_;
};

/// The server text split into its host and port: "mail.example.com:2525", or port 25.
/// A port that is not a number from 1 to 65535 gives an empty host, which does not resolve.
struct ServerAddress {
  std::string host;
  std::uint16_t port = 25;
};
ServerAddress parse_server(std::string_view server);

class SmtpConnection {
 public:
  SmtpConnection() = default;
  /// Ends the TLS session's record and closes the socket, whatever state the dialogue is in.
  ~SmtpConnection();
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;
  std::string local_host;  ///< the name given with HELO or EHLO, and in Message-ID lines
  int sock = -1;
  /// The step's, the dialogue's and QUIT's limits (smtp_step_ms, smtp_dialogue_ms,
  /// quit_reply_ms); set before the connect.
  TimeLimits limits;

  /// Resolves `server` and connects; 0 when connected, -1 when any step failed (a name that
  /// does not resolve, refused, timed out). Chooses `local_host`: `helo_name` when given (a
  /// checked HELONAME), else this host's fully qualified name when it is a domain name, else
  /// the address literal of the connection's local end ("[192.0.2.1]"). A dry run, which has
  /// no connection, takes the host's name in place of the literal ("localhost" without one).
  int smtp_connect(std::string_view server, const std::optional<std::string>& helo_name = std::nullopt);
  /// The name that HELO will give as far as it is known before connecting: `helo_name` when
  /// given, else this host's fully qualified name when it is a domain name; nothing when only
  /// the connection's address literal can name it. Found once: smtp_connect takes the same.
  std::optional<std::string> known_local_name(const std::optional<std::string>& helo_name);
  /// Takes `socket`, connected by someone else (the fuzz target): the dialogue's time starts now.
  void attach(int socket);
  /// The IPv4 address of a host name or dotted address in network byte order; 0 for none.
  /// "255.255.255.255" is the broadcast address, found by its characters.
  static std::uint32_t resolve_host(const std::string& name);
  /// Sends the whole text; always 0 (a failed send shows up in the reply that follows). A
  /// dry run logs `shown` in its place when given: a command that carries a secret.
  int smtp_send(std::string_view text, std::optional<std::string_view> shown = std::nullopt);
  /// Sends a text that comes in pieces (a message with files, never held whole): `next` gives
  /// each piece in turn, an empty view after the last. The pieces share one send's time, as
  /// the text sent whole by smtp_send would; the first piece that fails or runs out of time
  /// ends the sending, and no later piece is asked for or sent, so the server never takes
  /// a text with a hole as a message. The failure shows up in the reply that follows.
  void smtp_send_pieces(const std::function<std::string_view()>& next);
  /// Starts TLS on the connection (after STARTTLS's 220, or at once for implicit TLS), with
  /// the server's host name and the trusted certificates of `ca_file` or the system. Bytes
  /// the server sent behind the last reply are dropped, never read as replies. 0 when the
  /// session is up; -1 with the reason in `error`.
  int start_tls(const std::optional<std::string>& ca_file, std::string& error);
  /// The text of the last reply read, every line with its code and line end.
  const std::string& last_reply() const { return last_reply_; }
  /// True once the time of the whole dialogue (`limits.smtp_dialogue_ms` from the connect)
  /// has run out; every later send and receive then fails at once.
  bool out_of_time() const;
  /// True once a read failed or a reply ran past its limit: the dialogue is out of step, and
  /// nothing more is read.
  bool broken() const { return broken_; }
  /// Reads one reply, multi-line replies whole, appending every chunk to `transcript` as it
  /// arrives; the code of its last line (0 when that has none), or -1 when the connection
  /// closed, failed or timed out (a receive, or the whole dialogue), or the reply grew past
  /// MAX_REPLY.
  int smtp_read_reply(Transcript& transcript);
  /// Ends a dialogue that a refused step cut short, as RFC 5321 asks (4.1.1.10, 3.8: a client
  /// closes the channel only after QUIT): sends QUIT, records it and its reply in
  /// `transcript`, waiting for the reply at most `limits.quit_reply_ms`, then ends TLS as
  /// `end_tls` does. Sends nothing when the connection is broken (a failed read, a failed
  /// handshake) or the dialogue's time has run out. A dry run logs the QUIT.
  void quit_after_refusal(Transcript& transcript);
  /// Over TLS, sends close_notify (RFC 8446 6.1) within the time left, unless the connection
  /// is broken or out of time; nothing is sent or read on the connection after it.
  void end_tls();

  /// A dry run: commands and texts go into this log, and the replies are those of a server
  /// that accepts everything.
  RenderLog* render = nullptr;

 private:
  std::string host_;        // the server's host name, for TLS
  std::unique_ptr<tls::Session> tls_;
  std::string last_reply_;
  std::string pending_;     // bytes received behind the end of the last reply
  bool broken_ = false;     // a failed read leaves the dialogue out of step: read no more
  std::string last_sent_;   // for the replies of a dry run
  std::int64_t deadline_ = 0;  // monotonic ms at which the dialogue's time runs out
  std::optional<std::optional<std::string>> known_name_;  // known_local_name's answer, once found
  long step_timeout_ms() const;
};

/// The code of one reply line: leading blanks and hyphens skipped, then the number at the
/// start of the text up to the next blank or hyphen; 0 when there is none.
int reply_code(std::string_view line);

}  // namespace postlark
