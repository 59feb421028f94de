#include "tests/support/process.h"

#include "tests/support/windows_build.h"

#include "cgi/response_page.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace postlark_test {

namespace {

// The Windows build under test, when POSTLARK_TEST_WINDOWS names its settings file: lines
// "program=PATH" (postlark.exe), "runner=PATH" (wine) and "env=NAME=VALUE" (the runner's own
// settings, given to every run that does not set them itself).
struct WindowsBuild {
  std::string program;
  std::string runner;
  std::vector<std::pair<std::string, std::string>> env;
};

const WindowsBuild* windows_build() {
  static const WindowsBuild* build = []() -> const WindowsBuild* {
    const char* file = std::getenv("POSTLARK_TEST_WINDOWS");
    if (!file || !*file) return nullptr;
    std::ifstream in(file);
    if (!in) throw std::runtime_error(std::string("POSTLARK_TEST_WINDOWS: cannot read ") + file);
    auto* b = new WindowsBuild;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("program=", 0) == 0) b->program = line.substr(8);
      if (line.rfind("runner=", 0) == 0) b->runner = line.substr(7);
      std::size_t eq = line.find('=', 4);
      if (line.rfind("env=", 0) == 0 && eq != std::string::npos)
        b->env.emplace_back(line.substr(4, eq - 4), line.substr(eq + 1));
    }
    if (b->program.empty() || b->runner.empty())
      throw std::runtime_error(std::string("POSTLARK_TEST_WINDOWS: no program or runner in ") + file);
    return b;
  }();
  return build;
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string program_path() { return windows_build() ? windows_build()->program : POSTLARK_BIN; }

bool testing_windows_build() { return windows_build() != nullptr; }

namespace {

// Puts a link to `program` at `path`, for a run under the runner whose start path must be
// `path`: only an absolute path without backslashes in a folder that exists can hold it.
bool start_program_at(const std::string& program, const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos) return false;
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char target[4096];
  if (!realpath(program.c_str(), target)) return false;
  char existing[4096];
  if (realpath(path.c_str(), existing)) return std::string(existing) == target;
  return symlink(target, path.c_str()) == 0;
}

}  // namespace
std::string source_dir() { return POSTLARK_SOURCE_DIR; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
ProcessResult run_once(const ProcessRun& run);
}  // namespace

ProcessResult run_process(const ProcessRun& run) {
  ProcessResult result = run_once(run);
  // Under many runs at once, wine now and then ends a run with status 1 before the program
  // starts: not a byte on either stream. The program never ends so (a request always answers,
  // the tool always says why), so such a run is the runner's and is made once more.
  if (windows_build() && result.exit_status == 1 && result.out.empty() && result.err.empty() && !result.timed_out)
    result = run_once(run);
  return result;
}

namespace {

ProcessResult run_once(const ProcessRun& run) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec: a child started from another thread must not hold these pipes open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    return result;

