// The whole program against the scripted SMTP peer: the dialogue and its transcript, every
// failure page of the delivery, recipients and the RECIPIENTS list, automatic replies, the
// message texts byte for byte on the wire, the debug page and the data file record.
// Templates live in tests/data/smtp; their SMTPSERVER "127.0.0.1:PORT" is set to the peer's port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/in_process.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

// Pause between the chunks of one scripted reply, handed to greeting() and reply() by
// RepliesInChunks. It has to be long enough for the program to read one chunk before the next
// arrives; without it the chunks could merge into a single read and the test would prove nothing.
constexpr int CHUNK_PAUSE_MS = 80;

// Compared as part of whole pages, so the wording, the markup and the line feeds must match what
// the program prints byte for byte. A refused port, an unresolvable name, a malformed port and a
// connect that is never answered all end in this one text.
const std::string SOCKET_ERROR_TEXT =
    "An error occured while establishing a socketconnection.<br>\nPossible reasons include <ul>\n<li>A usable "
    "winsock.dll could not be found.\n<li>Your winsock.dll does not support 1.1 (It should unless you are using a "
    "very old version.\n<li>Program could not resolve your hostname\n<li>Could not connet to the mail server (most "
    "likely problem)\n<li>Your settings in the &lt;SMTPSERVER&gt; tag is incorrect\n</ul>";
// In the reply-error texts %s stands for the escaped dialogue up to the step that failed, not just
// for the server's last line. fill_in() puts it there, and some tests use only the part in front
// of %s.
const std::string HELO_ERROR =
    "Error occured while communicating with the mail server (SENDTO's HELO).  The mail server returned <p>%s<p> ";
// Unlike the other reply-error texts this one has a dot behind %s. The dialogue normally ends in
// CR LF, so the dot opens a line of its own: "451 4.3.0 later\r\n.<p> ".
const std::string MAIL_ERROR =
    "Error occured while communicating with the mail server (SENDTO's MAIL FROM).  The mail server returned "
    "<p>%s.<p> ";
const std::string DATA_ERROR =
    "Error occured while communicating with the mail server (SENDTO's DATA).  The mail server returned <p>%s<p> ";
const std::string END_ERROR =
    "Error occured while communicating with the mail server (SENDTO's end of data).  The mail server returned "
    "<p>%s<p> ";
// Here %s is the name of the form field together with its equals sign, such as "to=" or "cc=", not
// the address that was turned down.
const std::string NOT_ALLOWED =
    "The address in %s is not allowed.  Please list it in the &lt;recipients&gt; section of the template file";
const std::string TOO_MANY =
    "You have to many people you are sending your message to.  Please trim or e-mail the programmer and ask him "
    "to increase the size";
const std::string NO_RECIPIENTS =
    "No recepients.  Please check template file and make sure you have a &lt;sendto&gt; tag";
const std::string DEBUG_TITLE = "rfc821 mail transaction process";

const std::string GREETING = "220 peer.test ESMTP\r\n";
const std::string END_OF_DATA = "\r\n.\r\n";  // as the client sends it and the transcript records it

// The forms and what the templates make of them.
const std::string CONTACT_FORM = "name=Ann&message=Hello+there&to=owner@example.org";
// In the order template desk is the recipient of the main message and email the address of the
// automatic reply, so one post of this form gives two mail transactions and one record in
// orders.txt.
const std::string ORDER_FORM = "name=Ann&email=ann@example.org&item=book&desk=desk@example.org";

// A function and not a constant like its neighbours, so local_host() is asked while a test runs
// and not during static initialisation.
std::string helo() { return "HELO " + local_host() + "\r\n"; }
const std::string WEB_MAIL = "MAIL FROM:<webmaster@example.org>\r\n";
const std::string SHOP_MAIL = "MAIL FROM:<shop@example.org>\r\n";
const std::string DATA = "DATA\r\n";
const std::string DOT = ".\r\n";  // the line that ends the data, as the peer lists it
const std::string QUIT = "QUIT\r\n";
std::string rcpt(const std::string& address) { return "RCPT TO:<" + address + ">\r\n"; }

// The command as the transcript records it, followed by the accepting peer's reply.
std::string ok(const std::string& command) {
  // The end of the data has two spellings: the transcript holds "\r\n.\r\n", while
  // accepting_reply() is asked with the bare dot line and its flag set. For any other command both
  // are the same, so ok(DATA) is "DATA\r\n" followed by the peer's go-ahead.
  bool end = command == END_OF_DATA;
  return command + accepting_reply(end ? DOT : command, end);
}

// The path starts from the source directory, so the tests find their templates whatever directory
// they are run from.
std::string fixture(const std::string& name) { return read_file(source_dir() + "/tests/data/smtp/" + name); }

// Takes its text by value and returns the changed copy, so a fixture string can be used again for
// another peer.
std::string with_server(std::string text, const std::string& server) {
  replace_all(text, "127.0.0.1:PORT", server);
  return text;
}

// The tag is matched exactly as written, upper case included. A missing section is recorded as a
// test failure, because a test that goes on with the unchanged template would check the wrong
// thing. The closing tag has to stand behind the opening one.
std::string without_section(std::string text, const std::string& tag) {
  std::size_t open = text.find("<" + tag + ">");
  std::size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << "no " << tag << " section";
    return text;
  }
  // The 3 covers the "</" and ">" around the closing tag's name. For RECIPIENTS that is 10 + 3 =
  // 13 characters, the length of "</RECIPIENTS>", so the section goes with both of its tags.
  text.erase(open, close + tag.size() + 3 - open);
  return text;
}

// Writes the template into the site, posts the form, and lets the peer finish.
ProcessResult deliver(const Site& site, SmtpPeer& peer, const std::string& template_text, const std::string& form,
                      bool debug = false) {
  // The debug switch counts only for a template that allows it.
  site.write("form.tpl", with_server(debug ? template_text + "<DEBUG>on</DEBUG>\n" : template_text, peer.server()));
  // Debugging takes both halves: the section appended to the template above and the switch in the
  // request here.
  ProcessResult result = site.post(debug ? "form.tpl&debug" : "form.tpl", form);
  // Has to come before the caller looks at commands(), messages() or connections(), so that the
  // peer's records are complete. It is also called when the program never connected, as in the
  // tests that expect zero connections.
  peer.finish();
  // The exit status is 0 for failure pages too; an error shows in the page and its status, not
  // here. These are EXPECT checks because the ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(peer.abandoned());
  return result;
}

// A success page has an empty title and ends with the template's text; PAGE_END follows only the
// debug and failure pages. The line feeds of the expected text become CR LF, as in the program's
// output.
std::string success_page(const std::string& text) { return page_head(200, "") + crlf(text); }

Message contact_message() {
  return {"webmaster@example.org", " owner@example.org", "Contact from Ann for owner@example.org", " owner@example.org",
          "Name: Ann\r\nFor: owner@example.org\r\nMessage:\r\nHello there\r\n"};
}
// What ORDER_FORM makes of the order template for the desk. Tests that post other values change
// the body or subject of the returned copy.
Message order_message() {
  return {"shop@example.org", " desk@example.org", "Order from Ann", " desk@example.org",
          "Order by Ann <ann@example.org> for desk@example.org:\r\nbook\r\n"};
}
Message order_reply(const std::string& address = "ann@example.org") {
  return {"shop@example.org",
          "shop@example.org",
          "Your order of book for ann@example.org",
          address,
          "Dear Ann,\r\nwe have your order:\r\nbook\r\nConfirmation to ann@example.org, order desk "
          "desk@example.org.\r\n",
          true};
}

// --- The whole dialogue ---------------------------------------------------------------

