// The body is read as it comes: its buffer grows with the bytes that arrived, so a client
// that announces a large body and sends little of it holds memory for what it sent, not for
// what it announced. The reader itself on a pipe in place of standard input (every byte
// kept, never one past the length, the time-out), then the built program as a process, its
// resident size's high-water mark read from /proc while it waits, and its peak over the
// whole request from /usr/bin/time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

constexpr std::size_t MIB = 1048576;

// Unread bytes in a pipe (asked on either end).
int unread_bytes(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Standard input replaced by a pipe for the life of the object; `write_end` is the other end.
class PipedStdin {
 public:
  PipedStdin() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    saved_ = dup(0);
    EXPECT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    write_end = fds[1];
    signal(SIGPIPE, SIG_IGN);
  }
  ~PipedStdin() {
    close_write_end();
    restore();
  }
  // Standard input as it was: the pipe's read end closes, and a writer still blocked on it
  // gets an error and returns.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 0);
    close(saved_);
    saved_ = -1;
  }
  void close_write_end() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  int write_end = -1;

 private:
  int saved_ = -1;
};

// Writes all of `bytes` to `fd` (blocking: the reader takes them as they come).
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

TEST(BodyRead, EveryByteUpToTheLengthAcrossTheBufferSizes) {
  // Around the first size of the buffer and the doublings after it, and the largest body;
  // `sent` bytes arrive (then the pipe closes) for a length of `limit`.
  struct Case {
    std::size_t limit, sent;
  } cases[] = {
      {0, 10},
      {7, 3},
      {7, 7},
      {MIB - 1, MIB - 1},
      {MIB, MIB},
      {MIB + 1, MIB + 1},
      {2 * MIB + 1, 2 * MIB + 1},
      {25 * MIB, 25 * MIB},
      {25 * MIB, 3 * MIB + 5},  // short: what came
      {25 * MIB, 0},
      {3 * MIB, 3 * MIB + 100},  // more than the length: the rest stays unread
      {MIB, MIB + 1},
  };
  const std::string source = scrambled_bytes(25 * MIB + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.limit) + ", " + std::to_string(c.sent) + " bytes sent");
    PipedStdin in;
    const std::string sent = source.substr(0, c.sent);
    std::thread writer([&] {
      write_all(in.write_end, sent);
      // Bytes past the length (fewer than a pipe holds) stay in it, and it stays open, so
      // that they can be counted.
      if (c.sent <= c.limit) in.close_write_end();
    });
    std::optional<std::string> got = postlark::platform::read_stdin_bytes(c.limit, 60000);
    writer.join();
    const int left = c.sent > c.limit ? unread_bytes(in.write_end) : 0;
    ASSERT_TRUE(got.has_value());
    const std::size_t expected = c.sent < c.limit ? c.sent : c.limit;
    EXPECT_EQ(got->size(), expected);
    EXPECT_TRUE(*got == source.substr(0, expected)) << "the bytes differ from those sent";
    EXPECT_EQ(left, static_cast<int>(c.sent > c.limit ? c.sent - c.limit : 0));
    // One byte to spare for the form's reader, and never more than the length and that byte.
    EXPECT_GT(got->capacity(), got->size());
    if (c.limit >= 64) {
      EXPECT_LE(got->capacity(), c.limit + 1);
    }
  }
}

TEST(BodyRead, TheTextFormTurnsLineEndsAfterGrowing) {
  // CR LF pairs on each side of the first size of the buffer, one of them across its end.
  std::string sent = std::string(MIB - 1, 'a') + "\r\n" + std::string(MIB, 'b') + "\r\nc";
  PipedStdin in;
  std::thread writer([&] {
    write_all(in.write_end, sent);
    in.close_write_end();
  });
  std::optional<std::string> got = postlark::platform::read_stdin_text(sent.size(), 60000);
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == std::string(MIB - 1, 'a') + "\n" + std::string(MIB, 'b') + "\nc");
}

TEST(BodyRead, ABodyThatStopsComingIsNothing) {
  // A large length, some bytes (before and past the first size of the buffer), and the pipe
  // kept open: nothing, once the time is over, however much memory the length would take.
  for (std::size_t sent : {std::size_t{0}, std::size_t{10}, 3 * MIB}) {
    SCOPED_TRACE(std::to_string(sent) + " bytes sent");
    PipedStdin in;
    const std::string bytes(sent, 'x');
    std::thread writer([&] { write_all(in.write_end, bytes); });
    std::optional<std::string> got = postlark::platform::read_stdin_bytes(25 * MIB, 500);
    in.restore();
    writer.join();
    EXPECT_FALSE(got.has_value());
  }
}