  std::vector<std::string> env_strings;
  for (const auto& [name, value] : run.env) env_strings.push_back(name + "=" + value);
  // The Windows build runs under its runner (wine), which makes the start path the program's
  // full path in Windows' form. The runner's own settings pass through to it.
  const WindowsBuild* windows = windows_build();
  const char* runner = windows ? windows->runner.c_str() : nullptr;
  if (windows) {
    for (const auto& [name, value] : windows->env) {
      bool set_by_test = false;
      for (const auto& e : run.env) set_by_test = set_by_test || e.first == name;
      if (!set_by_test) env_strings.push_back(name + "=" + value);
    }
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings;
  if (runner) {
    std::string start = run.program;
    if (!run.argv0.empty() && run.argv0 != run.program) {
      // The start path is given by putting the program there, when it names a place that can
      // hold it; otherwise this run shows a difference of the builds and is not made.
      if (!start_program_at(run.program, run.argv0)) {
        result.not_run = windows_difference(Difference::kStartPath);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return result;
      }
      start = run.argv0;
    }
    arg_strings = {runner, start};
  } else {
    arg_strings = {run.argv0.empty() ? run.program : run.argv0};
  }
  arg_strings.insert(arg_strings.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
    execve(runner ? runner : run.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  int in_fd = in_pipe[1];
  if (run.input.empty() && !run.keep_stdin_open) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) { fds[n] = {out_fd, POLLIN, 0}; out_i = n++; }
    if (err_fd >= 0) { fds[n] = {err_fd, POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0 && written < run.input.size()) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    int r = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[65536];
    if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = read(out_fd, buf, sizeof buf);
      if (k > 0) result.out.append(buf, k); else { close(out_fd); out_fd = -1; }
    }
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = read(err_fd, buf, sizeof buf);
      if (k > 0) result.err.append(buf, k); else { close(err_fd); err_fd = -1; }
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = write(in_fd, run.input.data() + written, run.input.size() - written);
      if (k > 0) written += k;
      if (k < 0 || written == run.input.size()) {
        if (!run.keep_stdin_open || k < 0) { close(in_fd); in_fd = -1; }
      }
    }
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (in_fd >= 0) close(in_fd);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

bool differs_by_design(const ProcessResult& r, const std::string& what) {
  if (r.not_run.empty()) return false;
  std::printf("[ windows  ] %s: %s\n", what.c_str(), r.not_run.c_str());
  return true;
}

Site::Site() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/postlark-site-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  if (symlink(program_path().c_str(), program().c_str()) != 0) throw std::runtime_error("symlink failed");
}

Site::~Site() {
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void Site::write(const std::string& rel, const std::string& content) const {
  std::string path = dir_ + "/" + rel;
  for (size_t i = dir_.size() + 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void Site::copy_fixture(const std::string& fixture, const std::string& rel) const {
  write(rel, read_file(source_dir() + "/tests/data/" + fixture));
}

std::string Site::read(const std::string& rel) const { return read_file(dir_ + "/" + rel); }

bool Site::exists(const std::string& rel) const {
  struct stat st;
  return stat((dir_ + "/" + rel).c_str(), &st) == 0;
}

ProcessResult Site::post(const std::string& query, const std::string& body, const Env& extra) const {
  Env env{{"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", std::to_string(body.size())},
          {"QUERY_STRING", query}};
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& e : env)
      if (e.first == name) { e.second = value; replaced = true; }
    if (!replaced) env.emplace_back(name, value);
  }
  return run(env, body);
}

ProcessResult Site::run(const Env& env, const std::string& input) const {
  ProcessRun r;
  r.program = program();
  r.env = env;
  r.input = input;
  return run_process(r);
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string as_page_text(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
  return out;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 413: return "413 Payload Too Large";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
  }
  return "unknown status " + std::to_string(status);
}

std::string page_opening(const std::string& charset) {
  return "<!DOCTYPE html>\r\n<HTML>\r\n<meta charset=\"" + charset +
         "\">\r\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n";
}

std::string program_page_start(const std::string& title, const std::string& charset, const std::string& lang) {
  std::string start = page_opening(charset);
  start.replace(start.find("<HTML>"), 6, "<HTML lang=\"" + lang + "\">");
  return start + crlf(std::string(postlark::BUILT_IN_STYLE)) + "<TITLE>" + title + "</TITLE>\r\n<main>\r\n<h1>" + title +
         "</h1>\r\n";
}

std::string page_head(int status, const std::string& title, const std::string& charset) {
  std::string head = "Status: " + status_text(status) + "\r\n";
  if (status == 405) head += "Allow: POST\r\n";
  head += "Content-type: text/html; charset=" + charset + "\r\n\r\n";
  return head + (title.empty() ? page_opening(charset) : program_page_start(title, charset));
}

std::string failure_page(int status, const std::string& title, const std::string& message) {
  return page_head(status, title) + crlf(message) + (title.empty() ? "" : PAGE_END);
}

}  // namespace postlark_test
