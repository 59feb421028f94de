// The connection to the mail server, in the test process against the scripted peer: how
// replies are read (chunks, multi-line replies, bytes behind a reply, broken and endless
// replies), the transcript's capacity, the server text's port; and the peer's own record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "smtp/smtp_connection.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

using postlark::SmtpConnection;
using postlark::Transcript;

// Pause between the chunks of one reply, so that they arrive as separate receives.
constexpr int CHUNK_PAUSE_MS = 80;

// A plain client socket for checking the peer itself.
class RawClient {
 public:
  // Connects to the given port on the loopback address. The constructor cannot return a result, so
  // it is kept in connected_ and each test asserts it before it sends or reads.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // close() may already have been called by the test; it does nothing the second time.
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL matters once the peer has closed: without it such a send could raise SIGPIPE and
  // end the whole test process instead of failing quietly.
  void send(const std::string& text) const { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // What one receive gives.
  std::string some() const {
    char buf[4096];
    // Exactly one receive, which waits for the first bytes and returns what has arrived by then.
    // That makes the chunk boundaries visible to a test. The end of the stream and an error both
    // give an empty string.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads up to and including the next LF; empty at the end of the stream.
  std::string line() const {
    // Reads one byte at a time so that nothing behind the LF is taken from the socket; the next
    // call to line() or some() finds it there. If the stream ends inside a line, the part read so
    // far is returned.
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so that the destructor does not close a number the system may
    // have given to another socket meanwhile.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs a whole session against a peer without a script and then compares its three views of it:
// the raw bytes, the commands and the message texts.
TEST(SmtpPeer, RecordsCommandsAndMessageTextsExactly) {
  SmtpPeer peer;
  RawClient client(peer.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.line(), "220 peer.test ESMTP\r\n");
  client.send("HELO client\r\n");
  EXPECT_EQ(client.line(), "250 peer.test\r\n");
  client.send("DATA\r\n");
  EXPECT_EQ(client.line(), "354 End data with <CR><LF>.<CR><LF>\r\n");
  // The QUIT line here stands inside the message text, so the peer must neither answer it nor
  // record it as a command. Only the line with a single dot ends the text.
  client.send("Subject: x\r\n\r\n..dot\r\nQUIT\r\n\r\n.\r\n");
  EXPECT_EQ(client.line(), "250 2.0.0 Ok: queued as 4711\r\n");
  client.send("DATA\r\n");
  EXPECT_EQ(client.line(), "354 End data with <CR><LF>.<CR><LF>\r\n");
  // An empty message with QUIT right behind it in one send: the peer must split the bytes itself
  // and answer both, first 250 and then 221.
  client.send(".\r\nQUIT\r\n");
  EXPECT_EQ(client.line(), "250 2.0.0 Ok: queued as 4711\r\n");
  EXPECT_EQ(client.line(), "221 2.0.0 Bye\r\n");
  EXPECT_EQ(client.line(), "");  // the peer closes after QUIT
  client.close();
  peer.finish();

  EXPECT_EQ(peer.connections(), 1);
  EXPECT_FALSE(peer.abandoned());
  EXPECT_EQ(peer.received(),
            "HELO client\r\nDATA\r\nSubject: x\r\n\r\n..dot\r\nQUIT\r\n\r\n.\r\nDATA\r\n.\r\nQUIT\r\n");
  // The dot line that ends a message counts as a command, while the lines of the text do not, not
  // even its QUIT line.
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{"HELO client\r\n", "DATA\r\n", ".\r\n", "DATA\r\n", ".\r\n", "QUIT\r\n"}));
  // A message text is kept as it came over the wire, with its doubled dot and last line end but
  // without the closing dot line. This is an ASSERT because the next check indexes the first
  // element.
  ASSERT_EQ(peer.messages(), (std::vector<std::string>{"Subject: x\r\n\r\n..dot\r\nQUIT\r\n\r\n", ""}));
  EXPECT_EQ(unstuff(peer.messages()[0]), "Subject: x\r\n\r\n.dot\r\nQUIT\r\n\r\n");
  EXPECT_EQ(peer.unfinished(), "");
}

TEST(SmtpPeer, PlaysItsScriptThenClosesAndKeepsRecording) {
  // A long pause: the client is waiting in its receive long before the second chunk leaves.
  SmtpPeer peer({greeting({"220 a", "b\r\n"}, 500), reply({"550 no\r\n"}), close_connection()},
                SmtpPeer::AfterScript::close);
  RawClient client(peer.port());
  ASSERT_TRUE(client.connected());
  // The pause makes the chunks arrive one by one.
  EXPECT_EQ(client.some(), "220 a");
  EXPECT_EQ(client.some(), "b\r\n");
  client.send("MAIL FROM:<a@b>\r\n");
  EXPECT_EQ(client.line(), "550 no\r\n");
  client.send("RCPT TO:<c@d>\r\n");
  // The empty line is the end of the stream: the script has run out, so RCPT TO gets no reply.
  EXPECT_EQ(client.line(), "");  // closed
  // The peer's close ends only its own sending. What the client still sends must be received and
  // recorded, which is how a test can prove that nothing was sent after a close.
  client.send("after the close\r\nno line end");
  client.close();
  peer.finish();
  EXPECT_EQ(peer.sent(), "220 ab\r\n550 no\r\n");
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{"MAIL FROM:<a@b>\r\n", "RCPT TO:<c@d>\r\n", "after the close\r\n"}));
  // Bytes without a line end are no command; they are kept apart so that they do not get lost.
  EXPECT_EQ(peer.unfinished(), "no line end");
}

