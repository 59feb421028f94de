/*
 * Runs one redis-server child process and talks to it over a fresh client connection per command.
 * The constructor forks the child, then polls it through command(), so port_ and password_ must be
 * set before that loop begins. pid_ carries the state: above zero there is a child to end, and
 * stop() puts it back to -1. The destructor ends the child before it removes the directory the
 * child was given.
 */
#include "tests/support/redis_server.h"

#include "tests/support/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace postlark_test {

namespace {

constexpr const char* REDIS_SERVER = "/usr/bin/redis-server";


}  // namespace

RedisServer::RedisServer(std::optional<std::string> password) : password_(std::move(password)) {
  if (::access(REDIS_SERVER, X_OK) != 0) return;
  char scratch[] = "/tmp/postlark-redis-XXXXXX";
  if (!::mkdtemp(scratch)) return;
  dir_ = scratch;
  port_ = free_loopback_port();
  std::vector<std::string> args = {REDIS_SERVER, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir_,
                                   "--logfile", dir_ + "/redis.log", "--daemonize", "no"};
  if (password_) {
    args.push_back("--requirepass");
    args.push_back(*password_);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, which must stay unchanged until execv has
    // copied them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(REDIS_SERVER, argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // While the server is still starting, the refused connection comes back as an error reply, so
    // the loop just tries again.
    postlark::guard::RedisReply pong = command({"PING"});
    if (pong.type == postlark::guard::RedisReply::Type::status && pong.text == "PONG") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
}

RedisServer::~RedisServer() {
  stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

postlark::guard::RedisReply RedisServer::command(const std::vector<std::string>& args) const {
  postlark::guard::RedisConnection connection;
  std::string error;
  postlark::guard::RedisReply failed;
  failed.type = postlark::guard::RedisReply::Type::error;
  if (!connection.connect("127.0.0.1", port_, 1000, error)) {
    failed.text = error;
    return failed;
  }
  std::vector<std::vector<std::string>> batch;
  if (password_) batch.push_back({"AUTH", *password_});
  batch.push_back(args);
  // AUTH, when sent, comes first in the batch, so the last reply belongs to the caller's command.
  auto replies = connection.run(batch, 5000, error);
  if (!replies) {
    failed.text = error;
    return failed;
  }
  return replies->back();
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    // A match also reaps the child, so no zombie remains.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace postlark_test
