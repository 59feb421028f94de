// A connection to a server with a deadline: the byte channel that the protocol clients write
// their requests to and read the answers from. TCP today; a TLS channel is another
// implementation of the same interface. The peer's bytes are the caller's to bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/address.h"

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
  explicit TcpChannel(int sock) : sock_(sock) {}
  int sock_;
};

}  // namespace postlark::net
