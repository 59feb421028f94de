/*
 * Runs byte exchanges over a TCP socket, or over a TLS session on top of one, against an absolute
 * deadline. Each operation works out the time left just before its platform or session call and
 * fails without making that call once none remains. A series of calls given the same Deadline
 * therefore shares one time budget instead of restarting it.
 */
#include "net/channel.h"

#include "platform/platform.h"

namespace postlark::net {

Deadline::Deadline(long ms) : at_(platform::monotonic_ms() + ms) {}

long Deadline::left_ms() const {
  const std::int64_t left = at_ - platform::monotonic_ms();
  return left > 0 ? static_cast<long>(left) : 0;
}

std::unique_ptr<TcpChannel> TcpChannel::connect(const HostPort& server, const Deadline& deadline, std::string& error) {
  const std::uint32_t ip = resolve_ipv4(server.host);
  // Address 0 would reach this host on some systems: a name that did not resolve must fail.
  if (ip == 0) {
    error = "cannot resolve " + server.host;
    return nullptr;
  }
  // Measured after the look-up, so the time spent resolving is taken off what the connection may
  // use.
  const long left = deadline.left_ms();
  const int sock = left > 0 ? platform::tcp_connect(ip, server.port, left) : -1;
  if (sock < 0) {
    error = "cannot connect";
    return nullptr;
  }
  return std::unique_ptr<TcpChannel>(new TcpChannel(sock));
}

TcpChannel::~TcpChannel() { platform::close_socket(sock_); }

bool TcpChannel::send(std::string_view data, const Deadline& deadline) {
  const long left = deadline.left_ms();
  return left > 0 && platform::tcp_send(sock_, data, left);
}

long TcpChannel::receive(char* buffer, std::size_t capacity, const Deadline& deadline) {
  const long left = deadline.left_ms();
  // Expiry gives -1, not 0, since 0 means that the peer closed the channel.
  return left > 0 ? platform::tcp_receive(sock_, buffer, capacity, left) : -1;
}

std::unique_ptr<TlsChannel> TlsChannel::connect(const HostPort& server, const tls::Trust& trust,
                                                const Deadline& deadline, std::string& error) {
  std::unique_ptr<TcpChannel> tcp = TcpChannel::connect(server, deadline, error);
  if (!tcp) return nullptr;
  // With a 5000 ms deadline and 1200 ms spent connecting, at most 3800 ms remain for the
  // handshake. If it fails, tcp goes out of scope and closes the socket.
  const long left = deadline.left_ms();
  tls::Handshake handshake = left > 0 ? tls::start_client(tcp->sock_, server.host, trust, left)
                                      : tls::Handshake{nullptr, "timed out"};
  if (!handshake.session) {
    error = handshake.error;
    return nullptr;
  }
  return std::unique_ptr<TlsChannel>(new TlsChannel(std::move(tcp), std::move(handshake.session)));
}

bool TlsChannel::send(std::string_view data, const Deadline& deadline) {
  const long left = deadline.left_ms();
  return left > 0 && session_ && session_->send(data, left);
}

long TlsChannel::receive(char* buffer, std::size_t capacity, const Deadline& deadline) {
  const long left = deadline.left_ms();
  return left > 0 && session_ ? session_->receive(buffer, capacity, left) : -1;
}

bool TlsChannel::close(const Deadline& deadline) {
  const long left = deadline.left_ms();
  const bool sent = left > 0 && session_ && session_->shutdown(left);
  // Dropped even when the shutdown failed or no time was left: send and receive test session_ and
  // fail from here on, and a second close returns false. The socket stays open until the channel
  // is destroyed.
  session_.reset();
  return sent;
}

}  // namespace postlark::net
