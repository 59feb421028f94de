#include "tests/support/smtp_peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace postlark_test {

namespace {

// The peer looks at its stop flags this often while it waits for the client.
constexpr int TICK_MS = 50;
// Bytes handed to one send() while a long reply goes out.
constexpr std::size_t SEND_PIECE = 64 * 1024;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string last_line(const std::string& reply) {
  std::string text = reply;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t lf = text.rfind('\n');
  return lf == std::string::npos ? text : text.substr(lf + 1);
}

bool opens_data(const std::string& reply) { return last_line(reply).compare(0, 3, "354") == 0; }

std::string upper_verb(const std::string& unit) {
  std::string verb = unit.substr(0, 4);
  for (char& c : verb)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return verb;
}

bool all_digits(const std::string& text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "Date: Thu, 07 Mar 2024 09:05:03 +0100" (RFC 5322 3.3, without the obsolete forms).
bool is_date_line(const std::string& line) {
  std::vector<std::string> t;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    t.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  static const std::string days = "Mon,Tue,Wed,Thu,Fri,Sat,Sun,";
  static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  if (t.size() != 7 || t[0] != "Date:" || t[1].size() != 4 || days.find(t[1]) % 4 != 0) return false;
  if (!all_digits(t[2], 1, 2) || t[3].size() != 3 || months.find(t[3] + " ") % 4 != 0) return false;
  if (!all_digits(t[4], 4, 4) || t[5].size() != 8 || t[5][2] != ':' || t[5][5] != ':') return false;
  if (!all_digits(t[5].substr(0, 2), 2, 2) || !all_digits(t[5].substr(3, 2), 2, 2) ||
      !all_digits(t[5].substr(6, 2), 2, 2))
    return false;
  return t[6].size() == 5 && (t[6][0] == '+' || t[6][0] == '-') && all_digits(t[6].substr(1), 4, 4);
}

// "Message-ID: <left@host>": one '@', text on both sides, no blank or angle bracket inside.
bool is_message_id_line(const std::string& line, const std::string& host) {
  const std::string open = "Message-ID: <";
  if (line.compare(0, open.size(), open) != 0 || line.back() != '>') return false;
  std::string inner = line.substr(open.size(), line.size() - open.size() - 1);
  std::size_t at = inner.find('@');
  if (at == std::string::npos || at == 0 || inner.find('@', at + 1) != std::string::npos) return false;
  if (inner.find_first_of("<> \t") != std::string::npos) return false;
  return inner.substr(at + 1) == host;
}

}  // namespace

PeerStep reply(std::vector<std::string> chunks, int pause_ms) {
  PeerStep s;
  s.chunks = std::move(chunks);
  s.pause_ms = pause_ms;
  return s;
}

PeerStep greeting(std::vector<std::string> chunks, int pause_ms) {
  PeerStep s = reply(std::move(chunks), pause_ms);
  s.wait = false;
  return s;
}

PeerStep close_connection(bool wait) {
  PeerStep s;
  s.action = PeerStep::Action::close;
  s.wait = wait;
  return s;
}

PeerStep stay_silent(bool wait) {
  PeerStep s;
  s.action = PeerStep::Action::silent;
  s.wait = wait;
  return s;
}

PeerStep reset_connection(bool wait) {
  PeerStep s;
  s.action = PeerStep::Action::reset;
  s.wait = wait;
  return s;
}

PeerStep endless_reply(std::string line, bool wait) {
  PeerStep s;
  s.action = PeerStep::Action::endless;
  s.wait = wait;
  s.chunks = {std::move(line)};
  return s;
}

std::string accepting_reply(const std::string& unit, bool end_of_data) {
  if (end_of_data) return "250 2.0.0 Ok: queued as 4711\r\n";
  std::string verb = upper_verb(unit);
  if (verb == "HELO" || verb == "EHLO") return "250 peer.test\r\n";
  if (verb == "MAIL") return "250 2.1.0 Ok\r\n";
  if (verb == "RCPT") return "250 2.1.5 Ok\r\n";
  if (verb == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
  if (verb == "QUIT") return "221 2.0.0 Bye\r\n";
  return "500 5.5.2 Error: command not recognized\r\n";
}

SmtpPeer::SmtpPeer() : SmtpPeer({greeting({"220 peer.test ESMTP\r\n"})}) {}

SmtpPeer::SmtpPeer(std::vector<PeerStep> script, AfterScript after) : script_(std::move(script)), after_(after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&SmtpPeer::run, this);
}

SmtpPeer::~SmtpPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string SmtpPeer::server() const { return "127.0.0.1:" + std::to_string(port_); }

void SmtpPeer::finish(int grace_seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finishing_) {
      finishing_ = true;
      finish_deadline_ms_ = now_ms() + grace_seconds * 1000LL;
    }
  }
  if (thread_.joinable()) thread_.join();
}