TEST(MailDialogue, OneRecipientFromGreetingToQuit) {
  Site site;
  SmtpPeer peer;
  ProcessResult r = deliver(site, peer, fixture("contact.tpl"), CONTACT_FORM);
  EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to owner@example.org."));
  EXPECT_EQ(peer.connections(), 1);
  // The peer lists the end of the data as the bare dot line, without the CR LF that the transcript
  // shows in front of it. That CR LF belongs to the last line of the message text.
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), WEB_MAIL, rcpt("owner@example.org"), DATA, DOT, QUIT}));
  // This has to be an ASSERT: the lines below index the first message, which would be out of range
  // if none had arrived.
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_TRUE(is_message(peer.messages()[0], contact_message()));
  // Nothing but the commands and the one message text went over the wire.
  EXPECT_EQ(peer.received(), helo() + WEB_MAIL + rcpt("owner@example.org") + DATA + peer.messages()[0] + DOT + QUIT);
  EXPECT_EQ(peer.unfinished(), "");
}

TEST(MailDialogue, DebugPageShowsTheWholeTranscriptEscapedAndTheRecordIsWritten) {
  Site site;
  SmtpPeer peer;
  ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM, true);
  // The message texts are not in the transcript: the end of data follows directly on the reply to
  // DATA. The reply's transaction begins with a new MAIL FROM on the same connection, so there is
  // one HELO and one QUIT for both messages.
  std::string transcript = GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(rcpt("desk@example.org")) + ok(DATA) +
                           ok(END_OF_DATA) + ok(SHOP_MAIL) + ok(rcpt("ann@example.org")) + ok(DATA) + ok(END_OF_DATA) +
                           ok(QUIT);
  EXPECT_EQ(r.out, failure_page(200, DEBUG_TITLE, "<pre>" + as_page_text(html_escape(transcript)) + "</pre>"));
  // Checks the escaping against a literal. The comparison above builds its expected page with the
  // html_escape() helper and so would not notice an error shared by helper and program.
  EXPECT_NE(r.out.find("MAIL FROM:&lt;shop@example.org&gt;"), std::string::npos);
  EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
  ASSERT_EQ(peer.messages().size(), 2u);
  EXPECT_TRUE(is_message(peer.messages()[0], order_message()));
  EXPECT_TRUE(is_message(peer.messages()[1], order_reply()));
}

TEST(MailDialogue, DataFileRecordIsWrittenAfterQuit) {
  Site site;
  // -1 means the probe never ran, 0 that the record was missing when QUIT came, 1 that it was
  // already there. Starting at -1 keeps a dialogue without QUIT from passing as 0. It is atomic
  // because the peer sets it while the test waits for the program.
  std::atomic<int> record_at_quit{-1};
  auto step = [](const std::string& unit, bool end = false) { return reply({accepting_reply(unit, end)}); };
  PeerStep quit = step(QUIT);
  // The probe holds references to site and record_at_quit. Both are declared before the peer, so
  // they outlive it.
  quit.probe = [&] { record_at_quit = site.exists("orders.txt") ? 1 : 0; };
  // The script spells out all eleven steps so that the probe can hang on the last one. The address
  // in rcpt("x") serves only to choose the accepting reply; the addresses really sent are checked
  // against the peer's commands at the end.
  SmtpPeer peer({greeting({GREETING}), step(helo()), step(SHOP_MAIL), step(rcpt("x")), step(DATA), step(DOT, true),
                 step(SHOP_MAIL), step(rcpt("x")), step(DATA), step(DOT, true), quit},
                SmtpPeer::AfterScript::close);
  ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM);
  EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
  EXPECT_EQ(record_at_quit, 0);  // QUIT had come, the record was not there yet
  EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), SHOP_MAIL, rcpt("desk@example.org"), DATA, DOT,
                                                       SHOP_MAIL, rcpt("ann@example.org"), DATA, DOT, QUIT}));
}

// Replies that arrive in chunks: every chunk stands in the transcript as it came, and a reply
// is complete at its last line, not at the end of a chunk.
TEST(MailDialogue, RepliesInChunks) {
  // Only the named step gets the chunks of its case; the others get the usual accepting reply. The
  // greeting without a code shows that its wording is not judged: the program goes on to HELO and
  // delivers the message.
  struct Case {
    const char* name;
    std::size_t step;  // 0 the greeting, 1 HELO, 2 MAIL, 3 RCPT, 4 DATA, 5 end of data, 6 QUIT
    std::vector<std::string> chunks;
  } cases[] = {
      {"greeting cut inside its line", 0, {"220 peer", ".test ESMTP\r\n"}},
      {"multi-line greeting, a line per chunk", 0, {"220-peer.test ESMTP\r\n", "220-second line\r\n", "220 last\r\n"}},
      {"greeting without a code", 0, {"welcome, whoever you are\r\n"}},
      {"multi-line HELO reply, a line per chunk", 1, {"250-peer.test\r\n", "250-8BITMIME\r\n", "250 SIZE 10240\r\n"}},
      {"multi-line HELO reply cut inside lines", 1, {"250-peer.te", "st\r\n250 SI", "ZE 10240\r\n"}},
      {"MAIL reply with a lone LF", 2, {"250 Ok\n"}},
      {"DATA reply in two chunks", 4, {"354 go", " ahead\r\n"}},
      {"end-of-data reply in two chunks", 5, {"250 2.0.0 Ok", ": queued\r\n"}},
  };
  // Index i is the command that reply i answers, in the numbering of Case::step. The first is
  // empty because the greeting answers nothing.
  const std::vector<std::string> commands = {"", helo(), WEB_MAIL, rcpt("owner@example.org"), DATA, END_OF_DATA, QUIT};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> replies;
    for (std::size_t i = 0; i < commands.size(); ++i)
      replies.push_back({i == 0 ? GREETING : accepting_reply(i == 5 ? DOT : commands[i], i == 5)});
    // Replaces the one-chunk reply built above, so script and transcript below need no special
    // case for the step under test.
    replies[c.step] = c.chunks;
    std::vector<PeerStep> script;
    std::string transcript;
    // Script and expected transcript grow from the same chunks, so they cannot drift apart. The
    // chunks are joined with nothing between them: "354 go" and " ahead\r\n" must appear as the
    // single line "354 go ahead\r\n".
    for (std::size_t i = 0; i < replies.size(); ++i) {
      script.push_back(i == 0 ? greeting(replies[i], CHUNK_PAUSE_MS) : reply(replies[i], CHUNK_PAUSE_MS));
      transcript += commands[i];
      for (const std::string& chunk : replies[i]) transcript += chunk;
    }
    Site site;
    // The script runs through QUIT, so the peer has nothing left to accept and closes. A reply
    // taken as complete too early would shift the later commands against the script.
    SmtpPeer peer(script, SmtpPeer::AfterScript::close);
    ProcessResult r = deliver(site, peer, fixture("contact.tpl"), CONTACT_FORM, true);
    EXPECT_EQ(r.out, failure_page(200, DEBUG_TITLE, "<pre>" + as_page_text(html_escape(transcript)) + "</pre>"));
    EXPECT_EQ(peer.commands(),
              (std::vector<std::string>{helo(), WEB_MAIL, rcpt("owner@example.org"), DATA, DOT, QUIT}));
    ASSERT_EQ(peer.messages().size(), 1u);
    EXPECT_TRUE(is_message(peer.messages()[0], contact_message()));
  }
}

// --- Failure pages --------------------------------------------------------------------

std::string repeated(const std::string& line, std::size_t at_least) {
  // Adds whole lines, so the result can be longer than asked and the caller cuts it to size.
  // "250-more\r\n" has 10 bytes, so 2000 gives exactly 200 lines. The line must not be empty, or
  // the loop would never end.
  std::string out;
  while (out.size() < at_least) out += line;
  return out;
}