TEST(SmtpPeer, SeesNoConnectionWhenNobodyConnects) {
  SmtpPeer peer;
  // finish() has to come back although no client ever connected; a peer that went on waiting for
  // one would hang here.
  peer.finish();
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_EQ(peer.received(), "");
}

TEST(SmtpPeer, UnstuffTakesOneDotOffEveryLineThatBeginsWithOne) {
  // One dot goes from each line that starts with one: "..a" becomes ".a", "." becomes an empty
  // line and "..." becomes "..", while the dot inside "b.c" stays.
  EXPECT_EQ(unstuff("..a\r\n.\r\nb.c\r\n...\r\n"), ".a\r\n\r\nb.c\r\n..\r\n");
}

TEST(SmtpPeer, IsMessageChecksHeadersInOrderDateAndMessageIdShapesAndTheBody) {
  // The blanks at the start of the second and fourth values are deliberate. They follow the blank
  // after the header's colon, which is why Reply-To and To show two blanks below.
  const Message m{"a@example.org", " b@example.org", "Hi", " b@example.org", "body\r\n..x"};
  const std::string head =
      "From: a@example.org\r\nSender: a@example.org\r\nReply-To:  b@example.org \r\n"
      "Subject: Hi\r\nTo:  b@example.org\r\nX-Mailer: <Postlark 1.4>\r\n";
  const std::string date = "Date: Thu, 07 Mar 2024 09:05:03 +0100\r\n";
  // The host part must be this machine's own name as local_host() gives it, so it is computed here
  // and not written out.
  const std::string id = "Message-ID: <1.2.3@" + local_host() + ">\r\n";
  const std::string mime =
      "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=us-ascii\r\n"
      "Content-Transfer-Encoding: 7bit\r\n";
  // The first line end closes the headers. The body must match with both its dots, since
  // is_message takes no stuffing off, and two line ends must follow it.
  const std::string tail = "\r\nbody\r\n..x\r\n\r\n";
  // Each bad case departs from the accepted shape in one point only, so a failure names the check
  // that is missing.
  struct Case {
    const char* name;
    std::string text;
    bool good;
  } cases[] = {
      {"the shape the program writes", head + date + id + tail, true},
      {"with MIME header lines", head + date + id + mime + tail, true},
      {"a one-digit day", head + "Date: Thu, 7 Mar 2024 09:05:03 -0500\r\n" + id + tail, true},
      {"headers out of order",
       "Sender: a@example.org\r\nFrom: a@example.org\r\n" + head.substr(head.find("Reply")) + date + id + tail, false},
      {"Reply-To without its blank",
       head.substr(0, head.find(" \r\nSubject")) + head.substr(head.find("\r\nSubject")) + date + id + tail, false},
      {"no Date", head + id + tail, false},
      {"Date without a zone", head + "Date: Thu, 07 Mar 2024 09:05:03\r\n" + id + tail, false},
      {"Date with a bad day name", head + "Date: Thu 07 Mar 2024 09:05:03 +0100\r\n" + id + tail, false},
      {"Date with a bad month", head + "Date: Thu, 07 March 2024 09:05:03 +0100\r\n" + id + tail, false},
      {"Date with a bad time", head + "Date: Thu, 07 Mar 2024 9:05:03 +0100\r\n" + id + tail, false},
      {"Message-ID without brackets", head + date + "Message-ID: 1.2.3@" + local_host() + "\r\n" + tail, false},
      {"Message-ID on another host", head + date + "Message-ID: <1.2.3@elsewhere.invalid>\r\n" + tail, false},
      {"Message-ID with two @", head + date + "Message-ID: <1@2@" + local_host() + ">\r\n" + tail, false},
      {"another header line", head + date + id + "Bcc: x@example.com\r\n" + tail, false},
      {"quoted-printable", head + date + id + "Content-Transfer-Encoding: quoted-printable\r\n" + tail, false},
      {"Auto-Submitted on the main message", head + date + id + "Auto-Submitted: auto-replied\r\n" + tail, false},
      {"another body", head + date + id + "\r\nbody\r\n.x\r\n\r\n", false},
      {"one line end missing at the end", head + date + id + "\r\nbody\r\n..x\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(is_message(c.text, m)), c.good);
  }
  Message reply = m;
  // The same header line that was refused on the main message above is accepted once the message
  // is marked automatic.
  reply.automatic = true;
  EXPECT_TRUE(is_message(head + date + id + "Auto-Submitted: auto-replied\r\n" + tail, reply));
}

// --- Reading replies ------------------------------------------------------------------

std::string lines_of(std::size_t total, const std::string& last) {
  // Continuation lines "250-xxx...\r\n" of 1000 bytes each, then `last`, so that the reply
  // holds exactly `total` bytes.
  std::string reply;
  while (reply.size() + 1000 + last.size() <= total) reply += "250-" + std::string(994, 'x') + "\r\n";
  // With a total of 2500 and a last line of 9 bytes, the loop stops at 2000 bytes and 491 are
  // left: "250-", 485 letters and CR LF. `last` must not be longer than the total, or this
  // subtraction wraps around.
  std::size_t rest = total - last.size() - reply.size();
  if (rest > 0) {
    // "250-" and CR LF alone take six bytes, so a remainder of one to five bytes cannot be filled
    // with a line.
    EXPECT_GE(rest, 6u);
    reply += "250-" + std::string(rest - 6, 'y') + "\r\n";
  }
  return reply + last;
}

// One row of the table: the peer plays the script, the client reads as many replies as there are
// codes, and then the transcript is compared.
struct ReplyCase {
  const char* name;
  std::vector<PeerStep> script;
  // 0 stands for a complete line without a code, -1 for a failed read. A second -1 checks that a
  // connection stays failed after the first.
  std::vector<int> codes;  // one smtp_read_reply per code, in order
  std::string transcript;  // what the transcript holds afterwards
};

std::vector<ReplyCase> reply_cases() {
  // This reply has 1115 bytes and the next one as many. Together they pass 1999 characters, so the
  // shown transcript ends inside the second reply, yet both codes must still be read.
  std::string big1 = "250-" + std::string(1100, 'a') + "\r\n250 one\r\n";
  std::string big2 = "251-" + std::string(1100, 'b') + "\r\n251 two\r\n";
  std::string megabyte(1 << 20, 'm');
  // This reply and the next differ by a single byte and enclose the limit: MAX_REPLY bytes still
  // give 250, one more gives -1.
  std::string at_limit = lines_of(postlark::MAX_REPLY, "250 end\r\n");
  std::string past_limit = lines_of(postlark::MAX_REPLY + 1, "250 end\r\n");
  // How much of this leaves the peer before the client gives up is not fixed, so the row has no
  // transcript; the test compares with what the peer says it sent.
  PeerStep endless = endless_reply("250-more and more\r\n", false);
  return {
      {"one line", {greeting({"220 ready\r\n"})}, {220}, "220 ready\r\n"},
      {"one line in two chunks", {greeting({"220 rea", "dy\r\n"}, CHUNK_PAUSE_MS)}, {220}, "220 ready\r\n"},
      {"multi-line reply in one chunk", {greeting({"250-first\r\n250 last\r\n"})}, {250}, "250-first\r\n250 last\r\n"},
      {"multi-line reply, one line per chunk, then the next reply",
       {greeting({"250-first\r\n", "250-second\r\n", "250 last\r\n", "354 go\r\n"}, CHUNK_PAUSE_MS)},
       {250, 354},
       "250-first\r\n250-second\r\n250 last\r\n354 go\r\n"},
      {"multi-line reply cut inside a line",
       {greeting({"250-fi", "rst\r\n250 la", "st\r\n"}, CHUNK_PAUSE_MS)},
       {250},
       "250-first\r\n250 last\r\n"},
      {"the code comes from the last line",
       {greeting({"250-fine\r\n550 not fine\r\n"})},
       {550},
       "250-fine\r\n550 not fine\r\n"},
      {"bytes behind a reply belong to the next one",
       {greeting({"250 one\r\n354 two\r\n"})},
       {250, 354},
       "250 one\r\n354 two\r\n"},
      {"a lone LF ends a line", {greeting({"220 ready\n"})}, {220}, "220 ready\n"},
      {"a CR alone does not end a line",
       {greeting({"220 a\r", "b\r\n", "354 next\r\n"}, CHUNK_PAUSE_MS)},
       {220, 354},
       "220 a\rb\r\n354 next\r\n"},
      {"an LF alone is a reply without a code", {greeting({"\n"})}, {0}, "\n"},
      {"an empty line is a reply without a code", {greeting({"\r\n"})}, {0}, "\r\n"},
      {"garbage is a reply without a code", {greeting({"hello there\r\n"})}, {0}, "hello there\r\n"},
      {"leading hyphens are skipped", {greeting({"-250 x\r\n"})}, {250}, "-250 x\r\n"},
      {"closed before any reply", {close_connection(false)}, {-1, -1}, ""},
      {"closed inside a multi-line reply, and nothing read after that",
       {greeting({"250-part\r\n"}), close_connection(false)},
       {-1, -1},
       "250-part\r\n"},
      {"closed behind a line without line end",
       {greeting({"220 no end"}), close_connection(false)},
       {-1},
       "220 no end"},
      {"a reply of exactly the limit", {greeting({at_limit})}, {250}, at_limit.substr(0, 1999)},
      {"a reply one byte past the limit", {greeting({past_limit})}, {-1, -1}, past_limit.substr(0, 1999)},
      {"a megabyte without a line end", {greeting({megabyte})}, {-1}, megabyte.substr(0, 1999)},
      {"endless continuation lines", {endless}, {-1}, ""},  // transcript checked below
      {"the transcript keeps 1999 characters", {greeting({big1, big2})}, {250, 251}, (big1 + big2).substr(0, 1999)},
  };
}

TEST(SmtpReplies, ReadsEachReplyWholeAndKeepsEveryChunkInTheTranscript) {
  for (ReplyCase& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    // The peer closes after its script, so a client that reads too far meets the end of the stream
    // and does not wait for bytes that never come.
    SmtpPeer peer(c.script, SmtpPeer::AfterScript::close);
    SmtpConnection connection;
    ASSERT_EQ(connection.smtp_connect(peer.server()), 0);
    Transcript transcript;
    std::vector<int> codes;
    for (std::size_t i = 0; i < c.codes.size(); ++i) codes.push_back(connection.smtp_read_reply(transcript));
    ::close(connection.sock);
    // The test closes the socket itself and clears the number, so that the connection object no
    // longer names a descriptor that may be reused. The close comes before finish(), so the peer
    // sees the end of the stream.
    connection.sock = -1;
    peer.finish();
    EXPECT_EQ(codes, c.codes);
    // What is shown: 1999 characters at most (the transcript keeps a little more, so that a
    // secret quoted across the cut is still found whole).
    if (std::string(c.name) == "endless continuation lines") {
      EXPECT_EQ(transcript.shown_text(), peer.sent().substr(0, 1999));
      EXPECT_EQ(transcript.shown_text().size(), 1999u);
    } else {
      EXPECT_EQ(transcript.shown_text(), c.transcript);
    }
    // text() may be longer than what is shown, but it stays bounded too, even for the endless
    // reply.
    EXPECT_LE(transcript.text().size(), postlark::TRANSCRIPT_CAPACITY - 1 + postlark::TRANSCRIPT_SLACK);
    EXPECT_FALSE(peer.abandoned());
  }
}

TEST(SmtpReplies, CommandsGoOutExactlyAndTheirRepliesFollowInOrder) {
  // The two chunks of the second reply must give one result, 250; a reader that stopped at the
  // first line would put all later replies out of step.
  SmtpPeer peer({greeting({"220 hi\r\n"}), reply({"250-a\r\n", "250 b\r\n"}, CHUNK_PAUSE_MS), reply({"550 no\r\n"})},
                SmtpPeer::AfterScript::close);
  SmtpConnection connection;
  ASSERT_EQ(connection.smtp_connect(peer.server()), 0);
  Transcript transcript;
  EXPECT_EQ(connection.smtp_read_reply(transcript), 220);
  EXPECT_EQ(connection.smtp_send("HELO me\r\n"), 0);
  EXPECT_EQ(connection.smtp_read_reply(transcript), 250);
  EXPECT_EQ(connection.smtp_send("MAIL FROM:<a@b>\r\n"), 0);
  EXPECT_EQ(connection.smtp_read_reply(transcript), 550);
  // Sending still succeeds after the script's close, because the peer goes on receiving; only the
  // read that follows notices the end.
  EXPECT_EQ(connection.smtp_send("QUIT\r\n"), 0);
  EXPECT_EQ(connection.smtp_read_reply(transcript), -1);  // the script closed the connection
  ::close(connection.sock);
  connection.sock = -1;
  peer.finish();
  EXPECT_EQ(peer.received(), "HELO me\r\nMAIL FROM:<a@b>\r\nQUIT\r\n");
  // Plain smtp_send leaves no trace in the transcript, which holds replies only.
  // quit_after_refusal differs: it writes its QUIT there as well.
  EXPECT_EQ(transcript.text(), "220 hi\r\n250-a\r\n250 b\r\n550 no\r\n");
}

// --- Ending after a refusal ------------------------------------------------------------

// QUIT follows a refusal, with its reply in the transcript; a connection whose reading has
// failed gets nothing more.
TEST(SmtpQuit, FollowsARefusalButNeverABrokenConnection) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;  // then the peer accepts, and closes after QUIT
    std::string received;
    std::string transcript;
  } cases[] = {
      {"a refused MAIL FROM",
       {greeting({"220 hi\r\n"}), reply({"550 no\r\n"})},
       "MAIL FROM:<a@b>\r\nQUIT\r\n",
       "220 hi\r\n550 no\r\nQUIT\r\n221 2.0.0 Bye\r\n"},
      {"a server that closes after QUIT without a reply",
       {greeting({"220 hi\r\n"}), reply({"550 no\r\n"}), close_connection()},
       "MAIL FROM:<a@b>\r\nQUIT\r\n",
       "220 hi\r\n550 no\r\nQUIT\r\n"},
      {"a reply cut off by the close",
       {greeting({"220 hi\r\n"}), reply({"550-no\r\n"}), close_connection(false)},
       "MAIL FROM:<a@b>\r\n",
       "220 hi\r\n550-no\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without AfterScript::close the peer goes on answering when its script is done, which is
    // where the 221 of the first case comes from.
    SmtpPeer peer(c.script);
    SmtpConnection connection;
    ASSERT_EQ(connection.smtp_connect(peer.server()), 0);
    Transcript transcript;
    EXPECT_EQ(connection.smtp_read_reply(transcript), 220);
    connection.smtp_send("MAIL FROM:<a@b>\r\n");
    // The result is not checked, because it differs: 550 in the first two cases, -1 in the last,
    // where only a continuation line arrives before the close.
    connection.smtp_read_reply(transcript);
    // The call gets nothing but the transcript, so the connection itself must remember that its
    // last read failed. In that case neither the peer nor the transcript may see a QUIT.
    connection.quit_after_refusal(transcript);
    ::close(connection.sock);
    connection.sock = -1;
    peer.finish();
    EXPECT_EQ(peer.received(), c.received);
    EXPECT_EQ(transcript.text(), c.transcript);
    EXPECT_FALSE(peer.abandoned());
  }
}

