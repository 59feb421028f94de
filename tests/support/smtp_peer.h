// A scripted SMTP peer for tests: it listens on a loopback port that the kernel chooses,
// takes one connection, plays a script of exact replies in chunks of the script's choosing,
// and records every byte it receives. It runs on a thread of its own in the test process.
// What the client sends is split into command lines and message texts for assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace postlark_test {

/// One step of a peer's script. Every step but a greeting first waits for the client's next
/// unit: a complete line (up to its LF), or, after the peer answered DATA with 354, the whole
/// message text up to the end-of-data sequence CR LF . CR LF.
struct PeerStep {
  enum class Action {
    send,     ///< send `chunks`, each by its own send(), `pause_ms` apart
    close,    ///< end the peer's side of the connection (FIN); what the client sends is still recorded
    silent,   ///< never answer again; keep recording until the client goes away
    endless,  ///< send `chunks[0]` again and again (continuation lines) until the client goes away
    reset,    ///< drop the connection at once with a reset: the client's later sends fail; nothing more is recorded
  };
  Action action = Action::send;
  bool wait = true;  ///< false: act at once (the greeting, or a close before the greeting)
  std::vector<std::string> chunks;
  int pause_ms = 0;
  /// Runs on the peer's thread once the awaited unit has arrived, before the step acts:
  /// a look at the world at that moment of the dialogue.
  std::function<void()> probe;
};

/// Waits for the client's next line, then sends `chunks` one by one.
PeerStep reply(std::vector<std::string> chunks, int pause_ms = 0);
/// Sends `chunks` one by one without waiting: the greeting.
PeerStep greeting(std::vector<std::string> chunks, int pause_ms = 0);
/// Waits for the client's next line (or, with `wait` false, does not), then closes.
PeerStep close_connection(bool wait = true);
/// Waits for the client's next line (or not), then never answers.
PeerStep stay_silent(bool wait = true);
/// Waits for the client's next line (or, with `wait` false, does not), then drops the
/// connection with a reset, unread bytes and all.
PeerStep reset_connection(bool wait = true);
/// Waits for the client's next line (or, with `wait` false, does not), then sends `line`
/// without end until the client goes away.
PeerStep endless_reply(std::string line, bool wait = true);

/// The reply of a server that accepts everything, for one unit the client sent: 250 for HELO,
/// MAIL, RCPT and the end of data, 354 for DATA, 221 for QUIT, 500 for anything else.
std::string accepting_reply(const std::string& unit, bool end_of_data);

class SmtpPeer {
 public:
  /// What the peer does once its script has run out.
  enum class AfterScript {
    accept,  ///< answer each further unit with `accepting_reply`; close after QUIT's 221
    close,   ///< close its side of the connection
  };

  /// A peer that greets with "220 peer.test ESMTP" and accepts everything.
  SmtpPeer();
  /// A peer playing `script`, then doing `after`.
  explicit SmtpPeer(std::vector<PeerStep> script, AfterScript after = AfterScript::accept);
  /// Stops the thread at once, whatever the client does.
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  /// The text for a template's SMTPSERVER section: "127.0.0.1:PORT".
  std::string server() const;

  /// Call when the client is gone (its process ended): takes a connection still waiting
  /// to be accepted, reads until the client's end, and stops the thread. Waits at most
  /// `grace_seconds` for the client's end. Idempotent.
  void finish(int grace_seconds = 10);

  // The record; read it after `finish`.
  int connections() const;
  /// Every byte received, exactly as it came.
  std::string received() const;
  /// Every line the client sent outside message data, with its line end, in order; the line
  /// that ends a message's data stands in it as ".\r\n".
  std::vector<std::string> commands() const;
  /// Every message text as it came on the wire (dot-stuffing kept), from the first byte after
  /// the 354 reply up to and including the CR LF in front of the line ".".
  std::vector<std::string> messages() const;
  /// Received bytes that completed no unit when the connection ended.
  std::string unfinished() const;
  /// Every byte the peer sent, in order.
  std::string sent() const;
  /// True when the peer stopped a session because the client did not go away in time.
  bool abandoned() const;

 private:
  void run();
  void session(int fd);

  std::vector<PeerStep> script_;
  AfterScript after_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  bool finishing_ = false;
  bool stopping_ = false;
  long long finish_deadline_ms_ = 0;
  int connections_ = 0;
  std::string received_;
  std::string sent_;
  std::vector<std::string> commands_;
  std::vector<std::string> messages_;
  std::string unfinished_;
  bool abandoned_ = false;
  bool finished_ = false;
};

/// The name the program gives with HELO and in Message-ID lines of a template without
/// HELONAME, found here on its own: this host's name when it holds a dot, else the
/// resolver's canonical name when that does, else "[127.0.0.1]", the address literal of a
/// connection to a loopback peer.
std::string local_host();

/// What one message text of the program must hold.
struct Message {
  std::string sender;
  std::string reply_to;  ///< as it stands between "Reply-To: " and the blank before CR LF
  std::string subject;
  std::string to;
  std::string body;        ///< the bytes between the blank line and the two closing line ends
  bool automatic = false;  ///< an automatic reply (which may say so in an Auto-Submitted line)
};

/// Checks one message text (`text` as the peer or a server received it): From, Sender,
/// Reply-To, Subject, To and X-Mailer in this order, a Date line (RFC 5322 date) and a
/// Message-ID line on this host's name, then only MIME header lines (MIME-Version,
/// Content-Type, Content-Transfer-Encoding 7bit or 8bit, Auto-Submitted for a reply), the
/// blank line, `m.body` and two line ends. Gives the Message-ID line in `message_id`.
::testing::AssertionResult is_message(const std::string& text, const Message& m, std::string* message_id = nullptr);

/// `text` with one leading '.' taken off every line that begins with '.', as a receiver
/// reads message data.
std::string unstuff(const std::string& text);

/// A loopback port that refuses connections: a bound socket that does not listen, held
/// for the object's life so that no other socket takes the port meanwhile.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  /// The text for a template's SMTPSERVER section: "127.0.0.1:PORT".
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace postlark_test