// Each line of the dialogue ends in one CR LF where a page shows it, the debug page and the
// failure pages alike: the transcript's own CR LF is not turned into CR CR LF by the page's
// output. The expected pages are the exact bytes: the page's head, then the escaped
// dialogue with its line ends as the server and the client wrote them.
TEST(MailDialogue, EveryLineOfTheDialogueEndsInOneCrLfInThePage) {
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  const std::string to = rcpt("owner@example.org");
  // The part of the dialogue behind the reply to MAIL FROM, the same in the three debug cases. The
  // pages are put together by hand from page_head() and the dialogue, without as_page_text(), so
  // the line ends are checked as they really are.
  const std::string rest = ok(to) + ok(DATA) + ok(END_OF_DATA) + ok(QUIT);
  const std::string debug_head = page_head(200, DEBUG_TITLE) + "<pre>";
  const std::string failure_head = page_head(502, "Mail error occured");
  // The page is everything in front of PAGE_END. A lone LF from the server is shown with the
  // page's own line end, CR LF, and a Ctrl-Z as the three UTF-8 bytes of U+FFFD. Neither stops the
  // delivery.
  struct Case {
    const char* name;
    std::vector<PeerStep> script;  // then the peer accepts everything
    bool debug;
    std::string page;
  } cases[] = {
      {"the debug page",
       {greeting({GREETING})},
       true,
       debug_head + html_escape(GREETING + ok(helo()) + ok(WEB_MAIL) + rest) + "</pre>"},
      {"the debug page, a reply with a lone LF: the page's line end",
       {greeting({GREETING}), acc(helo()), reply({"250 sender ok\n"})},
       true,
       debug_head + html_escape(GREETING + ok(helo()) + WEB_MAIL + "250 sender ok\r\n" + rest) + "</pre>"},
      {"the debug page, a Ctrl-Z in the greeting: shown as U+FFFD, the dialogue goes on",
       {greeting({"220 peer\x1a.test\r\n"})},
       true,
       debug_head + "220 peer\xEF\xBF\xBD.test\r\n" + html_escape(ok(helo()) + ok(WEB_MAIL) + rest) + "</pre>"},
      {"a refused HELO",
       {greeting({GREETING}), reply({"554 5.7.1 <no> HELO\r\n"})},
       false,
       failure_head +
           "Error occured while communicating with the mail server (SENDTO's HELO).  The mail server returned <p>" +
           "220 peer.test ESMTP\r\n" + html_escape(helo()) + "554 5.7.1 &lt;no&gt; HELO\r\n<p> "},
      {"a refused MAIL FROM after a multi-line HELO reply",
       {greeting({GREETING}), reply({"250-peer.test\r\n250 SIZE 10240\r\n"}), reply({"451 4.3.0 later\r\n"})},
       false,
       failure_head +
           "Error occured while communicating with the mail server (SENDTO's MAIL FROM).  The mail server returned "
           "<p>220 peer.test ESMTP\r\n" +
           html_escape(helo()) + "250-peer.test\r\n250 SIZE 10240\r\n" + html_escape(WEB_MAIL) +
           "451 4.3.0 later\r\n.<p> "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // The scripts stop at the step of interest. From there the peer accepts whatever comes, which
    // takes the debug cases through to QUIT.
    SmtpPeer peer(c.script, SmtpPeer::AfterScript::accept);
    ProcessResult r = deliver(site, peer, fixture("contact.tpl"), CONTACT_FORM, c.debug);
    EXPECT_EQ(r.out, c.page + PAGE_END);
    EXPECT_EQ(r.out.find("\r\r"), std::string::npos) << r.out;
    // Visits every LF in the page. The test for at > 0 comes first so that an LF in the very first
    // byte is reported without reading in front of the string.
    for (std::size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1))
      EXPECT_TRUE(at > 0 && r.out[at - 1] == '\r') << "a lone LF at " << at << " of " << r.out;
  }
}

// The transcript is kept unescaped and the test escapes it; some replies hold "<", ">" or "&" to
// show that this happens. The list of commands can be longer than the transcript, since QUIT is
// sent but not shown. The count of messages is 1 wherever the text reached the peer, even if it
// was then refused.
struct FailureCase {
  const char* name;
  std::vector<PeerStep> script;  // then the peer accepts: 221 to QUIT, and it closes
  std::string format;            // the page's message, %s the escaped transcript
  std::string transcript;
  std::vector<std::string> commands;  // what the peer received
  std::size_t messages;
};

// Each entry builds on the steps that are accepted before the failure, so the transcript is a
// chain of ok() calls that ends in the one command without an accepting reply. All cases use the
// order template, so SHOP_MAIL is the sender and the desk the first recipient.
std::vector<FailureCase> failure_cases() {
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  PeerStep g = greeting({GREETING});
  std::string desk = rcpt("desk@example.org"), ann = rcpt("ann@example.org");
  std::string main_sent = GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + ok(DATA) + ok(END_OF_DATA);
  // 1,048,576 bytes without a line end, so the greeting never becomes complete. The program must
  // stop collecting and still send HELO. The page shows the first 1999 characters, which the
  // greeting fills alone, so the HELO that the peer received does not appear.
  std::string megabyte(1 << 20, 'x');
  // The hyphen behind the code announces a further line, so a reply made only of these never ends.
  // The transcript in the page is cut at 1999 characters, in the middle of a line if need be, and
  // no QUIT follows.
  std::string more = "250-more\r\n";
  // Some entries show rules that are easy to miss. A 250 to DATA counts as a refusal, although it
  // is a success code elsewhere. A connection closed before the greeting is noticed only at HELO.
  // One closed at RCPT gives the page for DATA, because the answer to RCPT does not decide
  // anything and the program goes on to send DATA.
  return {
      {"HELO refused",
       {g, reply({"554 5.7.1 no HELO for you\r\n"})},
       HELO_ERROR,
       GREETING + helo() + "554 5.7.1 no HELO for you\r\n",
       {helo(), QUIT},
       0},
      {"HELO answered 421",
       {g, reply({"421 4.3.2 <peer.test> shutting down\r\n"})},
       HELO_ERROR,
       GREETING + helo() + "421 4.3.2 <peer.test> shutting down\r\n",
       {helo()},
       0},
      {"MAIL FROM refused",
       {g, acc(helo()), reply({"550 5.7.1 sender & co. refused\r\n"})},
       MAIL_ERROR,
       GREETING + ok(helo()) + SHOP_MAIL + "550 5.7.1 sender & co. refused\r\n",
       {helo(), SHOP_MAIL, QUIT},
       0},
      {"DATA refused",
       {g, acc(helo()), acc(SHOP_MAIL), acc(desk), reply({"554 5.5.1 no valid recipients\r\n"})},
       DATA_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + DATA + "554 5.5.1 no valid recipients\r\n",
       {helo(), SHOP_MAIL, desk, DATA, QUIT},
       0},
      {"DATA answered 250",
       {g, acc(helo()), acc(SHOP_MAIL), acc(desk), reply({"250 Ok\r\n"})},
       DATA_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + DATA + "250 Ok\r\n",
       {helo(), SHOP_MAIL, desk, DATA, QUIT},
       0},
      {"end of data refused",
       {g, acc(helo()), acc(SHOP_MAIL), acc(desk), acc(DATA), reply({"552 5.3.4 message too big\r\n"})},
       END_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + ok(DATA) + END_OF_DATA + "552 5.3.4 message too big\r\n",
       {helo(), SHOP_MAIL, desk, DATA, DOT, QUIT},
       1},
      {"end of data refused as spam",
       {g, acc(helo()), acc(SHOP_MAIL), acc(desk), acc(DATA), reply({"554 5.7.1 looks like spam\r\n"})},
       END_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + ok(DATA) + END_OF_DATA + "554 5.7.1 looks like spam\r\n",
       {helo(), SHOP_MAIL, desk, DATA, DOT, QUIT},
       1},
      {"MAIL FROM refused, and QUIT never answered",
       {g, acc(helo()), reply({"550 5.7.1 no\r\n"}), stay_silent()},
       MAIL_ERROR,
       GREETING + ok(helo()) + SHOP_MAIL + "550 5.7.1 no\r\n",
       {helo(), SHOP_MAIL, QUIT},
       0},
      {"closed before the greeting", {close_connection(false)}, HELO_ERROR, helo(), {helo()}, 0},
      {"closed at HELO", {g, close_connection()}, HELO_ERROR, GREETING + helo(), {helo()}, 0},
      {"closed at MAIL FROM",
       {g, acc(helo()), close_connection()},
       MAIL_ERROR,
       GREETING + ok(helo()) + SHOP_MAIL,
       {helo(), SHOP_MAIL},
       0},
      {"closed at RCPT",
       {g, acc(helo()), acc(SHOP_MAIL), close_connection()},
       DATA_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + desk + DATA,
       {helo(), SHOP_MAIL, desk, DATA},
       0},
      {"closed at DATA",
       {g, acc(helo()), acc(SHOP_MAIL), acc(desk), close_connection()},
       DATA_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + DATA,
       {helo(), SHOP_MAIL, desk, DATA},
       0},
      {"closed at the end of data",
       {g, acc(helo()), acc(SHOP_MAIL), acc(desk), acc(DATA), close_connection()},
       END_ERROR,
       GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + ok(DATA) + END_OF_DATA,
       {helo(), SHOP_MAIL, desk, DATA, DOT},
       1},
      {"a megabyte of greeting without a line end",
       {greeting({megabyte})},
       HELO_ERROR,
       megabyte.substr(0, 1999),
       {helo()},
       0},
      {"endless continuation lines to HELO",
       {g, endless_reply(more)},
       HELO_ERROR,
       (GREETING + helo() + repeated(more, 2000)).substr(0, 1999),
       {helo()},
       0},
  };
}

