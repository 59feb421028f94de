// The build for a system without hiredis (Windows): a template that names a state server
// gets the state error of a server that cannot be reached, with this reason.
#include "guard/redis_client.h"

namespace postlark::guard {

namespace {
constexpr std::string_view UNAVAILABLE = "Redis is not available on this system";
}  // namespace

RedisReplyReader::RedisReplyReader() = default;
RedisReplyReader::~RedisReplyReader() = default;

bool RedisReplyReader::feed(std::string_view) { return false; }

std::optional<RedisReply> RedisReplyReader::next(std::string& error) {
  error = std::string(UNAVAILABLE);
  return std::nullopt;
}

std::string redis_command(const std::vector<std::string>&) { return {}; }

RedisConnection::~RedisConnection() = default;

void RedisConnection::close() {}

bool RedisConnection::connect(const std::string&, std::uint16_t, long, std::string& error) {
  error = std::string(UNAVAILABLE);
  return false;
}

std::optional<std::vector<RedisReply>> RedisConnection::run(const std::vector<std::vector<std::string>>&, long,
                                                            std::string& error) {
  error = std::string(UNAVAILABLE);
  return std::nullopt;
}

}  // namespace postlark::guard
