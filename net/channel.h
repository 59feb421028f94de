// A connection to a server with a deadline: the byte channel that the protocol clients write
// their requests to and read the answers from, over TCP or over TLS (net/tls.h) on TCP. The
// peer's bytes are the caller's to bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/address.h"
#include "net/tls.h"

namespace postlark::net {

/// A moment on the monotonic clock by which an exchange must be over.
class Deadline {
 public:
  /// The moment `ms` milliseconds from now.
  explicit Deadline(long ms);
  /// The milliseconds left, 0 once the moment has passed.
  long left_ms() const;

 private:
  std::int64_t at_;
};

/// A connected channel of bytes to a peer. Every call waits at most until the deadline.
class Channel {
 public:
  virtual ~Channel() = default;
  /// Sends all of `data`; false when the connection failed or the time ran out.
  virtual bool send(std::string_view data, const Deadline& deadline) = 0;
  /// Receives at most `capacity` bytes; their number, 0 when the peer closed the channel, -1
  /// on an error or when the time ran out.
  virtual long receive(char* buffer, std::size_t capacity, const Deadline& deadline) = 0;
};

/// A TCP connection (IPv4).
class TcpChannel : public Channel {
 public:
  /// Connects to `server` (its name looked up first, within the deadline's time as the
  /// resolver allows); nothing, with the reason in `error` ("cannot resolve", "cannot
  /// connect"), when that fails or the time runs out.
  static std::unique_ptr<TcpChannel> connect(const HostPort& server, const Deadline& deadline, std::string& error);
  /// Closes the socket.
  ~TcpChannel() override;
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;

  bool send(std::string_view data, const Deadline& deadline) override;
  long receive(char* buffer, std::size_t capacity, const Deadline& deadline) override;

 private:
  friend class TlsChannel;
  explicit TcpChannel(int sock) : sock_(sock) {}
  int sock_;
};

/// A TLS session (TLS 1.2 or later, the server's certificate verified: its chain against the
/// trusted certificates, its names against the host) over a TCP connection.
class TlsChannel : public Channel {
 public:
  /// Connects to `server` as TcpChannel::connect does, then makes the handshake with
  /// `server.host` as the name to verify, all within the deadline. Nothing, with the reason
  /// in `error` (TcpChannel's, or the handshake's in plain words: "certificate has expired",
  /// "host name mismatch", "timed out", ...), when that fails.
  static std::unique_ptr<TlsChannel> connect(const HostPort& server, const tls::Trust& trust,
                                             const Deadline& deadline, std::string& error);
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  bool send(std::string_view data, const Deadline& deadline) override;
  long receive(char* buffer, std::size_t capacity, const Deadline& deadline) override;
  /// Ends the session with close_notify (RFC 8446 6.1) within the deadline; nothing is sent
  /// or received after it. False when it could not be sent.
  bool close(const Deadline& deadline);

 private:
  TlsChannel(std::unique_ptr<TcpChannel> tcp, std::unique_ptr<tls::Session> session)
      : tcp_(std::move(tcp)), session_(std::move(session)) {}
  // The session goes before the socket under it.
  std::unique_ptr<TcpChannel> tcp_;
  std::unique_ptr<tls::Session> session_;
};

}  // namespace postlark::net