TEST(SmtpQuit, ADryRunLogsIt) {
  postlark::RenderLog log;
  SmtpConnection connection;
  // Setting render makes this a dry run, so it has to happen before smtp_connect; the connect then
  // succeeds without a server.
  connection.render = &log;
  ASSERT_EQ(connection.smtp_connect("mail.example.org"), 0);
  Transcript transcript;
  connection.quit_after_refusal(transcript);
  EXPECT_EQ(log.smtp, "QUIT\r\n");
  // No server answers here, so the 221 line is supplied by the dry run itself. The log above holds
  // the command alone.
  EXPECT_EQ(transcript.text(), "QUIT\r\n221 bye\r\n");
}

// --- Connecting ---------------------------------------------------------------------

// HELONAME when given; else the host's fully qualified name, else the literal of the local
// address (the peer is on 127.0.0.1, so the connection comes from there). A dry run has no
// connection and takes the host's own name in place of the literal.
TEST(SmtpConnect, ChoosesTheHeloName) {
  // Zero-filled, and one byte is held back from gethostname, so the name is terminated even if it
  // had to be cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // An address literal starts with a bracket. It tells whether this machine has a full name, and
  // so what the last case has to expect.
  const bool literal = local_host().front() == '[';
  struct Case {
    const char* name;
    bool dry_run;
    std::optional<std::string> helo_name;
    std::string expected;
  } cases[] = {
      {"HELONAME", false, "forms.example.org", "forms.example.org"},
      {"the full name or the address literal", false, std::nullopt, local_host()},
      {"a dry run with HELONAME", true, "forms.example.org", "forms.example.org"},
      {"a dry run without", true, std::nullopt, literal ? std::string(host) : local_host()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer;
    postlark::RenderLog log;
    SmtpConnection connection;
    if (c.dry_run) connection.render = &log;
    ASSERT_EQ(connection.smtp_connect(peer.server(), c.helo_name), 0);
    EXPECT_EQ(connection.local_host, c.expected);
    // The comma makes both steps depend on the condition; a dry run has opened no socket that
    // could be closed.
    if (!c.dry_run) ::close(connection.sock), connection.sock = -1;
    peer.finish();
    // The peer listens during a dry run too, so that a connection made by mistake would be
    // counted.
    EXPECT_EQ(peer.connections(), c.dry_run ? 0 : 1);
  }
}

TEST(SmtpConnect, RefusedPortFails) {
  RefusedPort refused;
  SmtpConnection connection;
  // A refused connection must come back as a result that the caller can handle.
  EXPECT_EQ(connection.smtp_connect(refused.server()), -1);
}

// Without a colon the port is 25. Behind a colon there must be a whole number from 1 to 65535 and
// nothing else; otherwise the host comes back empty, which is the sign of a bad server text.
TEST(SmtpConnect, ServerTextWithPort) {
  struct Case {
    const char* server;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"mail.example.com", "mail.example.com", 25},
      {"mail.example.com:2525", "mail.example.com", 2525},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:0", "", 25},
      {"127.0.0.1:65536", "", 25},
      {"127.0.0.1:", "", 25},
      {"127.0.0.1:notaport", "", 25},
      {"127.0.0.1:25x", "", 25},
      {"127.0.0.1:-25", "", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    postlark::ServerAddress a = postlark::parse_server(c.server);
    EXPECT_EQ(a.host, c.host);
    // The port is compared only for accepted texts; the 25 in the rows with an empty host is a
    // filler.
    if (*c.host) {
      EXPECT_EQ(a.port, c.port);
    }
  }
}

}  // namespace
}  // namespace postlark_test

