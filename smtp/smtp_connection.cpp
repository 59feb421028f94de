#include "smtp/smtp_connection.h"

#include <algorithm>
#include <cstdlib>

#include "cgi/text.h"
#include "net/address.h"
#include "platform/platform.h"
#include "smtp/submission.h"

namespace postlark {

void Transcript::append(std::string_view text) {
  std::size_t room = TRANSCRIPT_CAPACITY - 1 + TRANSCRIPT_SLACK - text_.size();
  text_.append(text.substr(0, std::min(room, text.size())));
}

void Transcript::hide(std::string address, std::string shown) {
  if (!address.empty()) hidden_.emplace_back(std::move(address), std::move(shown));
}

void Transcript::hide_secret(std::string secret) {
  if (!secret.empty()) secrets_.push_back(std::move(secret));
}

std::string Transcript::shown_text() const {
  std::string text = text_;
  // A secret exactly as it would be written; the longer ones first, so that none is left
  // half shown by a shorter one inside it.
  std::vector<std::string> secrets = secrets_;
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets)
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
      text.replace(at, secret.size(), "****");
  // A server that quotes only a piece ("AUTH PLAIN AHVzZXIAcGFz...") shows a run of base64
  // letters that stands inside a secret: such a run of six or more is hidden too.
  auto base64_letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  };
  if (!secrets.empty()) {
    for (std::size_t at = 0; at < text.size();) {
      if (!base64_letter(text[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && base64_letter(text[end])) ++end;
      const std::string_view run(text.data() + at, end - at);
      bool inside = false;
      for (const std::string& secret : secrets) inside = inside || (run.size() >= 6 && secret.find(run) != std::string::npos);
      if (inside) {
        text.replace(at, run.size(), "****");
        end = at + 4;
      }
      at = end;
    }
  }
  for (const auto& [address, shown] : hidden_) {
    for (std::size_t at = find_nocase(text, address); at != std::string::npos;) {
      text.replace(at, address.size(), shown);
      std::size_t next = find_nocase(std::string_view(text).substr(at + shown.size()), address);
      at = next == std::string_view::npos ? std::string::npos : at + shown.size() + next;
    }
  }
  if (text.size() > TRANSCRIPT_CAPACITY - 1) text.resize(TRANSCRIPT_CAPACITY - 1);
  return text;
}

ServerAddress parse_server(std::string_view server) {
  ServerAddress address;
  std::size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) {
    address.host = std::string(server);
    return address;
  }
  std::string_view port = server.substr(colon + 1);
  unsigned long value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    else value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value < 1 || value > 65535) return address;  // empty host: does not resolve
  address.host = std::string(server.substr(0, colon));
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

std::optional<std::string> SmtpConnection::known_local_name(const std::optional<std::string>& helo_name) {
  // RFC 5321 4.1.1.1 and 2.3.5: HELO and EHLO name the client by its fully qualified name,
  // or by an address literal when it has none. Servers refuse a bare host name
  // (Postfix's reject_non_fqdn_helo_hostname) and a name of other characters.
  if (!known_name_) {
    std::optional<std::string> name = helo_name;
    if (!name) {
      std::optional<std::string> full = platform::fully_qualified_host_name();
      if (full && is_domain_name(*full)) name = std::move(full);
    }
    known_name_ = std::move(name);
  }
  return *known_name_;
}

std::uint32_t SmtpConnection::resolve_host(const std::string& name) { return net::resolve_ipv4(name); }

int SmtpConnection::smtp_connect(std::string_view server, const std::optional<std::string>& helo_name) {
  std::optional<std::string> name = known_local_name(helo_name);
  if (render) {
    // A dry run neither resolves nor connects: nothing leaves the machine.
    std::optional<std::string> host = name ? name : platform::local_host_name();
    local_host = host ? *host : "localhost";
    return 0;
  }
  ServerAddress address = parse_server(server);
  host_ = address.host;
  std::uint32_t ip = resolve_host(address.host);
  // Address 0 would reach this host on some systems: a name that did not resolve must fail.
  if (ip == 0) return -1;
  deadline_ = platform::monotonic_ms() + limits.smtp_dialogue_ms;
  sock = platform::tcp_connect(ip, address.port, step_timeout_ms());
  if (sock < 0) return -1;
  // The literal of the address the server sees this connection come from.
  if (!name) name = platform::local_address_literal(sock);
  if (!name) return -1;
  local_host = *name;
  return 0;
}

void SmtpConnection::attach(int socket) {
  sock = socket;
  deadline_ = platform::monotonic_ms() + limits.smtp_dialogue_ms;
}

SmtpConnection::~SmtpConnection() {
  tls_.reset();
  // A socket given by attach() is closed here too, unless its owner took it back (sock = -1).
  if (sock >= 0 && !render) platform::close_socket(sock);
}

long SmtpConnection::step_timeout_ms() const {
  std::int64_t left = deadline_ - platform::monotonic_ms();
  if (left <= 0) return 0;
  return static_cast<long>(std::min<std::int64_t>(left, limits.smtp_step_ms));
}

bool SmtpConnection::out_of_time() const { return !render && platform::monotonic_ms() >= deadline_; }