// After a refusal the dialogue ends with QUIT (RFC 5321 3.8), which the page leaves out; after
// a 421 or a break nothing more is sent.
TEST(MailFailures, EveryRefusalAndBreakEndsWithItsPageAndQuitOnlyAfterARefusal) {
  for (FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    Site site;
    // Accepting beyond the script lets the peer answer the QUIT that follows a refusal. Where the
    // script closed the connection or kept silent there is nothing more to accept.
    SmtpPeer peer(c.script, SmtpPeer::AfterScript::accept);
    ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM);
    // The page gives the whole dialogue up to the failure under status 502, which stands for
    // trouble with the mail server. Faults found before a connection is made give 500 or 403.
    EXPECT_EQ(r.out, failure_page(502, "Mail error occured", fill_in(c.format, as_page_text(html_escape(c.transcript)))));
    EXPECT_EQ(peer.commands(), c.commands);  // no RSET, nothing after QUIT
    EXPECT_EQ(peer.messages().size(), c.messages);
    EXPECT_EQ(peer.unfinished(), "");
    // The record belongs to a message the server has taken. In none of these cases was the main
    // message accepted, so the data file must not even have been created.
    EXPECT_FALSE(site.exists("orders.txt"));
  }
}

// Once the server has taken the main message, nothing that happens to the automatic reply
// undoes it: the visitor gets the success page (a failure page would make them send the form
// again, and the message would arrive twice), the record is written, and the log line counts
// the reply that did not go out. A refused step of the reply is cleared with RSET.
TEST(MailFailures, AfterTheMainMessageAFailedReplyStillEndsWithTheSuccessPage) {
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  const std::string desk = rcpt("desk@example.org"), ann = rcpt("ann@example.org"), RSET = "RSET\r\n";
  // Takes the main message through to its accepted end of data. From there the outcome is settled,
  // and each case adds only what happens to the reply.
  const std::vector<PeerStep> main_sent = {greeting({GREETING}), acc(helo()), acc(SHOP_MAIL), acc(desk), acc(DATA),
                                           reply({accepting_reply(DOT, true)})};
  const std::vector<std::string> main_commands = {helo(), SHOP_MAIL, desk, DATA, DOT};
  // The commands tell a refusal from a break: after a refused step come RSET and QUIT, after a
  // closed connection neither, since there is nobody left to read them.
  struct Case {
    const char* name;
    std::vector<PeerStep> rest;        // the script behind the main message
    std::vector<std::string> commands; // behind the main message's
  } cases[] = {
      {"MAIL FROM refused", {reply({"451 4.3.0 try later\r\n"})}, {SHOP_MAIL, RSET, QUIT}},
      {"RCPT refused", {acc(SHOP_MAIL), reply({"550 5.1.1 no such user\r\n"})}, {SHOP_MAIL, ann, RSET, QUIT}},
      {"DATA refused", {acc(SHOP_MAIL), acc(ann), reply({"554 5.7.1 no thanks\r\n"})},
       {SHOP_MAIL, ann, DATA, RSET, QUIT}},
      {"the end of data refused", {acc(SHOP_MAIL), acc(ann), acc(DATA), reply({"554 5.7.1 spam\r\n"})},
       {SHOP_MAIL, ann, DATA, DOT, RSET, QUIT}},
      {"closed at MAIL FROM", {close_connection()}, {SHOP_MAIL}},
      {"closed at RCPT", {acc(SHOP_MAIL), close_connection()}, {SHOP_MAIL, ann}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> script = main_sent;
    script.insert(script.end(), c.rest.begin(), c.rest.end());
    Site site;
    // RSET and QUIT lie beyond the scripts and are answered by the accepting peer.
    SmtpPeer peer(script, SmtpPeer::AfterScript::accept);
    ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM);
    EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
    std::vector<std::string> commands = main_commands;
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(peer.commands(), commands);
    // At least one and not exactly one: where the reply's end of data is refused, its text has
    // already reached the peer as a second message.
    EXPECT_GE(peer.messages().size(), 1u);
    EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
    // The summary line on standard error counts only the main message under messages. Every case
    // here loses exactly one reply, whether by refusal or by a closed connection.
    EXPECT_NE(r.err.find("outcome=sent messages=1 replies_failed=1 record=written"), std::string::npos) << r.err;
  }
}

// A server that shuts down ("421", then it closes) at any step: before the main message is
// taken the visitor gets the failure page of that step and no record is written; once it is
// taken, a lost automatic reply or QUIT does not undo it.
TEST(MailFailures, A421AtEachStepThenClosed) {
  const std::string desk = rcpt("desk@example.org"), ann = rcpt("ann@example.org");
  // The units are in the order of the dialogue, and the index of a unit is also its index in names
  // and pages. All three lists have eleven entries and must stay in step.
  const std::vector<std::string> units = {"",   helo(), SHOP_MAIL, desk, DATA, DOT,
                                          SHOP_MAIL, ann, DATA, DOT, QUIT};
  const char* const names[] = {"greeting", "HELO", "MAIL FROM", "RCPT", "DATA", "end of data",
                               "reply MAIL FROM", "reply RCPT", "reply DATA", "reply end of data", "QUIT"};
  // The page each step gives: the reply-error text of the step that sees the broken dialogue,
  // or the success page once the server has taken the message.
  const std::string pages[] = {HELO_ERROR, HELO_ERROR, MAIL_ERROR, DATA_ERROR, DATA_ERROR, END_ERROR,
                               "", "", "", "", ""};
  const std::string shutting_down = "421 4.3.2 peer.test shutting down\r\n";
  for (std::size_t step = 0; step < units.size(); ++step) {
    SCOPED_TRACE(names[step]);
    std::vector<PeerStep> script;
    for (std::size_t i = 0; i < step; ++i)
      script.push_back(i == 0 ? greeting({GREETING}) : reply({accepting_reply(units[i], units[i] == DOT)}));
    // For step 3, say, the greeting, HELO and MAIL FROM are accepted by the loop above and the 421
    // answers RCPT. The peer then closes, because its script is at an end.
    script.push_back(step == 0 ? greeting({shutting_down}) : reply({shutting_down}));
    Site site;
    SmtpPeer peer(script, SmtpPeer::AfterScript::close);
    ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM);
    if (pages[step].empty()) {
      EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
      EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
      EXPECT_GE(peer.messages().size(), 1u);
    } else {
      const std::string head = page_head(502, "Mail error occured");
      // Only the text in front of %s and the presence of the 421 line are compared. What the
      // transcript holds behind the 421 depends on the step and is left open here.
      const std::string before_transcript = crlf(pages[step].substr(0, pages[step].find("%s")));
      EXPECT_EQ(r.out.substr(0, head.size() + before_transcript.size()), head + before_transcript);
      EXPECT_NE(r.out.find("421 4.3.2 peer.test shutting down"), std::string::npos);
      EXPECT_FALSE(site.exists("orders.txt"));
      // Step 5 is the end of data. The message text has reached the peer by then although the
      // server never accepted it; at the earlier steps no text was sent.
      EXPECT_EQ(peer.messages().size(), step == 5 ? 1u : 0u);
    }
  }
}

