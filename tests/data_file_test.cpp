// The last steps of a request whose mail went out: the data file record and the success
// page. A request only gets there after a whole mail transaction, so each test runs a small
// loopback SMTP responder that accepts every message (one thread per connection).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

// Answers every command of one SMTP dialogue per connection: 220 on connect, 354 for DATA,
// 250 at the end of the message text, 221 for QUIT and 250 for anything else. With
// `quit_barrier` N, no QUIT is answered before N dialogues have reached it, so that N
// processes then go on to their data file at the same moment.
class LoopbackSmtp {
 public:
  explicit LoopbackSmtp(std::size_t quit_barrier = 0) : quit_barrier_(quit_barrier) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 256) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackSmtp() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    close(listen_fd_);
  }

  /// The text for a template's SMTPSERVER section.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  /// The message texts received so far (dot-unstuffed, without the final ".").
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      sessions_.emplace_back([this, fd] { converse(fd); });
    }
  }

  static void say(int fd, const std::string& line) { send(fd, line.data(), line.size(), MSG_NOSIGNAL); }

  void converse(int fd) {
    say(fd, "220 loopback ready\r\n");
    std::string pending, text;
    bool in_data = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        if (in_data) {
          if (line == ".\r\n") {
            in_data = false;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              messages_.push_back(text);
            }
            say(fd, "250 OK\r\n");
          } else {
            text += line.compare(0, 2, "..") == 0 ? line.substr(1) : line;
          }
          continue;
        }
        std::string verb = line.substr(0, 4);
        std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
        if (verb == "DATA") {
          in_data = true;
          text.clear();
          say(fd, "354 go ahead\r\n");
        } else if (verb == "QUIT") {
          wait_for_all_quits();
          say(fd, "221 bye\r\n");
          close(fd);
          return;
        } else {
          say(fd, "250 OK\r\n");
        }
      }
    }
    close(fd);
  }

  void wait_for_all_quits() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++quits_;
    quit_seen_.notify_all();
    quit_seen_.wait_for(lock, std::chrono::seconds(20), [this] { return quits_ >= quit_barrier_; });
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::size_t quit_barrier_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor only, joined after it
  mutable std::mutex mutex_;
  std::condition_variable quit_seen_;
  std::size_t quits_ = 0;
  std::vector<std::string> messages_;
};

std::string fixture(const std::string& name) { return read_file(source_dir() + "/tests/data/" + name); }

std::string set_section(std::string text, const std::string& tag, const std::string& content) {
  std::size_t open = text.find("<" + tag + ">");
  std::size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return text;
  open += tag.size() + 2;
  return text.replace(open, close - open, content);
}

std::string without_section(std::string text, const std::string& tag) {
  std::size_t open = text.find("<" + tag + ">");
  std::size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return text;
  return text.erase(open, close + tag.size() + 3 - open);
}

// The guest book template, talking to `smtp`.
std::string guestbook(const LoopbackSmtp& smtp) {
  return set_section(fixture("t_guestbook.tpl"), "SMTPSERVER", smtp.server());
}

std::string success_page(const std::string& text) { return page_head(200, "") + crlf(text); }

