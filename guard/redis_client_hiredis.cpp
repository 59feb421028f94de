// hiredis reads and writes the protocol; the bytes travel over the platform's sockets, so
// every wait has its time-out and no look-up goes through the C library's resolver.
#include <hiredis/hiredis.h>

#include "guard/redis_client.h"
#include "platform/platform.h"

namespace postlark::guard {

namespace {

redisReader* as_reader(void* p) { return static_cast<redisReader*>(p); }

// The most elements of one array reply. hiredis 0.14 allocates an array as long as its
// header announces before a single element has come ("*100000000" would take 800 MB): a
// longer array is refused before it is made, and the reader reports it as an error.
constexpr int MAX_REDIS_ARRAY = 1024;

redisReplyObjectFunctions library_functions;  // hiredis's own, taken from the first reader made
redisReplyObjectFunctions bounded_functions;

void* create_bounded_array(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > MAX_REDIS_ARRAY) return nullptr;
  return library_functions.createArray(task, elements);
}

redisReader* make_reader() {
  redisReader* reader = redisReaderCreate();
  if (!reader || !reader->fn) return reader;
  if (!bounded_functions.createArray) {
    library_functions = *reader->fn;
    bounded_functions = library_functions;
    bounded_functions.createArray = create_bounded_array;
  }
  reader->fn = &bounded_functions;
  return reader;
}

RedisReply convert(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS: out.type = RedisReply::Type::status; break;
    case REDIS_REPLY_ERROR: out.type = RedisReply::Type::error; break;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::Type::integer; break;
    case REDIS_REPLY_STRING: out.type = RedisReply::Type::string; break;
    case REDIS_REPLY_ARRAY: out.type = RedisReply::Type::array; break;
    default: out.type = RedisReply::Type::nil; break;
  }
  if (r.type == REDIS_REPLY_INTEGER) out.integer = r.integer;
  if ((r.type == REDIS_REPLY_STATUS || r.type == REDIS_REPLY_ERROR || r.type == REDIS_REPLY_STRING) && r.str)
    out.text.assign(r.str, r.len);
  if (r.type == REDIS_REPLY_ARRAY)
    for (std::size_t i = 0; i < r.elements; ++i)
      if (r.element[i]) out.elements.push_back(convert(*r.element[i]));
  return out;
}

}  // namespace

RedisReplyReader::RedisReplyReader() : reader_(make_reader()) {}

RedisReplyReader::~RedisReplyReader() {
  if (reader_) redisReaderFree(as_reader(reader_));
}

bool RedisReplyReader::feed(std::string_view bytes) {
  // Bound what a server can make this process hold: hiredis keeps every byte fed until a
  // reply is whole, and builds arrays as large as their announced length once they come.
  if (!reader_ || bytes.size() > MAX_REDIS_REPLY - fed_) return false;
  fed_ += bytes.size();
  return redisReaderFeed(as_reader(reader_), bytes.data(), bytes.size()) == REDIS_OK;
}

std::optional<RedisReply> RedisReplyReader::next(std::string& error) {
  if (!reader_) {
    error = "no memory for the reader of replies";
    return std::nullopt;
  }
  void* reply = nullptr;
  if (redisReaderGetReply(as_reader(reader_), &reply) != REDIS_OK) {
    error = "the answer is not the Redis protocol (" + std::string(as_reader(reader_)->errstr) + ")";
    return std::nullopt;
  }
  if (!reply) return std::nullopt;
  RedisReply out = convert(*static_cast<redisReply*>(reply));
  freeReplyObject(reply);
  return out;
}

std::string redis_command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(), lengths.data());
  std::string out;
  if (length > 0 && formatted) out.assign(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return out;
}

RedisConnection::~RedisConnection() { close(); }

void RedisConnection::close() {
  if (socket_ >= 0) platform::close_socket(socket_);
  socket_ = -1;
}

bool RedisConnection::connect(const std::string& host, std::uint16_t port, long timeout_ms, std::string& error) {
  close();
  std::optional<std::uint32_t> address = platform::parse_ipv4(host.c_str());
  if (!address) address = platform::lookup_ipv4(host.c_str());
  const std::string where = host + ":" + std::to_string(port);
  if (!address) {
    error = "the name " + host + " has no IPv4 address";
    return false;
  }
  socket_ = platform::tcp_connect(*address, port, timeout_ms);
  if (socket_ < 0) {
    error = "cannot connect to " + where + " within " + std::to_string(timeout_ms) + " ms";
    return false;
  }
  return true;
}

std::optional<std::vector<RedisReply>> RedisConnection::run(const std::vector<std::vector<std::string>>& commands,
                                                            long timeout_ms, std::string& error) {
  if (socket_ < 0) {
    error = "not connected";
    return std::nullopt;
  }
  std::string batch;
  for (const auto& command : commands) batch += redis_command(command);
  const long total_ms = timeout_ms * static_cast<long>(commands.size());
  const std::int64_t deadline = platform::monotonic_ms() + total_ms;
  if (!platform::tcp_send(socket_, batch, total_ms)) {
    error = "the server does not take the command";
    close();
    return std::nullopt;
  }
  RedisReplyReader reader;
  std::vector<RedisReply> replies;
  char buffer[4096];
  while (replies.size() < commands.size()) {
    std::optional<RedisReply> reply = reader.next(error);
    if (reply) {
      replies.push_back(std::move(*reply));
      continue;
    }
    if (!error.empty()) break;
    const std::int64_t left = deadline - platform::monotonic_ms();
    const long got = left > 0 ? platform::tcp_receive(socket_, buffer, sizeof buffer, static_cast<long>(left)) : -1;
    if (got < 0) error = "no answer within " + std::to_string(timeout_ms) + " ms";
    else if (got == 0) error = "the server closed the connection";
    else if (!reader.feed(std::string_view(buffer, static_cast<std::size_t>(got))))
      error = "the answer is longer than " + std::to_string(MAX_REDIS_REPLY) + " bytes";
    if (!error.empty()) break;
  }
  if (replies.size() < commands.size()) {
    close();
    return std::nullopt;
  }
  return replies;
}

}  // namespace postlark::guard