#ifndef POSTLARK_TEST_SANITIZED
// The built program with `env` and `input` on standard input, under /usr/bin/time: a small
// process of its own starts it, so that the peak it reports is the program's, not that of
// a copy of this one. With `waiting_kib`, the pipe stays open until every byte sent has been
// read, and the program's high-water mark at that moment goes there; then the pipe closes.
struct Measured {
  std::string out;
  long peak_kib = 0;  // over the whole request
};

Measured run_measured(const Site& site, const Env& env, const std::string& input, long* waiting_kib) {
  Measured m;
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return m;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string report = site.dir() + "/peak.txt";
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report, site.program()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  // The page is small and written at the end: the input can be written whole first.
  write_all(in_pipe[1], input);
  if (waiting_kib) {
    // Every byte sent has been read, so the buffer they went into has been made, and the
    // program waits for the rest: its high-water mark now is what a silent client costs.
    for (int i = 0; i < 30000 && unread_bytes(in_pipe[1]) > 0; ++i) usleep(1000);
    EXPECT_EQ(unread_bytes(in_pipe[1]), 0) << "the program did not read what was sent";
    const std::string program_pid =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::ifstream status("/proc/" + std::to_string(std::atol(program_pid.c_str())) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) *waiting_kib = std::atol(line.c_str() + 6);
  }
  close(in_pipe[1]);
  char buf[65536];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    m.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  m.peak_kib = std::atol(read_file(report).c_str());
  return m;
}

const std::string BOUNDARY = "----PostlarkBodyMemory";
const std::string START =
    "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAnn\r\n--" + BOUNDARY +
    "\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"cv.pdf\"\r\n\r\n";
const std::string END = "\r\n--" + BOUNDARY + "--\r\n";

Env multipart_env(std::size_t length) {
  return {{"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", std::to_string(length)},
          {"CONTENT_TYPE", "multipart/form-data; boundary=" + BOUNDARY},
          {"QUERY_STRING", "apply.tpl"}};
}

TEST(BodyMemory, AClientThatAnnouncesMuchAndSendsLittleHoldsLittle) {
  if (testing_windows_build()) GTEST_SKIP() << "the kernel's figures are those of the runner";
  Site site;
  // No field gives a recipient: a form that reads ends with that page, before any connection.
  site.write("apply.tpl",
             "<MAXUPLOAD>25M</MAXUPLOAD>\n<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>127.0.0.1:1</SMTPSERVER>\n"
             "<RECIPIENTS>owner@ok.test</RECIPIENTS>\n<SUBJECT>s</SUBJECT>\n<MSGBODY>$name$</MSGBODY>\n"
             "<SUCCEEDMSG>ok</SUCCEEDMSG>\n<ERRTEMPLATE>$err$</ERRTEMPLATE>\n"
             "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"cv\" FILE>\n</FORMDATA>\n");
  const std::size_t announced = 25 * MIB;
  const std::string unreadable = failure_page(400, "No data", "The form data could not be read.");
  const std::string no_recipients = failure_page(
      500, "Mail error", "No recepients.  Please check template file and make sure you have a &lt;sendto&gt; tag");

  // What the program takes for a small body, sent whole: the figure the others stand on.
  const std::string small = START + "%PDF" + END;
  Measured base = run_measured(site, multipart_env(small.size()), small, nullptr);
  ASSERT_GT(base.peak_kib, 0);
  EXPECT_EQ(base.out, no_recipients);

  // The largest body, sent whole, is held: the figure sees a body's memory (most of it: the
  // small body's figure holds some of what any request takes).
  const std::string whole = START + scrambled_bytes(announced - START.size() - END.size()) + END;
  ASSERT_EQ(whole.size(), announced);
  Measured full = run_measured(site, multipart_env(announced), whole, nullptr);
  EXPECT_EQ(full.out, no_recipients);
  EXPECT_GE(full.peak_kib - base.peak_kib, static_cast<long>(announced / 1024 * 3 / 4));

  // 25 MiB announced, a few bytes or 3 MiB sent, the pipe open: while the program waits, it
  // holds at most the first piece of its buffer, or about twice what came; once the pipe
  // closes, the body is short and does not parse.
  struct Case {
    const char* what;
    std::string sent;
    long bound_kib;  // above the small body's figure
  } cases[] = {
      {"a few bytes", START, 4 * 1024},
      {"3 MiB", START + std::string(3 * MIB, 'x'), 10 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long waiting_kib = 0;
    Measured m = run_measured(site, multipart_env(announced), c.sent, &waiting_kib);
    EXPECT_EQ(m.out, unreadable);
    EXPECT_GT(waiting_kib, 0);
    EXPECT_LT(waiting_kib - base.peak_kib, c.bound_kib);
    EXPECT_LT(m.peak_kib - base.peak_kib, c.bound_kib);
  }
}
#endif

}  // namespace
}  // namespace postlark_test
