// The client of the state server: one connection to Redis, commands as lists of arguments,
// replies as typed values. The only header over hiredis (redis_client_hiredis.cpp; the
// Windows build has no hiredis: redis_client_unavailable.cpp). The connection runs over the
// platform's sockets with their time-outs. Replies come from a peer: each is bounded in size
// and depth before anything reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postlark::guard {

/// The most bytes of replies read for one batch of commands: Postlark's replies are a few
/// integers and keys of 32 bytes; a server that sends more is answering something else.
constexpr std::size_t MAX_REDIS_REPLY = 64 * 1024;

/// One reply of the Redis protocol (RESP 2).
struct RedisReply {
  enum class Type { status, error, integer, string, nil, array };
  Type type = Type::nil;
  std::int64_t integer = 0;          ///< an integer reply
  std::string text;                  ///< a status, error or string reply
  std::vector<RedisReply> elements;  ///< an array reply
};

/// The replies in a stream of bytes, read as they come.
class RedisReplyReader {
 public:
  RedisReplyReader();
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  /// Adds bytes received. False when the bytes fed in all pass MAX_REDIS_REPLY.
  bool feed(std::string_view bytes);
  /// The next whole reply; nothing when more bytes are needed, or, with `error` set, when the
  /// bytes are not the protocol (or nest arrays deeper than hiredis reads: 7 levels).
  std::optional<RedisReply> next(std::string& error);

 private:
  void* reader_ = nullptr;  // hiredis's reader
  std::size_t fed_ = 0;
};

/// `args` as one command of the protocol (an array of bulk strings), ready to send.
std::string redis_command(const std::vector<std::string>& args);

/// A connection to one Redis server. Closed by its destructor.
class RedisConnection {
 public:
  RedisConnection() = default;
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  /// Connects to `host` (a domain name, looked up as the mail server's is, or an IPv4
  /// address) at `port`, giving up after `timeout_ms`. False, with the reason in `error`,
  /// when the name has no address or the connection fails; on a system without the client,
  /// always false ("Redis is not available on this system").
  bool connect(const std::string& host, std::uint16_t port, long timeout_ms, std::string& error);

  /// Sends `commands` in one write and reads one reply to each, each command waiting at most
  /// `timeout_ms` for its reply. Nothing, with the reason in `error`, when the connection
  /// fails, a reply is late or not the protocol, or the replies pass MAX_REDIS_REPLY; the
  /// connection is closed then. An error reply of the server is a reply like any other.
  std::optional<std::vector<RedisReply>> run(const std::vector<std::vector<std::string>>& commands, long timeout_ms,
                                             std::string& error);

  bool is_open() const { return socket_ >= 0; }

 private:
  void close();
  int socket_ = -1;
};

}  // namespace postlark::guard
