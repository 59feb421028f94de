// A private redis-server for tests: Debian's program, started on a free loopback port with
// its own configuration (nothing kept on disk), stopped by its process id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "cgi/template_config.h"
#include "guard/redis_client.h"

namespace postlark_test {

class RedisServer {
 public:
  /// Starts the server, with `password` as its requirepass when given; `running()` tells.
  explicit RedisServer(std::optional<std::string> password = std::nullopt);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  /// False when redis-server is not installed or did not answer PING within 10 s.
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  /// The server as a STATESERVER names it.
  postlark::StateServer address(std::uint32_t database = 0) const { return {"127.0.0.1", port_, database}; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  /// Runs one command on a connection of its own (authenticated); its reply.
  postlark::guard::RedisReply command(const std::vector<std::string>& args) const;
  /// Stops the server (SIGKILL when SIGTERM does not end it within 5 s) and waits for it.
  void stop();

 private:
  std::optional<std::string> password_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace postlark_test