// `text` with every digit written as '9': the shape of a date or time.
std::string shape(std::string text) {
  for (char& c : text)
    if (c >= '0' && c <= '9') c = '9';
  return text;
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const char* const kAnn = "name=Ann&city=Oslo&desk=desk%40example.net";

// --- The record --------------------------------------------------------------------------------

struct RecordCase {
  const char* name;
  std::string format;
  std::string body;
  std::string before;  // the file's content before the request; "\x01" for no file
  std::string after;
};

TEST(DataFileRecord, FormatAndLineEnds) {
  const std::string no_file = "\x01";
  const std::vector<RecordCase> cases = {
      {"one line, leading blank", "$name$,$city$", kAnn, no_file, " Ann,Oslo\r\n"},
      {"a line of its own", "\n$name$,$city$\n", kAnn, no_file, "\r\nAnn,Oslo\r\n\r\n"},
      {"appended behind earlier records", "$name$,$city$", kAnn, " Bob,Rome\r\n", " Bob,Rome\r\n Ann,Oslo\r\n"},
      // One submission, one record line: a line break that a value brings is a blank there.
      {"CR LF in a value becomes two blanks", "$name$;$note$", std::string(kAnn) + "&note=line1%0D%0Aline2", no_file,
       " Ann;line1  line2\r\n"},
      {"LF in a value becomes a blank", "$name$;$note$", std::string(kAnn) + "&note=a%0Ab", no_file, " Ann;a b\r\n"},
      {"CR in a value becomes a blank", "$name$;$note$", std::string(kAnn) + "&note=a%0Db", no_file, " Ann;a b\r\n"},
      {"the format's own line breaks stay", "$name$\n$note$", std::string(kAnn) + "&note=a%0Ab", no_file,
       " Ann\r\na b\r\n"},
      {"values unescaped", "$name$,$city$", "name=%3Ci%3EAnn%22%27&city=O%3E&desk=desk%40example.net", no_file,
       " <i>Ann\"',O>\r\n"},
      {"a value holding the separator", "$name$,$city$", "name=Ann,+Bo&city=Oslo&desk=desk%40example.net", no_file,
       " Ann, Bo,Oslo\r\n"},
      {"final byte 26 removed", "$name$,$city$", kAnn, "old\r\n\x1a", "old\r\n Ann,Oslo\r\n"},
      {"only one final byte 26 removed", "$name$,$city$", kAnn, "old\x1a\x1a", "old\x1a Ann,Oslo\r\n"},
      {"byte 26 inside the file stays", "$name$,$city$", kAnn, "a\x1a" "b\r\n", "a\x1a" "b\r\n Ann,Oslo\r\n"},
      {"an empty existing file", "$name$,$city$", kAnn, "", " Ann,Oslo\r\n"},
      {"an empty format", "", kAnn, no_file, "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSmtp smtp;
    Site site;
    site.write("t.tpl", set_section(guestbook(smtp), "DFILEFORMAT", c.format));
    if (c.before != no_file) site.write("guestbook.txt", c.before);
    ProcessResult r = site.post("t.tpl", c.body);
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_TRUE(site.exists("guestbook.txt"));
    EXPECT_EQ(site.read("guestbook.txt"), c.after);
    EXPECT_EQ(smtp.messages().size(), 1u);
  }
}

TEST(DataFileRecord, DateAndTimeInARecord) {
  LoopbackSmtp smtp;
  Site site;
  site.write("t.tpl", set_section(guestbook(smtp), "DFILEFORMAT", "$systemdate$ $systemtime$;$name$"));
  EXPECT_EQ(site.post("t.tpl", kAnn).exit_status, 0);
  const std::string record = site.read("guestbook.txt");
  EXPECT_EQ(shape(record), " 99/99/99 99:99:99;Ann\r\n");
}

TEST(DataFileRecord, EachRequestAddsOneRecord) {
  LoopbackSmtp smtp;
  Site site;
  site.write("t.tpl", set_section(guestbook(smtp), "DFILEFORMAT", "\n$name$,$city$\n"));
  for (const char* body : {kAnn, "name=Bob&city=Rome&desk=desk%40example.net"})
    EXPECT_EQ(site.post("t.tpl", body).exit_status, 0);
  EXPECT_EQ(site.read("guestbook.txt"), "\r\nAnn,Oslo\r\n\r\n\r\nBob,Rome\r\n\r\n");
}

TEST(DataFileRecord, WhereTheFileIs) {
  struct Case {
    const char* name;
    std::string dfile;
    std::vector<std::string> folders;  // created before the request
    std::string written;               // the path that holds the record; empty: none
  } cases[] = {
      {"below the program's folder", "logs/form.txt", {"logs"}, "logs/form.txt"},
      {"with backslashes", "logs\\form.txt", {"logs"}, "logs/form.txt"},
      {"a folder on the path is missing", "missing/form.txt", {}, ""},
      {"the path is a folder", "logs", {"logs"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSmtp smtp;
    Site site;
    for (const auto& folder : c.folders) site.write(folder + "/.keep", "");
    site.write("t.tpl", set_section(guestbook(smtp), "DFILE", c.dfile));
    const std::vector<std::string> before = folder_entries(site.dir());
    ProcessResult r = site.post("t.tpl", kAnn);
    // No record, no message: the success page all the same.
    EXPECT_EQ(r.out, success_page("Thank you, Ann!"));
    EXPECT_EQ(r.exit_status, 0);
    if (!c.written.empty()) {
      EXPECT_EQ(site.read(c.written), " Ann,Oslo\r\n");
    } else {
      EXPECT_EQ(folder_entries(site.dir()), before);
    }
    EXPECT_EQ(smtp.messages().size(), 1u);
  }
}

TEST(DataFileRecord, PathWithLineBreaksIsNotOpened) {
  // DFILE written on lines of its own: nothing is trimmed, so the path holds line breaks.
  LoopbackSmtp smtp;
  Site site;
  site.write("t.tpl", set_section(guestbook(smtp), "DFILE", "\nguestbook.txt\n"));
  const std::vector<std::string> before = folder_entries(site.dir());
  ProcessResult r = site.post("t.tpl", kAnn);
  EXPECT_EQ(r.out, success_page("Thank you, Ann!"));
  EXPECT_EQ(folder_entries(site.dir()), before);
}

TEST(DataFileRecord, SectionsMissing) {
  LoopbackSmtp smtp;
  Site site;
  // DFILE without DFILEFORMAT: the request ends before any mail goes out, so that the
  // visitor who sees the page can send again without the mail arriving twice.
  site.write("no-format.tpl", without_section(guestbook(smtp), "DFILEFORMAT"));
  std::vector<std::string> before = folder_entries(site.dir());
  ProcessResult r = site.post("no-format.tpl", kAnn);
  EXPECT_EQ(r.out, failure_page(500, "Error writing to file", "A &lt;dfileformat&gt; was not specified."));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(folder_entries(site.dir()), before);
  EXPECT_EQ(smtp.messages().size(), 0u);
  // DFILEFORMAT without DFILE: no file is touched.
  site.write("no-file.tpl", without_section(guestbook(smtp), "DFILE"));
  before = folder_entries(site.dir());
  r = site.post("no-file.tpl", kAnn);
  EXPECT_EQ(r.out, success_page("Thank you, Ann!"));
  EXPECT_EQ(folder_entries(site.dir()), before);
  EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST(DataFileRecord, RecordOverTheLimit) {
  LoopbackSmtp smtp;
  Site site;
  std::string t = set_section(guestbook(smtp), "MSGBODY", "A new entry from $name$.\n");
  site.write("t.tpl", set_section(t, "DFILEFORMAT", "$name$;$note$"));
  ProcessResult r = site.post("t.tpl", std::string(kAnn) + "&note=" + std::string(15400, 'n'));
  EXPECT_EQ(r.out, failure_page(500, "Mail send error",
                                "Your message body is over 15k (15360 bytes).  Please trim down in &lt;msgbody&gt; "
                                "and/or &lt;rmsgbody&gt; in your template file"));
  EXPECT_EQ(r.exit_status, 0);
  // The record is built before anything is sent: no mail, and the file is not touched.
  EXPECT_FALSE(site.exists("guestbook.txt"));
  EXPECT_EQ(smtp.messages().size(), 0u);
}

TEST(DataFileRecord, DebugSwitchWritesTheRecordThenTheTranscript) {
  const std::string host = local_host();
  const std::string debug_page =
      failure_page(200, "rfc821 mail transaction process",
                   as_page_text(std::string("<pre>220 loopback ready\r\nHELO ") + host +
                                "\r\n250 OK\r\nMAIL FROM:&lt;museum@example.net&gt;\r\n250 OK\r\n"
                                "RCPT TO:&lt;desk@example.net&gt;\r\n250 OK\r\nDATA\r\n354 go ahead\r\n"
                                "\r\n.\r\n250 OK\r\nQUIT\r\n221 bye\r\n</pre>"));
  const std::string thanks = success_page("Thank you, Ann!");
  struct Case {
    const char* query;
    const char* debug_section;  // the template's DEBUG section; null: none
    std::string expected;
  } cases[] = {
      {"t.tpl&debug", "on", debug_page},
      {"t.tpl&DEBUG", "ON", debug_page},
      {"&&t.tpl&&nodebugging", "\n  On \n", debug_page},
      {"t.tpl", "on", thanks},
      {"t.tpl&x&debug", "on", thanks},
      {"t.tpl&debu", "on", thanks},
      // The switch alone shows nothing: the template must allow it.
      {"t.tpl&debug", nullptr, thanks},
      {"t.tpl&debug", "off", thanks},
      {"t.tpl&debug", "", thanks},
      {"t.tpl&debug", "on please", thanks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " DEBUG " + (c.debug_section ? c.debug_section : "(none)"));
    LoopbackSmtp smtp;
    Site site;
    site.write("t.tpl", guestbook(smtp) + (c.debug_section ? "<DEBUG>" + std::string(c.debug_section) + "</DEBUG>\n" : ""));
    ProcessResult r = site.post(c.query, kAnn);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
    // The record is written in both cases, before the page.
    EXPECT_EQ(site.read("guestbook.txt"), " Ann,Oslo\r\n");
  }
}

// --- Many writers at once ----------------------------------------------------------------------

TEST(DataFileRecord, ConcurrentRequestsNeverMixRecords) {
  constexpr int kProcesses = 60;
  LoopbackSmtp smtp(kProcesses);
  Site site;
  std::string t = set_section(guestbook(smtp), "MSGBODY", "Entry $id$\n");
  t = set_section(t, "DFILEFORMAT", "begin $id$ $payload$ end");
  t = set_section(t, "FORMDATA", "<NAME=\"id\" REQUIRED>\n<NAME=\"payload\">\n<NAME=\"desk\" SENDTO>");
  t = set_section(t, "SUCCEEDMSG", "Stored $id$.");
  site.write("t.tpl", t);
  site.write("guestbook.txt", "existing line\r\n\x1a");
  // Records far larger than any stdio buffer, so that a record written in pieces would mix.
  auto payload = [](int id) { return std::string(12000, static_cast<char>('a' + id % 26)) + std::to_string(id); };
  std::vector<ProcessResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int id = 0; id < kProcesses; ++id)
    threads.emplace_back([&, id] {
      results[id] = site.post("t.tpl", "id=" + std::to_string(id) + "&payload=" + payload(id) +
                                           "&desk=desk%40example.net");
    });
  for (auto& th : threads) th.join();
  for (int id = 0; id < kProcesses; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(results[id].out, success_page("Stored " + std::to_string(id) + "."));
    EXPECT_EQ(results[id].exit_status, 0);
  }
  const std::string content = site.read("guestbook.txt");
  const std::string head = "existing line\r\n";
  ASSERT_EQ(content.compare(0, head.size(), head), 0) << "the end-of-file mark must go, the line must stay";
  std::set<int> seen;
  std::size_t pos = head.size(), records = 0;
  while (pos < content.size()) {
    std::size_t end = content.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "a record without its line end";
    const std::string record = content.substr(pos, end - pos);
    pos = end + 2;
    ++records;
    const std::size_t digits = record.compare(0, 6, "begin ") == 0 ? record.find_first_not_of("0123456789", 6) : 6;
    ASSERT_GT(digits, 6u) << "record " << records << " is broken: " << record.substr(0, 80);
    const int id = std::stoi(record.substr(6, digits - 6));
    ASSERT_EQ(record, "begin " + std::to_string(id) + " " + payload(id) + " end")
        << "record " << records << " is broken: " << record.substr(0, 80);
    EXPECT_TRUE(seen.insert(id).second) << "record of " << id << " twice";
  }
  EXPECT_EQ(records, static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses));
}

// --- The success page --------------------------------------------------------------------------

TEST(SuccessPage, TextAndEscaping) {
  LoopbackSmtp smtp;
  Site site;
  const std::string base = without_section(guestbook(smtp), "DFILE");
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    Env env;
    std::string expected;
  } cases[] = {
      {"thanks by name", "Thank you, $name$!", kAnn, {}, success_page("Thank you, Ann!")},
      {"a form value is escaped", "<h1>Thank you, $name$!</h1>",
       "name=%3Cscript%3Ealert(%27x%27)%3C%2Fscript%3E+%22co%22&desk=desk%40example.net", {},
       success_page("<h1>Thank you, &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;co&quot;!</h1>")},
      {"an environment value is escaped", "<p>From $http_referer$</p>", kAnn,
       {{"HTTP_REFERER", "http://x/?a=1&b=<2>"}}, success_page("<p>From http://x/?a=1&amp;b=&lt;2&gt;</p>")},
      {"template text is written as it stands", "<p class=\"ok\">100% sure & 'done'</p>", kAnn, {},
       success_page("<p class=\"ok\">100% sure & 'done'</p>")},
      {"%s and %d stay", "%s %d %%", kAnn, {}, success_page("%s %d %%")},
      {"an empty text: the head alone", "", kAnn, {}, success_page("")},
      {"lines of the text", "\n<p>Thank you,\n$name$</p>\n", kAnn, {}, success_page("\n<p>Thank you,\nAnn</p>\n")},
      {"a Microsoft server", "Thank you, $name$!", kAnn, {{"SERVER_SOFTWARE", "Microsoft-IIS/3.0"}},
       crlf("HTTP/1.0 200 OK\n" + std::string(HTML_TYPE) + "\n\n\n") + PAGE_OPENING + "Thank you, Ann!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("t.tpl", set_section(base, "SUCCEEDMSG", c.text));
    ProcessResult r = site.post("t.tpl", c.body, c.env);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(SuccessPage, MailAndRecordKeepValuesUnescaped) {
  LoopbackSmtp smtp;
  Site site;
  site.write("t.tpl", set_section(guestbook(smtp), "MSGBODY", "Entry: $name$ from $city$\n"));
  ProcessResult r = site.post("t.tpl", "name=%3Cb%3EAnn%3C%2Fb%3E&city=%22Oslo%22&desk=desk%40example.net");
  EXPECT_EQ(r.out, success_page("Thank you, &lt;b&gt;Ann&lt;/b&gt;!"));
  EXPECT_EQ(site.read("guestbook.txt"), " <b>Ann</b>,\"Oslo\"\r\n");
  const std::vector<std::string> messages = smtp.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("\r\n\r\nEntry: <b>Ann</b> from \"Oslo\"\r\n"), std::string::npos) << messages[0];
}

TEST(SuccessPage, TextOverTheLimitEndsBeforeAnythingIsSent) {
  LoopbackSmtp smtp;
  Site site;
  std::string t = set_section(guestbook(smtp), "MSGBODY", "A new entry from $name$.\n");
  t = set_section(t, "SUCCEEDMSG", "<p>You wrote: $note$</p>");
  site.write("t.tpl", t);
  const std::string over = failure_page(
      500, "Mail send error",
      "Your message body is over 15k (15360 bytes).  Please trim down in &lt;msgbody&gt; and/or &lt;rmsgbody&gt; in "
      "your template file");
  struct Case {
    const char* name;
    std::string note;
    std::string expected;
  } cases[] = {
      {"15400 characters", "note=" + std::string(15400, 'n'), over},
      // 18 characters of text around the value: 15341 fit, 15342 do not.
      {"just fits", "note=" + std::string(15341, 'n'),
       success_page("<p>You wrote: " + std::string(15341, 'n') + "</p>")},
      {"one too many", "note=" + std::string(15342, 'n'), over},
      {"fits only unescaped", "note=" + [] {
         std::string s;
         for (int i = 0; i < 3836; ++i) s += "%3E";
         return s;
       }(), over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = site.post("t.tpl", std::string(kAnn) + "&" + c.note);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_status, 0);
  }
  // The page is built before anything is sent: only the request that fits sent its mail
  // and wrote its record.
  EXPECT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(site.read("guestbook.txt"), " Ann,Oslo\r\n");
}

TEST(SuccessPage, ReferenceTableThroughTheProgram) {
  LoopbackSmtp smtp;
  Site site;
  std::string base = without_section(guestbook(smtp), "DFILE");
  base = set_section(base, "MSGBODY", "An entry.\n");
  base = set_section(base, "FORMDATA",
                     "<NAME=\"name\"><NAME=\"city\"><NAME=\"phone\"><NAME=\"note\"><NAME=\"mode\">"
                     "<NAME=\"desk\" SENDTO>");
  const char* body = "name=Ann&city=Oslo&note=&mode=fast&desk=desk%40example.net";
  for (const auto& [text, result] : reference_table()) {
    SCOPED_TRACE(text);
    site.write("t.tpl", set_section(base, "SUCCEEDMSG", text));
    EXPECT_EQ(site.post("t.tpl", body, {{"MODE", "slow"}}).out, success_page(result));
  }
  site.write("t.tpl", set_section(base, "SUCCEEDMSG", "Sent $systemdate$ at $systemtime$"));
  const std::string out = site.post("t.tpl", body).out;
  ASSERT_EQ(out.compare(0, page_head(200, "").size(), page_head(200, "")), 0) << out;
  EXPECT_EQ(shape(out.substr(page_head(200, "").size())), "Sent 99/99/99 at 99:99:99") << out;
}

}  // namespace
}  // namespace postlark_test