TEST(MailFailures, SocketErrorBeforeAnyDialogue) {
  // Supplies an address on which connections are refused. It stands outside the loop so that it
  // lives as long as the cases that use it.
  RefusedPort refused;
  // A label of 64 characters is refused by the resolver itself, so no query leaves the machine.
  std::string unresolvable = std::string(64, 'n') + ".invalid";
  // All of these give the same page, so a visitor cannot tell a bad setting from a server that is
  // down. 65536 is one more than a 16-bit port can hold. Line breaks around the server name are
  // not trimmed, unlike those around HELONAME, so the last entry fails as well.
  struct Case {
    const char* name;
    std::string server;
  } cases[] = {
      {"refused port", refused.server()},
      {"name that does not resolve", unresolvable},
      {"name that does not resolve, with a port", unresolvable + ":2525"},
      {"port that is not a number", "127.0.0.1:notaport"},
      {"port 0", "127.0.0.1:0"},
      {"port past 65535", "127.0.0.1:65536"},
      {"empty server", ""},
      {"server on a line of its own", "\n127.0.0.1:2525\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    std::string text = fixture("order.tpl");
    // Puts the server in directly and not through deliver(), because there is no peer in this test
    // whose port could be used or which would have to finish.
    replace_all(text, "127.0.0.1:PORT", c.server);
    site.write("form.tpl", text);
    ProcessResult r = site.post("form.tpl", ORDER_FORM);
    EXPECT_EQ(r.out, failure_page(502, "Socket Error", SOCKET_ERROR_TEXT));
    EXPECT_FALSE(site.exists("orders.txt"));
  }
}

// --- The HELO name ---------------------------------------------------------------------

// The right side of the Message-ID line of a message text: the name behind its '@'.
std::string message_id_host(const std::string& text) {
  // The CR LF in front ties the match to the start of a line, so the same words inside another
  // header are not taken for it.
  const std::string open = "\r\nMessage-ID: <";
  std::size_t start = text.find(open);
  if (start == std::string::npos) return "(no Message-ID line)";
  std::size_t end = text.find(">\r\n", start);
  std::string id = text.substr(start + open.size(), end - start - open.size());
  // For "<123@www>" this gives "www". Without an '@' rfind() returns npos, and npos + 1 wraps to
  // 0, so the whole id comes back and shows up in the failed comparison.
  return id.substr(id.rfind('@') + 1);
}

// HELONAME names the client; without it the host's fully qualified name does, or the address
// literal of the connection where it has none. The Message-ID carries the same name.
TEST(MailHeloName, NamesTheClientWithHeloAndInTheMessageId) {
  // The section goes in front of the template. Its tag is found in lower case too, and blanks and
  // line ends around the name are dropped, while the letters of the name keep their case.
  struct Case {
    const char* name;
    std::string section;  // empty: none
    std::string expected;
  } cases[] = {
      {"without HELONAME", "", local_host()},
      {"HELONAME", "<HELONAME>forms.example.org</HELONAME>", "forms.example.org"},
      {"HELONAME on lines of its own", "<HELONAME>\n  forms-2.Example.org \n</HELONAME>", "forms-2.Example.org"},
      {"HELONAME of one label", "<heloname>www</heloname>", "www"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    ProcessResult r = deliver(site, peer, c.section + "\n" + fixture("contact.tpl"), CONTACT_FORM);
    EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to owner@example.org."));
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"HELO " + c.expected + "\r\n", WEB_MAIL,
                                                         rcpt("owner@example.org"), DATA, DOT, QUIT}));
    ASSERT_EQ(peer.messages().size(), 1u);
    EXPECT_EQ(message_id_host(peer.messages()[0]), c.expected);
  }
}

TEST(MailHeloName, ANameThatIsNoDomainNameEndsTheRequestBeforeAnyConnection) {
  // The list pairs a label for the trace with a value that must be turned down. Each value gets a
  // site and a peer of its own, so a connection made for one cannot be counted for another.
  for (const auto& [name, value] : unusable_helo_names()) {
    SCOPED_TRACE(name);
    Site site;
    SmtpPeer peer;
    site.write("form.tpl", with_server(fixture("order.tpl"), peer.server()) + "<HELONAME>" + value + "</HELONAME>\n");
    ProcessResult r = site.post("form.tpl", ORDER_FORM);
    peer.finish();
    EXPECT_EQ(r.out, failure_page(500, "Mail error",
                                  "The &lt;heloname&gt; section of the template file must be a domain name"));
    // The peer is up and the rest of the template is valid, so zero connections proves that the
    // name is checked first and not merely that connecting failed.
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_FALSE(site.exists("orders.txt"));
  }
}

// --- Recipients -----------------------------------------------------------------------

TEST(MailRecipients, AnAddressThatIsNotListedEndsTheRequestBeforeAnyConnection) {
  // A value has to equal a listed entry as a whole: a part of one, an entry in angle brackets or
  // an entry with more behind it is turned down. A template without the section allows no address
  // at all. The key names the field that failed, so with a valid "to" and an unlisted "cc" the
  // page says "cc=".
  struct Case {
    const char* name;
    bool has_list;
    std::string form;
    std::string key;
  } cases[] = {
      {"address not listed", true, "name=Ann&to=someone@example.com", "to="},
      {"template without a RECIPIENTS section", false, CONTACT_FORM, "to="},
      {"second field not listed", true, "name=Ann&to=owner@example.org&cc=someone@example.com", "cc="},
      {"empty value", true, "name=Ann&to=", "to="},
      {"two addresses in one value", true, "name=Ann&to=owner@example.org,someone@example.com", "to="},
      {"listed address with more behind a blank", true, "name=Ann&to=owner@example.org+someone@example.com", "to="},
      {"listed address in angle brackets", true, "name=Ann&to=%3Cowner@example.org%3E", "to="},
      {"part of a listed address", true, "name=Ann&to=owner@example", "to="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    std::string text = fixture("contact.tpl");
    if (!c.has_list) text = without_section(text, "RECIPIENTS");
    // The peer is running and would accept the mail, so the check below for zero connections shows
    // that the program itself held back.
    ProcessResult r = deliver(site, peer, text, c.form);
    EXPECT_EQ(r.out, failure_page(403, "Mail error", fill_in(NOT_ALLOWED, c.key)));
    EXPECT_EQ(peer.connections(), 0);
  }
}

TEST(MailRecipients, AnnAndBobInAnyCaseAreLowerCasedInOrder) {
  Site site;
  SmtpPeer peer;
  // Two recipient fields give one message with two RCPT commands, in the order " ann, bob". The
  // page shows "ann" because it is made after the lower-casing.
  ProcessResult r = deliver(site, peer, fixture("contact.tpl"), "name=Ann&message=Hi&to=Ann&cc=BOB");
  EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to ann."));
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), WEB_MAIL, rcpt("ann"), rcpt("bob"), DATA, DOT, QUIT}));
  ASSERT_EQ(peer.messages().size(), 1u);
  // The body was substituted before the recipients were lower-cased; the subject after.
  EXPECT_TRUE(is_message(peer.messages()[0], {"webmaster@example.org", " ann, bob", "Contact from Ann for ann",
                                              " ann, bob", "Name: Ann\r\nFor: Ann\r\nMessage:\r\nHi\r\n"}));
}