namespace {

// A secret never shows, whole or in a piece of six or more of its letters, wherever the
// server quotes it: also across the cut at 1999 characters, where only its start would fit.
TEST(TranscriptSecrets, EveryFormAndPieceOfASecretIsHidden) {
  const std::string secret = "AGFsog7cFWR9CP2omMZvN90fKCLeS6UvzJ==";
  // Both sides of the length rule are covered: twelve letters of the secret are hidden and the
  // dots behind them stay, while five letters remain readable.
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"whole", "535 5.7.8 failed: AUTH PLAIN " + secret + "\r\n", "535 5.7.8 failed: AUTH PLAIN ****\r\n"},
      {"twice", secret + " " + secret, "**** ****"},
      {"a piece and dots", "535 you sent AGZvcm1zQGV4...\r\n", "535 you sent ****...\r\n"},
      {"a piece from the middle", "535 (bGUuY29tAF)\r\n", "535 (****)\r\n"},
      {"five letters are no piece", "535 AGZvc\r\n", "535 AGZvc\r\n"},
      {"words around it stay", "535 authentication failed\r\n", "535 authentication failed\r\n"},
      {"the plain password", "535 bad password S3cr3t!\r\n", "535 bad password ****\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    postlark::Transcript transcript;
    transcript.hide_secret(secret);
    // A second secret next to the first; both must be hidden in the same transcript, each by its
    // own text.
    transcript.hide_secret("S3cr3t!");
    transcript.append(c.text);
    EXPECT_EQ(transcript.shown_text(), c.shown);
  }
  // Quoted where the shown text ends: none of it is left at the cut.
  postlark::Transcript transcript;
  transcript.hide_secret(secret);
  // The secret starts behind 1991 characters, so a plain cut at 1999 would leave its first eight
  // letters in view.
  transcript.append(std::string(1990, 'x') + " " + secret + "\r\n");
  const std::string shown = transcript.shown_text();
  // With the secret replaced the text has 1997 characters and fits whole, line end included. This
  // holds only if hiding comes before cutting.
  EXPECT_EQ(shown, std::string(1990, 'x') + " ****\r\n");
  EXPECT_EQ(shown.find("AGZv"), std::string::npos);
}

}  // namespace