int SmtpConnection::smtp_send(std::string_view text, std::optional<std::string_view> shown) {
  if (render) {
    render->smtp += shown ? *shown : text;
    last_sent_ = std::string(text.substr(0, 4));
    return 0;
  }
  // A send that fails or runs out of time shows up in the reply that follows.
  long timeout = step_timeout_ms();
  if (timeout <= 0) return 0;
  if (tls_) tls_->send(text, timeout);
  else platform::tcp_send(sock, text, timeout);
  return 0;
}

void SmtpConnection::smtp_send_pieces(const std::function<std::string_view()>& next) {
  if (render) {
    // The reply of a dry run follows the text's first four characters, as for smtp_send.
    std::string_view piece = next();
    last_sent_ = std::string(piece.substr(0, 4));
    for (; !piece.empty(); piece = next()) render->smtp += piece;
    return;
  }
  // One send's time for the whole text: cutting it in pieces gives a slow server no more.
  const std::int64_t deadline = platform::monotonic_ms() + step_timeout_ms();
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    const long timeout = std::min<long>(step_timeout_ms(), static_cast<long>(deadline - platform::monotonic_ms()));
    if (timeout <= 0) return;
    if (!(tls_ ? tls_->send(piece, timeout) : platform::tcp_send(sock, piece, timeout))) return;
  }
}

int SmtpConnection::start_tls(const std::optional<std::string>& ca_file, std::string& error) {
  pending_.clear();
  if (render) return 0;
  long timeout = step_timeout_ms();
  if (broken_ || timeout <= 0) {
    error = "timed out";
    return -1;
  }
  tls::Handshake handshake = tls::start_client(sock, host_, tls::Trust{ca_file, "SMTPCA"}, timeout);
  if (!handshake.session) {
    error = handshake.error;
    broken_ = true;
    return -1;
  }
  tls_ = std::move(handshake.session);
  return 0;
}

int reply_code(std::string_view line) {
  std::size_t start = line.find_first_not_of(" -");
  if (start == std::string_view::npos) return 0;
  std::size_t end = line.find_first_of(" -", start);
  std::string token(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  long code = std::strtol(token.c_str(), nullptr, 10);
  if (code > 99999 || code < -99999) return 0;
  return static_cast<int>(code);
}

namespace {
bool is_continuation(std::string_view line) {
  return line.size() >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && line[3] == '-';
}

std::string render_reply(std::string_view command) {
  if (command.empty()) return "220 render.invalid ESMTP (dry run)\r\n";
  if (command == "EHLO") return "250-render.invalid\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
  if (command == "STAR") return "220 ready to start TLS (dry run)\r\n";
  if (command == "AUTH") return "235 accepted (dry run)\r\n";
  if (command == "DATA") return "354 go ahead\r\n";
  if (command == "QUIT") return "221 bye\r\n";
  return "250 OK\r\n";
}
}  // namespace

int SmtpConnection::smtp_read_reply(Transcript& transcript) {
  last_reply_.clear();
  if (render) {
    std::string reply = render_reply(last_sent_);
    transcript.append(reply);
    last_reply_ = reply;
    std::size_t last_line = reply.rfind('\n', reply.size() - 2);
    return reply_code(last_line == std::string::npos ? reply : reply.substr(last_line + 1));
  }
  if (broken_) return -1;
  // A step's time counts from the start of its reply, not from each byte: a server that
  // drips a reply gets no more time than one that sends it whole.
  const std::int64_t reply_deadline = platform::monotonic_ms() + step_timeout_ms();
  std::size_t reply_size = 0;
  for (;;) {
    std::size_t lf;
    while ((lf = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      reply_size += line.size();
      if (reply_size > MAX_REPLY) break;
      last_reply_ += line;
      if (!is_continuation(line)) return reply_code(line);
    }
    if (reply_size + pending_.size() > MAX_REPLY) break;
    char chunk[RECEIVE_CHUNK];
    const long timeout =
        std::min<long>(step_timeout_ms(), static_cast<long>(std::max<std::int64_t>(reply_deadline - platform::monotonic_ms(), 0)));
    if (timeout <= 0) break;
    long n = tls_ ? tls_->receive(chunk, sizeof chunk, timeout) : platform::tcp_receive(sock, chunk, sizeof chunk, timeout);
    if (n <= 0) break;
    transcript.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  broken_ = true;
  pending_.clear();
  last_reply_.clear();
  return -1;
}

void SmtpConnection::quit_after_refusal(Transcript& transcript) {
  // A broken dialogue takes no command: its replies are out of step, or the session is gone.
  if (broken_ || out_of_time()) return;
  if (!render) deadline_ = std::min(deadline_, platform::monotonic_ms() + limits.quit_reply_ms);
  smtp_send("QUIT\r\n");
  transcript.append("QUIT\r\n");
  smtp_read_reply(transcript);
  end_tls();
}

void SmtpConnection::end_tls() {
  if (!tls_ || broken_) return;
  long timeout = step_timeout_ms();
  if (timeout > 0) tls_->shutdown(timeout);
  // The session has ended: no reply can follow.
  broken_ = true;
}

}  // namespace postlark