int SmtpPeer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
std::string SmtpPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}
std::vector<std::string> SmtpPeer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}
std::vector<std::string> SmtpPeer::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}
std::string SmtpPeer::unfinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_;
}
std::string SmtpPeer::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}
bool SmtpPeer::abandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

void SmtpPeer::run() {
  for (;;) {
    bool was_finishing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      was_finishing = finishing_;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, TICK_MS);
    if (ready == 1) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      session(fd);
      ::close(fd);
      break;
    }
    // A client that connected before `finish` was called has been seen by this last poll.
    if (was_finishing) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
}

void SmtpPeer::session(int fd) {
  enum class Io { ok, gone, abort };
  std::string in;          // every byte received, also kept in received_
  std::size_t cursor = 0;  // where the next unit begins
  bool data_mode = false;  // the peer answered DATA with 354: the next unit is a message text

  auto aborting = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return true;
    if (finishing_ && now_ms() > finish_deadline_ms_) {
      abandoned_ = true;
      return true;
    }
    return false;
  };
  auto take = [&](const char* bytes, std::size_t n) {
    in.append(bytes, n);
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(bytes, n);
  };
  // One wait of at most TICK_MS for input.
  auto read_once = [&]() -> Io {
    if (aborting()) return Io::abort;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, TICK_MS);
    if (ready != 1) return Io::ok;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      take(buf, static_cast<std::size_t>(n));
      return Io::ok;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Io::ok;
    return Io::gone;
  };
  // Sends all of `data`, reading what the client sends meanwhile, so that neither side
  // can block the other.
  auto send_all = [&](const std::string& data) -> Io {
    std::size_t off = 0;
    while (off < data.size()) {
      if (aborting()) return Io::abort;
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, TICK_MS) != 1) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
          take(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
          return Io::gone;
      }
      if (p.revents & POLLOUT) {
        std::size_t piece = std::min(SEND_PIECE, data.size() - off);
        ssize_t n = ::send(fd, data.data() + off, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_.append(data, off, static_cast<std::size_t>(n));
          off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return Io::gone;
        }
      }
    }
    return Io::ok;
  };
  // Takes the next complete unit from the input, if there is one.
  auto next_unit = [&](std::string& unit, bool& was_message) {
    if (data_mode) {
      std::size_t end;
      if (in.compare(cursor, 3, ".\r\n") == 0) {
        unit.clear();
        end = cursor + 3;
      } else {
        std::size_t pos = in.find("\r\n.\r\n", cursor);
        if (pos == std::string::npos) return false;
        unit = in.substr(cursor, pos + 2 - cursor);
        end = pos + 5;
      }
      cursor = end;
      data_mode = false;
      was_message = true;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(unit);
      commands_.push_back(".\r\n");
      return true;
    }
    std::size_t lf = in.find('\n', cursor);
    if (lf == std::string::npos) return false;
    unit = in.substr(cursor, lf + 1 - cursor);
    cursor = lf + 1;
    was_message = false;
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(unit);
    return true;
  };
  auto wait_unit = [&](std::string& unit, bool& was_message) -> Io {
    for (;;) {
      if (next_unit(unit, was_message)) return Io::ok;
      Io io = read_once();
      if (io != Io::ok) return io;
    }
  };
  auto send_reply = [&](const std::vector<std::string>& chunks, int pause_ms) -> Io {
    std::string whole;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      Io io = send_all(chunks[i]);
      if (io != Io::ok) return io;
      whole += chunks[i];
    }
    data_mode = opens_data(whole);
    return Io::ok;
  };
  auto drain = [&]() {
    while (read_once() == Io::ok) {
    }
  };

  Io io = Io::ok;
  bool closed = false;
  std::string unit;
  bool was_message = false;
  for (const PeerStep& step : script_) {
    if (step.wait && (io = wait_unit(unit, was_message)) != Io::ok) break;
    if (step.probe) step.probe();
    if (step.action == PeerStep::Action::send) {
      if ((io = send_reply(step.chunks, step.pause_ms)) != Io::ok) break;
    } else if (step.action == PeerStep::Action::close) {
      ::shutdown(fd, SHUT_WR);
      closed = true;
      break;
    } else if (step.action == PeerStep::Action::silent) {
      closed = true;  // nothing more is ever sent
      break;
    } else if (step.action == PeerStep::Action::reset) {
      // A zero linger makes the close that ends the session send a reset, not a FIN.
      linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      io = Io::gone;
      break;
    } else {
      while ((io = send_all(step.chunks.at(0))) == Io::ok) {
      }
      break;
    }
  }
  if (io == Io::ok && !closed) {
    if (after_ == AfterScript::close) {
      ::shutdown(fd, SHUT_WR);
    } else {
      while (wait_unit(unit, was_message) == Io::ok) {
        std::string answer = accepting_reply(unit, was_message);
        if (send_reply({answer}, 0) != Io::ok) break;
        if (!was_message && upper_verb(unit) == "QUIT") {
          ::shutdown(fd, SHUT_WR);
          break;
        }
      }
    }
  }
  // Whatever the client still sends is recorded, in the mode the dialogue was left in.
  if (io == Io::ok) drain();
  while (next_unit(unit, was_message)) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  unfinished_ = in.substr(cursor);
}

