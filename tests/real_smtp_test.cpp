// The program against a real SMTP server: aiosmtpd on a loopback port, with a handler that
// keeps every message exactly as the server read it (tests/data/smtp/capture_handler.py).
// Skipped only when /usr/bin/python3 cannot import aiosmtpd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

bool aiosmtpd_available() {
  ProcessRun run;
  run.program = PYTHON;
  run.args = {"-c", "import aiosmtpd"};
  run.timeout_seconds = 30;
  return run_process(run).exit_status == 0;
}

// True when something on `port` answers with an SMTP greeting.
bool greets(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[4] = {0};
    ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, 4, 0) == 4 && std::string(buf, 4) == "220 ";
  }
  ::close(fd);
  return ok;
}

// aiosmtpd with the capturing handler, stopped (by its process id) when the object goes.
class AiosmtpdServer {
 public:
  explicit AiosmtpdServer(const std::string& folder) : port_(free_loopback_port()) {
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string pythonpath = "PYTHONPATH=" + source_dir() + "/tests/data/smtp";
    std::string log = folder + "/server.log";
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen(log.c_str(), "w", stdout);
      if (out) dup2(fileno(stdout), 2);
      std::vector<std::string> args = {
          PYTHON, "-m", "aiosmtpd", "-n", "-l", listen, "-c", "capture_handler.CaptureHandler", folder + "/mail"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // No bytecode files in the source tree.
      std::string no_bytecode = "PYTHONDONTWRITEBYTECODE=1";
      char* envp[] = {pythonpath.data(), no_bytecode.data(), nullptr};
      execve(PYTHON, argv.data(), envp);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (greets(port_)) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~AiosmtpdServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  AiosmtpdServer(const AiosmtpdServer&) = delete;
  AiosmtpdServer& operator=(const AiosmtpdServer&) = delete;

  bool ready() const { return ready_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(RealSmtpServer, MessagesArriveWithTheirHeadersBodyDotsAndLineEnds) {
  if (!aiosmtpd_available()) GTEST_SKIP() << PYTHON << " cannot import aiosmtpd";
  Site site;
  AiosmtpdServer smtp(site.dir());
  ASSERT_TRUE(smtp.ready()) << read_file(site.dir() + "/server.log");

  std::string text = read_file(source_dir() + "/tests/data/smtp/order.tpl");
  std::size_t at = text.find("127.0.0.1:PORT");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, smtp.server());
  site.write("order.tpl", text);
  // The item brings lines that begin with dots, a lone dot line and every kind of line end.
  ProcessResult r = site.post("order.tpl",
                              "name=Ann&email=Ann@Example.org&item=.NET%0A..%0A.%0D%0Aend%0Dx&desk="
                              "desk@example.org");
  EXPECT_EQ(r.out, page_head(200, "") + crlf("Order taken for ann@example.org."));

  const std::string mail = site.dir() + "/mail/";
  EXPECT_EQ(read_file(mail + "1.envelope"), local_host() + "\nshop@example.org\ndesk@example.org\n");
  EXPECT_EQ(read_file(mail + "2.envelope"), local_host() + "\nshop@example.org\nann@example.org\n");
  EXPECT_FALSE(site.exists("mail/3.envelope"));

  // The server took one dot off every line that begins with one: what arrives is the text.
  std::string lines = ".NET\r\n..\r\n.\r\nend\r\nx\r\n";
  EXPECT_TRUE(is_message(read_file(mail + "1.eml"),
                         {"shop@example.org", " desk@example.org", "Order from Ann", " desk@example.org",
                          "Order by Ann <Ann@Example.org> for desk@example.org:\r\n" + lines}));
  EXPECT_TRUE(is_message(
      read_file(mail + "2.eml"),
      {"shop@example.org", "shop@example.org", "Your order of .NET .. .  end x for Ann@Example.org", "ann@example.org",
       "Dear Ann,\r\nwe have your order:\r\n" + lines +
           "Confirmation to Ann@Example.org, order desk desk@example.org.\r\n",
       true}));
  // One record line: every line break a value brings is a blank.
  EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;.NET .. .  end x\r\n");
}

}  // namespace
}  // namespace postlark_test