TEST(MailRecipients, NoRecipientLeftEndsBeforeAnyConnection) {
  // A CR or LF anywhere in the value leaves the request without a recipient, even where a listed
  // address stands in front of it. That gives this page with status 500 and not the 403 for an
  // address that is not listed.
  struct Case {
    const char* name;
    std::string form;
  } cases[] = {
      {"no recipient field in the form", "name=Ann&message=Hi"},
      {"recipient with CR LF", "name=Ann&to=owner@example.org%0D%0A"},
      {"recipient with a lone LF", "name=Ann&to=owner@example.org%0Aowner@example.org"},
      {"recipient with a lone CR", "name=Ann&to=%0Downer@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    ProcessResult r = deliver(site, peer, fixture("contact.tpl"), c.form);
    EXPECT_EQ(r.out, failure_page(500, "Mail error", NO_RECIPIENTS));
    // Known before the first byte goes to the server: nothing is sent.
    EXPECT_EQ(peer.connections(), 0);
  }
}

TEST(MailRecipients, RecipientListOf499CharactersPassesAnd500IsTooMany) {
  // The two sizes lie on either side of the limit: the first must be delivered in full, the second
  // turned down.
  for (std::size_t list_size : {499u, 500u}) {
    SCOPED_TRACE(list_size);
    // The list is a blank and the address.
    std::string address = std::string(list_size - 1 - 12, 'a') + "@example.org";
    // The long address is added to the template's list. Otherwise it would be turned down as not
    // listed and its length would never matter.
    std::string text = fixture("contact.tpl");
    replace_all(text, "</RECIPIENTS>", "\n" + address + "</RECIPIENTS>");
    Site site;
    SmtpPeer peer;
    ProcessResult r = deliver(site, peer, text, "name=Ann&message=Hi&to=" + address);
    if (list_size == 499) {
      EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to " + address + "."));
      EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), WEB_MAIL, rcpt(address), DATA, DOT, QUIT}));
      ASSERT_EQ(peer.messages().size(), 1u);
      EXPECT_TRUE(
          is_message(peer.messages()[0], {"webmaster@example.org", " " + address, "Contact from Ann for " + address,
                                          " " + address, "Name: Ann\r\nFor: " + address + "\r\nMessage:\r\nHi\r\n"}));
    } else {
      EXPECT_EQ(r.out, failure_page(500, "Mail error", TOO_MANY));
      // Known before the first byte goes to the server: nothing is sent.
      EXPECT_EQ(peer.connections(), 0);
    }
  }
}

TEST(MailRecipients, RefusedRecipientsStillGetTheMessageText) {
  Site site;
  // After the script the peer accepts, so DATA goes through although both recipients were refused.
  // The program does not judge the replies to RCPT; a server without valid recipients has to
  // refuse DATA, which is the case "DATA refused" in failure_cases().
  SmtpPeer peer({greeting({GREETING}), reply({"250 peer.test\r\n"}), reply({"250 Ok\r\n"}),
                 reply({"550 5.1.1 no such user\r\n"}), reply({"553 5.1.3 not here either\r\n"})});
  ProcessResult r = deliver(site, peer, fixture("contact.tpl"), "name=Ann&message=Hi&to=owner@example.org&cc=ann");
  EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to owner@example.org."));
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{helo(), WEB_MAIL, rcpt("owner@example.org"), rcpt("ann"), DATA, DOT, QUIT}));
  ASSERT_EQ(peer.messages().size(), 1u);
  // Refused recipients stay in the recipient list.
  EXPECT_TRUE(is_message(peer.messages()[0],
                         {"webmaster@example.org", " owner@example.org, ann", "Contact from Ann for owner@example.org",
                          " owner@example.org, ann", "Name: Ann\r\nFor: owner@example.org\r\nMessage:\r\nHi\r\n"}));
}

TEST(MailRecipients, AddressesAreLowerCasedAfterTheBodyAndBeforeEverythingElse) {
  Site site;
  SmtpPeer peer;
  ProcessResult r =
      deliver(site, peer, fixture("order.tpl"), "name=Ann&email=Ann@Example.ORG&item=book&desk=Desk@Example.ORG");
  EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
  EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), SHOP_MAIL, rcpt("desk@example.org"), DATA, DOT,
                                                       SHOP_MAIL, rcpt("ann@example.org"), DATA, DOT, QUIT}));
  ASSERT_EQ(peer.messages().size(), 2u);
  // The main body shows both addresses as entered.
  Message main = order_message();
  main.body = "Order by Ann <Ann@Example.ORG> for Desk@Example.ORG:\r\nbook\r\n";
  EXPECT_TRUE(is_message(peer.messages()[0], main));
  // The reply text and subject come after the recipients, before the reply's own address.
  Message answer = order_reply();
  answer.subject = "Your order of book for Ann@Example.ORG";
  answer.body =
      "Dear Ann,\r\nwe have your order:\r\nbook\r\nConfirmation to Ann@Example.ORG, order desk "
      "desk@example.org.\r\n";
  EXPECT_TRUE(is_message(peer.messages()[1], answer));
}

// --- The message text on the wire ---------------------------------------------------------

TEST(MailText, EveryLineEndIsCrLfAndEveryLineThatBeginsWithADotGetsOneMore) {
  // CR LF, a lone LF and a lone CR each count as one line end, so CR CR LF is two. A dot at the
  // start of a line is doubled after the line ends are made uniform; otherwise a dot behind a bare
  // CR or LF would slip through and could end the data early.
  struct Case {
    const char* name;
    std::string message;  // the form value, encoded
    std::string wire;     // what stands for it on the wire
  } cases[] = {
      {"plain", "Hello", "Hello"},
      {"CR LF from the form", "one%0D%0Atwo", "one\r\ntwo"},
      {"lone LF", "one%0Atwo", "one\r\ntwo"},
      {"lone CR", "one%0Dtwo", "one\r\ntwo"},
      {"LF CR is two line ends", "one%0A%0Dtwo", "one\r\n\r\ntwo"},
      {"CR CR LF", "one%0D%0D%0Atwo", "one\r\n\r\ntwo"},
      {"lone dot line", "a%0D%0A.%0D%0Ab", "a\r\n..\r\nb"},
      {"dot at the start of a line of text", "a%0D%0A.NET", "a\r\n..NET"},
      {"two dots", "a%0A..%0Ab", "a\r\n...\r\nb"},
      {"dot lines in a row", "a%0A.%0A.%0Ab", "a\r\n..\r\n..\r\nb"},
      {"value that begins with a dot", ".first", "..first"},
      {"value that ends with a lone dot", "a%0A.", "a\r\n.."},
      {"smuggling with bare LF", "a%0A.%0Ab", "a\r\n..\r\nb"},
      {"smuggling with LF dot CR LF", "a%0A.%0D%0Ab", "a\r\n..\r\nb"},
      {"smuggling with bare CR", "a%0D.%0Db", "a\r\n..\r\nb"},
      {"smuggling with CR LF dot CR", "a%0D%0A.%0Db", "a\r\n..\r\nb"},
      {"faked end of data and command", "a%0D%0A.%0D%0AQUIT%0D%0A", "a\r\n..\r\nQUIT\r\n"},
      {"dots inside a line stay", "a.b+.+c.", "a.b . c."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    // The message text stands on a line of its own in the template, behind "Message:", so a value
    // that begins with a dot begins a line on the wire.
    ProcessResult r = deliver(site, peer, fixture("contact.tpl"), "name=Ann&to=owner@example.org&message=" + c.message);
    EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to owner@example.org."));
    // The list must be the same in every case. If a value could end the data early, its next line,
    // such as the QUIT of one case, would show up here as a further command.
    EXPECT_EQ(peer.commands(),
              (std::vector<std::string>{helo(), WEB_MAIL, rcpt("owner@example.org"), DATA, DOT, QUIT}));
    ASSERT_EQ(peer.messages().size(), 1u);
    Message m = contact_message();
    // The template adds one line end behind the value, so a value that itself ends in CR LF is
    // followed by an empty line. The dots stay doubled because the text is compared as sent,
    // before a receiver would take the extra dot away.
    m.body = "Name: Ann\r\nFor: owner@example.org\r\nMessage:\r\n" + c.wire + "\r\n";
    EXPECT_TRUE(is_message(peer.messages()[0], m));
  }
}

// One item value goes into both subject and body and is treated differently in each. In the body
// the lines ".x" and "." become "..x" and "..". In the subject every CR and LF becomes a blank, so
// the CR LF at the end and the template's own blank make three blanks in front of "for".
TEST(MailText, TheReplyTextIsSoundSmtpDataToo) {
  Site site;
  SmtpPeer peer;
  ProcessResult r = deliver(site, peer, fixture("order.tpl"),
                            "name=Ann&email=ann@example.org&item=.x%0Ay%0D.%0D%0A&desk=desk@example.org");
  EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
  ASSERT_EQ(peer.messages().size(), 2u);
  Message answer = order_reply();
  answer.subject = "Your order of .x y .   for ann@example.org";
  answer.body =
      "Dear Ann,\r\nwe have your order:\r\n..x\r\ny\r\n..\r\n\r\nConfirmation to ann@example.org, order desk "
      "desk@example.org.\r\n";
  EXPECT_TRUE(is_message(peer.messages()[1], answer));
}

TEST(MailText, LineBreaksInTheSubjectBecomeBlanks) {
  // Each CR and each LF becomes one blank, so CR LF leaves two blanks and an empty line four. The
  // text behind the break stays in the subject and is not cut off.
  struct Case {
    const char* name;
    std::string name_value;  // encoded; the subject is "Contact from $name$ for $to$"
    std::string subject;
  } cases[] = {
      {"CR LF and a header behind it", "Ann%0D%0ABcc:+evil@example.com", "Ann  Bcc: evil@example.com"},
      {"lone LF", "Ann%0ABcc:+x", "Ann Bcc: x"},
      {"lone CR", "Ann%0DBcc:+x", "Ann Bcc: x"},
      {"a blank line and a body", "Ann%0D%0A%0D%0Abody", "Ann    body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    ProcessResult r = deliver(site, peer, fixture("contact.tpl"), "name=" + c.name_value + "&to=owner@example.org");
    ASSERT_EQ(peer.messages().size(), 1u);
    const std::string wire = peer.messages()[0];
    std::string subject = "Subject: Contact from " + c.subject + " for owner@example.org\r\n";
    // The match runs from the CR LF in front of the header to the one behind it, so the whole
    // subject must stand on a single line with nothing added.
    EXPECT_NE(wire.find("\r\n" + subject), std::string::npos) << wire;
    // No line of the header begins with the injected text.
    EXPECT_EQ(wire.substr(0, wire.find("\r\n\r\n")).find("\r\nBcc"), std::string::npos);
  }
}

// --- Automatic replies -----------------------------------------------------------------

TEST(MailReplies, TwoReplyFieldsGiveTwoTransactionsBeforeTheOneQuit) {
  Site site;
  SmtpPeer peer;
  // The item holds a '$' reference of its own: the reply subject is substituted once, so it
  // stays as typed in both replies.
  ProcessResult r = deliver(site, peer, fixture("order.tpl"),
                            "name=Ann&email=ann@example.org&copy=Carl@Example.org&item=5+x+%24name%24&desk=desk@"
                            "example.org");
  EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
  // The replies follow the order email, then copy, each a transaction of its own with a single
  // RCPT, so neither visitor address is shown to the other as a recipient.
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), SHOP_MAIL, rcpt("desk@example.org"), DATA, DOT,
                                                       SHOP_MAIL, rcpt("ann@example.org"), DATA, DOT, SHOP_MAIL,
                                                       rcpt("carl@example.org"), DATA, DOT, QUIT}));
  ASSERT_EQ(peer.messages().size(), 3u);
  // is_message() stores the Message-ID of each text here, so that the three can be compared with
  // one another.
  std::string ids[3];
  Message main = order_message();
  main.body = "Order by Ann <ann@example.org> for desk@example.org:\r\n5 x $name$\r\n";
  EXPECT_TRUE(is_message(peer.messages()[0], main, &ids[0]));
  for (int i = 1; i <= 2; ++i) {
    Message answer = order_reply(i == 1 ? "ann@example.org" : "carl@example.org");
    answer.subject = "Your order of 5 x $name$ for ann@example.org";
    answer.body =
        "Dear Ann,\r\nwe have your order:\r\n5 x $name$\r\nConfirmation to ann@example.org, order desk "
        "desk@example.org.\r\n";
    EXPECT_TRUE(is_message(peer.messages()[i], answer, &ids[i]));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;5 x $name$\r\n");
}