namespace {
// A name with a dot of letters, digits, '-' and dots only: what the program takes as this
// host's fully qualified name.
bool is_full_name(const std::string& name) {
  if (name.find('.') == std::string::npos || name.front() == '.' || name.back() == '.') return false;
  for (char c : name)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '.')
      return false;
  return true;
}
}  // namespace

std::string local_host() {
  char name[256] = {0};
  ::gethostname(name, sizeof name - 1);
  if (is_full_name(name)) return name;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  std::string canonical;
  if (::getaddrinfo(name, nullptr, &hints, &list) == 0 && list) {
    if (list->ai_canonname) canonical = list->ai_canonname;
    ::freeaddrinfo(list);
  }
  if (is_full_name(canonical)) return canonical;
  // Without one, the address the tests' connections come from: they all go to 127.0.0.1.
  return "[127.0.0.1]";
}

::testing::AssertionResult is_message(const std::string& text, const Message& m, std::string* message_id) {
  std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return ::testing::AssertionFailure() << "no blank line after the headers";
  std::vector<std::string> lines;
  std::string head = text.substr(0, blank + 2);
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  const std::vector<std::string> fixed = {
      "From: " + m.sender,     "Sender: " + m.sender, "Reply-To: " + m.reply_to + " ",
      "Subject: " + m.subject, "To: " + m.to,         "X-Mailer: <Postlark 1.4>"};
  if (lines.size() < fixed.size() + 2) return ::testing::AssertionFailure() << "too few header lines:\n" << head;
  for (std::size_t i = 0; i < fixed.size(); ++i)
    if (lines[i] != fixed[i])
      return ::testing::AssertionFailure()
             << "header line " << i << " is\n[" << lines[i] << "]\nnot\n[" << fixed[i] << "]";
  if (!is_date_line(lines[6])) return ::testing::AssertionFailure() << "bad Date line: " << lines[6];
  if (!is_message_id_line(lines[7], local_host()))
    return ::testing::AssertionFailure() << "bad Message-ID line: " << lines[7];
  if (message_id) *message_id = lines[7];
  bool after_header = false;
  for (std::size_t i = 8; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (after_header && !line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;  // a folded line
    std::string name = line.substr(0, line.find(':'));
    bool known = name == "MIME-Version" || name == "Content-Type" || (name == "Auto-Submitted" && m.automatic);
    // The bodies checked here are short 7-bit lines: any other encoding would change them.
    if (name == "Content-Transfer-Encoding")
      known = line == "Content-Transfer-Encoding: 7bit" || line == "Content-Transfer-Encoding: 8bit";
    if (!known) return ::testing::AssertionFailure() << "unexpected header line: [" << line << "]";
    after_header = true;
  }
  std::string body = text.substr(blank + 4);
  if (body != m.body + "\r\n\r\n")
    return ::testing::AssertionFailure() << "body is\n[" << body << "]\nnot\n[" << m.body << "\r\n\r\n]";
  return ::testing::AssertionSuccess();
}

std::string unstuff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') {
      line_start = false;
      continue;
    }
    out += c;
    line_start = c == '\n';
  }
  return out;
}

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace postlark_test
