// TLS as a client, for the mail server's connection and the HTTPS channel. One backend file
// implements it (tls_openssl.cpp, or tls_schannel.cpp on Windows); only that file includes the
// library's headers. The session reads and writes through the platform's socket calls, so
// every step keeps its time-out. The peer's certificate is always verified.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace postlark::tls {

/// An established TLS session over a connected socket.
class Session {
 public:
  virtual ~Session() = default;
  /// Sends all of `data` within `timeout_ms`; false when the connection failed or timed out.
  virtual bool send(std::string_view data, long timeout_ms) = 0;
  /// Receives at most `capacity` bytes within `timeout_ms`: the number of bytes, 0 when the
  /// peer closed the session, -1 on error or time-out (as platform::tcp_receive).
  virtual long receive(char* buffer, std::size_t capacity, long timeout_ms) = 0;
  /// Ends the session as RFC 8446 6.1 asks: sends close_notify within `timeout_ms`, without
  /// waiting for the server's own. False when it could not be sent (a broken session, a
  /// closed connection, the time ran out). Nothing is sent or received after it.
  virtual bool shutdown(long timeout_ms) = 0;
};

/// What a handshake gives: the session, or the reason it failed in plain words
/// ("certificate has expired", "host name mismatch", "timed out", ...).
struct Handshake {
  std::unique_ptr<Session> session;
  std::string error;
};

/// The certificates a client trusts: the PEM file `ca_file` alone when given (a template's
/// section names it: `ca_section`, "SMTPCA", appears in the reason when the file cannot be
/// read), or else the system's trusted certificates.
struct Trust {
  std::optional<std::string> ca_file;
  std::string_view ca_section = "SMTPCA";
};

/// Starts TLS 1.2 or later on `sock` as a client of `host` (a name: SNI and the certificate's
/// names; an IPv4 address: the certificate's IP entries), verifying the chain against
/// `trust`. The whole handshake ends within `timeout_ms`.
Handshake start_client(int sock, const std::string& host, const Trust& trust, long timeout_ms);

/// The reason of a handshake whose CA file cannot be read: "the certificates of the <SMTPCA>
/// file cannot be read".
std::string unreadable_ca_reason(std::string_view ca_section);

}  // namespace postlark::tls