TEST(MailReplies, OnlyAPlainAddressGetsAReply) {
  struct Case {
    const char* name;
    std::string email;    // encoded
    std::string shown;    // the value in the success page, before escaping
    std::string replied;  // the reply's address; empty: no reply
  } cases[] = {
      {"plain address", "Ann@example.org", "ann@example.org", "ann@example.org"},
      {"address with a plus and dots", "ann.b%2Btag@mail.example.org", "ann.b+tag@mail.example.org",
       "ann.b+tag@mail.example.org"},
      {"blank", "ann+b@example.org", "ann b@example.org", ""},
      {"angle bracket open", "%3Cann@example.org", "<ann@example.org", ""},
      {"angle bracket close", "ann@example.org%3E", "ann@example.org>", ""},
      {"comma", "ann@example.org,eve@example.com", "ann@example.org,eve@example.com", ""},
      {"semicolon", "ann@example.org;eve@example.com", "ann@example.org;eve@example.com", ""},
      {"comma and one @", "eve,ann@example.org", "eve,ann@example.org", ""},
      {"semicolon and one @", "ann@example.org;", "ann@example.org;", ""},
      {"tab", "ann@example.org%09", "ann@example.org\t", ""},
      {"control character", "ann%01@example.org", "ann\x01@example.org", ""},
      {"DEL", "ann@example.org%7F", "ann@example.org\x7f", ""},
      {"CR LF and a command", "ann@example.org%0D%0ARCPT+TO:%3Ceve@example.com%3E",
       "ann@example.org\r\nRCPT TO:<eve@example.com>", ""},
      {"lone LF", "ann@example.org%0A", "ann@example.org\n", ""},
      {"no @", "ann.example.org", "ann.example.org", ""},
      {"two @", "ann@eve@example.org", "ann@eve@example.org", ""},
      {"nothing in front of @", "@example.org", "@example.org", ""},
      {"nothing behind @", "Ann@", "Ann@", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    SmtpPeer peer;
    ProcessResult r =
        deliver(site, peer, fixture("order.tpl"), "name=Ann&item=book&desk=desk@example.org&email=" + c.email);
    EXPECT_EQ(r.out, success_page("Order taken for " + html_escape(c.shown) + "."));
    // Begins with the main transaction, gets the reply's four commands only where one is due, and
    // closes with the single QUIT.
    std::vector<std::string> expected{helo(), SHOP_MAIL, rcpt("desk@example.org"), DATA, DOT};
    if (!c.replied.empty()) expected.insert(expected.end(), {SHOP_MAIL, rcpt(c.replied), DATA, DOT});
    expected.push_back(QUIT);
    EXPECT_EQ(peer.commands(), expected);
    EXPECT_EQ(peer.messages().size(), c.replied.empty() ? 1u : 2u);
  }
}

TEST(MailReplies, RefusedDataForAReplySendsNothingMoreForIt) {
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  std::string desk = rcpt("desk@example.org"), ann = rcpt("ann@example.org");
  Site site;
  // The script ends with the refused DATA; the peer accepts the RSET and QUIT that follow.
  SmtpPeer peer({greeting({GREETING}), acc(helo()), acc(SHOP_MAIL), acc(desk), acc(DATA),
                 reply({accepting_reply(DOT, true)}), acc(SHOP_MAIL), acc(ann), reply({"554 5.7.1 no thanks\r\n"})});
  ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM);
  EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
  EXPECT_EQ(peer.commands(),
            (std::vector<std::string>{helo(), SHOP_MAIL, desk, DATA, DOT, SHOP_MAIL, ann, DATA, "RSET\r\n", QUIT}));
  // The reply's text must not follow a refused DATA, since the server would read its lines as
  // commands. One message in all shows that it stayed back.
  EXPECT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
}

TEST(MailReplies, NoReplyWithoutAReplyBody) {
  Site site;
  SmtpPeer peer;
  // Both email and copy hold valid addresses, so the missing RMSGBODY section is the only reason
  // that no reply goes out. The main message is unchanged by it.
  ProcessResult r = deliver(site, peer, without_section(fixture("order.tpl"), "RMSGBODY"),
                            "name=Ann&email=ann@example.org&copy=carl@example.org&item=book&desk=desk@example.org");
  EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), SHOP_MAIL, rcpt("desk@example.org"), DATA, DOT, QUIT}));
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_TRUE(is_message(peer.messages()[0], order_message()));
}

// --- A peer that never answers. The program's own 30 seconds are waited once, by a process
// at the greeting; the other steps run in the test process with short limits, and the
// Windows build (a program of its own) waits its own.

TEST(MailSilentPeer, AtTheGreeting) {
  Site site;
  // The false belongs to a first step, where the peer has no command to wait for; the silent steps
  // further on use the default.
  SmtpPeer peer({stay_silent(false)});
  ProcessResult r = deliver(site, peer, fixture("order.tpl"), ORDER_FORM);
  // When the greeting does not come, the program still sends HELO and fails there. The transcript
  // therefore holds nothing but the HELO line, and no QUIT is sent.
  EXPECT_EQ(r.out, failure_page(502, "Mail error occured", fill_in(HELO_ERROR, as_page_text(html_escape(helo())))));
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo()}));
  EXPECT_FALSE(site.exists("orders.txt"));
}

// The same at every other step: one test each, so that they wait side by side.
struct SilentStep {
  const char* name;
  std::size_t step;  // the unit of the order dialogue that gets no answer
  std::string page;  // the reply-error text, or empty for the success page
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SilentStep. Without it a failed test would describe its parameter by raw bytes.
void PrintTo(const SilentStep& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it gives the parameterised tests their suite, and each SilentStep
// becomes a test of its own that a runner can start separately.
class MailSilentAt : public ::testing::TestWithParam<SilentStep> {};

// A step's limit of a third of a second, the dialogue's of five: the same pages as the
// program's 30 and 120 seconds give.
postlark::TimeLimits short_limits() {
  // The limits not set here keep their defaults. The dialogue's 5000 ms leave room for sixteen
  // waits of 300 ms, so it is the limit of the silent step that ends the dialogue and not the
  // total.
  postlark::TimeLimits limits;
  limits.smtp_step_ms = 300;
  limits.smtp_dialogue_ms = 5000;
  limits.quit_reply_ms = 300;
  return limits;
}

ProcessResult delivered_with_short_limits(Site& site, SmtpPeer& peer, const std::string& template_text,
                                          const std::string& form) {
  // The short limits can only be handed to code that runs inside the test process. The Windows
  // build is started as a program, so it goes through deliver().
  if (testing_windows_build()) return deliver(site, peer, template_text, form);
  site.write("form.tpl", with_server(template_text, peer.server()));
  // From here on this does what deliver() does for a request without debugging, but leaves the
  // exit status to the caller.
  ProcessResult result = request_in_process(site, "form.tpl", form, short_limits());
  peer.finish();
  EXPECT_FALSE(peer.abandoned());
  return result;
}

TEST(MailSilentPeer, AtTheEndOfData) {
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  std::string desk = rcpt("desk@example.org");
  Site site;
  // All commands are accepted and the text has been sent, but the dot line gets no answer.
  SmtpPeer peer({greeting({GREETING}), acc(helo()), acc(SHOP_MAIL), acc(desk), acc(DATA), stay_silent()});
  ProcessResult r = delivered_with_short_limits(site, peer, fixture("order.tpl"), ORDER_FORM);
  std::string transcript = GREETING + ok(helo()) + ok(SHOP_MAIL) + ok(desk) + ok(DATA) + END_OF_DATA;
  EXPECT_EQ(r.out, failure_page(502, "Mail error occured", fill_in(END_ERROR, as_page_text(html_escape(transcript)))));
  // Silence at the end of data counts as not delivered: the visitor gets the failure page and no
  // record is written. After a time-out there is no QUIT either, so the list ends with the dot
  // line.
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), SHOP_MAIL, desk, DATA, DOT}));
  EXPECT_FALSE(site.exists("orders.txt"));
}

TEST(MailSilentPeer, AtQuitTheMailHasGoneAndTheRequestSucceeds) {
  auto acc = [](const std::string& unit) { return reply({accepting_reply(unit, false)}); };
  Site site;
  // The main message is acknowledged before the silence begins, so only the answer to QUIT is
  // missing. That wait is ended by quit_reply_ms.
  SmtpPeer peer({greeting({GREETING}), acc(helo()), acc(WEB_MAIL), acc(rcpt("owner@example.org")), acc(DATA),
                 reply({accepting_reply(DOT, true)}), stay_silent()});
  ProcessResult r = delivered_with_short_limits(site, peer, fixture("contact.tpl"), CONTACT_FORM);
  EXPECT_EQ(r.out, success_page("Thank you, Ann. Sent to owner@example.org."));
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{helo(), WEB_MAIL, rcpt("owner@example.org"), DATA, DOT, QUIT}));
}

TEST_P(MailSilentAt, EndsWithItsPageAfterTheTimeOut) {
  const SilentStep& c = GetParam();
  // The same order of units as in the test for 421 at each step, so SilentStep::step has the same
  // meaning there and here.
  const std::vector<std::string> units = {"",   helo(), SHOP_MAIL, rcpt("desk@example.org"), DATA, DOT,
                                          SHOP_MAIL, rcpt("ann@example.org"), DATA, DOT, QUIT};
  std::vector<PeerStep> script;
  // Accepts everything in front of the silent step. The step is at least 1 in every parameter, so
  // the script always begins with a greeting.
  for (std::size_t i = 0; i < c.step; ++i)
    script.push_back(i == 0 ? greeting({GREETING}) : reply({accepting_reply(units[i], units[i] == DOT)}));
  script.push_back(stay_silent());
  Site site;
  SmtpPeer peer(script);
  // The Windows build is a program of its own: it waits its own limits.
  ProcessResult r = delivered_with_short_limits(site, peer, fixture("order.tpl"), ORDER_FORM);
  if (c.page.empty()) {
    EXPECT_EQ(r.out, success_page("Order taken for ann@example.org."));
    EXPECT_EQ(site.read("orders.txt"), "order;Ann;ann@example.org;book\r\n");
  } else {
    // Only the page's start is compared, which already tells which step failed. For a silent RCPT
    // that is the text for DATA, as in the other failure tests.
    const std::string start = page_head(502, "Mail error occured") + crlf(c.page.substr(0, c.page.find("%s")));
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    EXPECT_FALSE(site.exists("orders.txt"));
  }
}

// Steps 0, 5 and 10 are missing because the greeting, the end of data and QUIT have tests of their
// own above. The names become part of the test names, where GoogleTest allows no blanks, hence
// "MailFrom" for MAIL FROM.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, MailSilentAt,
    ::testing::Values(SilentStep{"HELO", 1, HELO_ERROR}, SilentStep{"MailFrom", 2, MAIL_ERROR},
                      SilentStep{"Rcpt", 3, DATA_ERROR}, SilentStep{"Data", 4, DATA_ERROR},
                      SilentStep{"ReplyMailFrom", 6, ""}, SilentStep{"ReplyRcpt", 7, ""},
                      SilentStep{"ReplyData", 8, ""}, SilentStep{"ReplyEndOfData", 9, ""}),
    [](const ::testing::TestParamInfo<SilentStep>& info) { return std::string(info.param.name); });

TEST(MailSilentPeer, ConnectionThatIsNeverAcceptedFailsLikeARefusedOne) {
  // A listening socket with no room in its queue, filled by connections that are never
  // accepted: a further connect is never answered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one. getsockname() then
  // reads it back into the same structure, which the fillers and the template use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // These sockets have to stay open until the request is over. Closing them earlier could make
  // room in the queue, and the program's connect would then succeed.
  std::vector<int> fillers;
  // The fillers are non-blocking because those that find the queue full would otherwise hang in
  // connect(). Their results are ignored: whether a filler connects or stays pending, it helps to
  // keep the queue full.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  Site site;
  std::string text = fixture("order.tpl");
  // The port is in network byte order in the structure and has to be turned round before it is
  // written as a decimal number.
  replace_all(text, "127.0.0.1:PORT", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  site.write("form.tpl", text);
  ProcessResult r = site.post("form.tpl", ORDER_FORM);
  // The program has to give up by its own connect limit. If the test harness had to stop it, the
  // page below would be missing and this check would say why.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, failure_page(502, "Socket Error", SOCKET_ERROR_TEXT));
  EXPECT_FALSE(site.exists("orders.txt"));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace postlark_test
