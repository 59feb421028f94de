// The submission limit, the reply throttle and their state file. The rules as tables; the
// behaviour through the built program as a process, one scripted mail server per request.
// Time is moved by writing entries of the past into the state file with the program's own
// code, never by a clock that a build or the environment could set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "guard/limits.h"
#include "guard/state_file.h"
#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/smtp_peer.h"

namespace postlark_test {
namespace {

using postlark::guard::Admission;
using postlark::guard::HashKey;
using postlark::guard::Limit;
using postlark::guard::StateBucket;
using postlark::guard::STATE_BUCKET_SLOTS;
using postlark::guard::STATE_FILE_SIZE;
using postlark::guard::STATE_MEMORY;

// Counts as the program does, in the state file at `path`.
Admission admit(const std::string& path, const std::string& scope, const std::string& remote,
                const std::optional<Limit>& limit, const std::vector<std::string>& replies, std::int64_t now) {
  // Opens the file anew on each call, so what one call counts reaches the next through the file
  // itself, as it does between two runs of the program. The result is dereferenced unchecked:
  // `path` must lie in a folder that exists.
  return postlark::guard::admit(*postlark::guard::open_state_file(path), scope, remote, limit, replies, now);
}

// Runs parse_limit over a table of texts it must read and a list of texts it must refuse. 200 is
// the highest count accepted and 201 the first one refused, so a change of the maximum has to move
// both rows.
TEST(GuardLimit, TheSectionIsACountPerMinuteHourOrDay) {
  struct Case {
    const char* text;
    std::uint32_t count;
    // In seconds: 60, 3600 or 86400.
    std::int64_t window;
  } good[] = {
      {"5 per hour", 5, 3600},
      {" \r\n 10  PER\tMinute\n", 10, 60},
      {"1 per Day", 1, 86400},
      {"0 per hour", 0, 3600},
      {"200 per day", 200, 86400},
  };
  // The second row, " \r\n 10  PER\tMinute\n", gives count 10 and window 60: spaces, tabs and line
  // ends may stand around and between the words, and letter case does not matter. A count of 0 is
  // a valid limit, not a missing one.
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    std::optional<Limit> limit = postlark::guard::parse_limit(c.text);
    // ASSERT rather than EXPECT, since the next two lines dereference the optional.
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->count, c.count);
    EXPECT_EQ(limit->window, c.window);
  }
  // The unit must be exactly one of the three words, so the plural "hours" fails, and so does text
  // behind a complete limit ("5 per hour please"). The empty section is refused too instead of
  // meaning "no limit".
  for (const char* bad : {"", "5", "5 per", "per hour", "5 per week", "5 per hours", "5/hour", "five per hour",
                          "-5 per hour", "201 per hour", "1000000 per hour", "5 per hour please", "5 a hour"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(postlark::guard::parse_limit(bad).has_value());
  }
}

// Checks the string that stands for a remote address when submissions are counted. Its first
// character tells the kind: '4' with the four address bytes, '6' with the first eight bytes of an
// IPv6 address, or '?' with the text itself for what does not parse.
TEST(GuardLimit, AnIpv4AddressCountsAloneAndAnIpv6AddressByItsSlash64) {
  using postlark::guard::remote_subject;
  EXPECT_EQ(remote_subject("203.0.113.7"), std::string("4\xcb\x00\x71\x07", 5));
  // The first four groups, 2001:0db8:0001:0002, make eight bytes; the rest of the address is
  // dropped. With the tag in front that is 9.
  EXPECT_EQ(remote_subject("2001:db8:1:2::1"), std::string("6\x20\x01\x0d\xb8\x00\x01\x00\x02", 9));
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"203.0.113.7", "203.0.113.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:0DB8:0001:0002:0:0:0:9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1%eth0", "fe80::2", true},
      {"::ffff:203.0.113.7", "203.0.113.7", true},  // a dual-stack server's form of an IPv4 peer
      {"::ffff:203.0.113.7", "203.0.113.8", false},
      {"::1", "::", true},
      {"1:2:3:4:5:6:7:8", "1:2:3:4::", true},
      {"1::2:3.4.5.6", "1:0:0:0::", true},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    EXPECT_EQ(remote_subject(p.a) == remote_subject(p.b), p.same);
    // Needed beside the comparison: if neither address of a "different" pair were parsed, their
    // texts would still differ and the line above would pass.
    EXPECT_NE(remote_subject(p.a)[0], '?');
  }
  // What is no address counts as its text: one bucket for each, never a failure.
  for (const char* text : {"", "unknown", "1.2.3", "1.2.3.256", "1:2:3:4:5:6:7:8:9", ":::", "1::2::3", "12345::",
                           "::ffff:1.2.3.4.5", "1.2.3.4 ", "01.2.3.4", "::ffff:1.2.3.04", "1:2:3:4:5:6:7:8::"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(remote_subject(text), "?" + std::string(text));
  }
}

// A fixed key with bytes 1, 8, 15 and so on, wrapping at 256. The hashes are therefore the same on
// each run, and the spread test below cannot fail by chance.
HashKey test_key() {
  HashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

std::uint64_t hash_of(std::string_view subject) { return postlark::guard::subject_hash(test_key(), subject); }

// Follows one bucket through adding, writing, reading back, ageing, damage and removal. The times
// are plain numbers given to the methods, so the test does not depend on the clock.
TEST(GuardState, EntriesCountInTheirWindowAndAreForgottenAfterADay) {
  const std::int64_t now = 1'800'000'000;
  StateBucket bucket;
  // Two subjects share the bucket on purpose: entries are told apart by their hash, and a count
  // for one must not take in the other's.
  const std::uint64_t a = hash_of("a"), b = hash_of("b");
  bucket.add(a, now - 7200);
  bucket.add(a, now - 1800);
  bucket.add(a, now - 10);
  bucket.add(b, now - 5);
  EXPECT_TRUE(bucket.changed());
  // Written and read back, the entries are the same.
  StateBucket read(bucket.bytes());
  // Reading a bucket is not a change; `changed` tells whether entries were altered since it was
  // built.
  EXPECT_FALSE(read.changed());
  EXPECT_EQ(bucket.bytes().size(), postlark::guard::STATE_BUCKET_SIZE);
  // Filled by count with the time of the earliest entry it counted. From this time the wait of a
  // limited submission can be worked out.
  std::int64_t oldest = 0;
  // Of the entries 7200, 1800 and 10 seconds old, the last two fall within 3600 seconds, hence 2
  // and an oldest of now - 1800. The day-long window below takes in the third as well.
  EXPECT_EQ(read.count(a, now - 3600, now, oldest), 2u);
  EXPECT_EQ(oldest, now - 1800);
  EXPECT_EQ(read.count(a, now - 86400, now, oldest), 3u);
  EXPECT_EQ(oldest, now - 7200);
  EXPECT_EQ(read.count(b, now - 60, now, oldest), 1u);
  EXPECT_EQ(read.count(hash_of("c"), now - 86400, now, oldest), 0u);

  // A day later the old entries are forgotten, and their slots are taken again.
  const std::int64_t later = now + STATE_MEMORY;
  EXPECT_EQ(read.count(a, later - 86400, later, oldest), 0u);
  read.add(b, later);
  // The same subject at the same second a second time: the two are separate entries and count as
  // 2, as two submissions within one second must.
  read.add(b, later);
  EXPECT_EQ(read.count(b, later - 60, later, oldest), 2u);

  // An entry dated far into the future or at the ends of time (a damaged slot) counts for
  // nothing, and its slot is taken again.
  std::string damaged;
  for (std::int64_t time : {std::int64_t{now + STATE_MEMORY + 5}, std::int64_t{LLONG_MAX}, std::int64_t{LLONG_MIN}}) {
    // A slot is 16 bytes: the hash, then the time, each with its lowest byte first. The loop
    // writes three such slots, all with the hash of `a`, so that nothing but their times can keep
    // them from being counted.
    for (std::uint64_t field : {a, static_cast<std::uint64_t>(time)})
      for (int i = 0; i < 8; ++i) damaged += static_cast<char>((field >> (8 * i)) & 0xff);
  }
  StateBucket future(damaged);
  // With LLONG_MIN as its start the window shuts nothing out by age, not even the entry dated
  // LLONG_MIN. The result 0 therefore comes from the rule on impossible times.
  EXPECT_EQ(future.count(a, LLONG_MIN, now, oldest), 0u);
  future.add(a, now);
  EXPECT_EQ(future.count(a, LLONG_MIN, now, oldest), 1u);
  std::uint64_t first_time = 0;  // the first damaged slot is the one taken
  // Puts the time of slot 0 together from its highest byte down; it begins at byte 8, behind the
  // hash. The cast to unsigned char keeps bytes above 0x7f from being sign-extended into the
  // higher ones.
  for (int i = 7; i >= 0; --i) first_time = first_time << 8 | static_cast<unsigned char>(future.bytes()[8 + i]);
  EXPECT_EQ(static_cast<std::int64_t>(first_time), now);

  // Taken back: one entry at its exact time.
  EXPECT_TRUE(read.remove(b, later));
  // One of the two entries dated `later` is still there, but a time that is off by one second
  // matches nothing. Removal must not take back the entry of some other submission.
  EXPECT_FALSE(read.remove(b, later - 1));
  // Two equal entries were added and one removed: a removal takes a single entry, not every one
  // that matches.
  EXPECT_EQ(read.count(b, later - 60, later, oldest), 1u);
}

// When no slot is free, add overwrites the entry with the earliest time instead of failing or
// dropping the new one.
TEST(GuardState, ABucketFullOfLiveEntriesGivesUpItsOldest) {
  const std::int64_t now = 1'800'000'000;
  StateBucket bucket;
  // Entry 7 is dated now - 5000, the others now - 3000 plus their index. The oldest is thus
  // neither the first nor the last slot, and code that simply gave up slot 0 would fail below.
  for (std::size_t i = 0; i < STATE_BUCKET_SLOTS; ++i)
    bucket.add(hash_of(std::to_string(i)), i == 7 ? now - 5000 : now - 3000 + static_cast<std::int64_t>(i));
  const std::uint64_t fresh = hash_of("fresh");
  std::int64_t oldest = 0;
  bucket.add(fresh, now);
  EXPECT_EQ(bucket.count(fresh, now - 60, now, oldest), 1u);
  EXPECT_EQ(bucket.count(hash_of("7"), now - 86400, now, oldest), 0u);  // the oldest of all
  // "0" is the next oldest and sits in the first slot, "6" and "8" are the neighbours of the slot
  // given up, and "255" comes late in the bucket. One new entry may cost just one old one.
  for (const char* kept : {"0", "6", "8", "255"}) EXPECT_EQ(bucket.count(hash_of(kept), now - 86400, now, oldest), 1u) << kept;
}

// Hashes 100,000 IPv4-like subjects under the fixed key and checks how evenly they fall, then that
// header and buckets together fill the file exactly.
TEST(GuardState, HashesSpreadOverTheBucketsAndNeverReadAsEmpty) {
  std::vector<int> seen(postlark::guard::STATE_BUCKETS);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t h = hash_of("4" + std::to_string(i));
    // A hash of 0 would make a used slot look like an empty one, so subject_hash may not return
    // it.
    ASSERT_NE(h, 0u);
    // The vector is indexed unchecked, so bucket_of must stay below STATE_BUCKETS.
    ++seen[postlark::guard::bucket_of(h)];
  }
  // 100,000 subjects over 255 buckets: about 392 each.
  EXPECT_GT(*std::min_element(seen.begin(), seen.end()), 300);
  EXPECT_LT(*std::max_element(seen.begin(), seen.end()), 500);
  // Bucket 0 starts right behind the header, and the last bucket ends where the file ends. A
  // change of one size constant without the others breaks one of these two checks.
  EXPECT_EQ(postlark::guard::bucket_offset(0), postlark::guard::STATE_HEADER_SIZE);
  EXPECT_EQ(postlark::guard::bucket_offset(postlark::guard::STATE_BUCKETS - 1) + postlark::guard::STATE_BUCKET_SIZE,
            STATE_FILE_SIZE);
}

// Gives read_state_header one header with a single thing wrong at a time and checks the reason it
// reports, since that reason ends up in the log line. The unchanged header must give back its key.
TEST(GuardState, AFileThatIsNoStateOfThisVersionIsStartedAfresh) {
  // A valid header followed by zero bytes is a complete state file in which nothing has been
  // counted yet.
  std::string good = postlark::guard::state_header(test_key());
  good.resize(STATE_FILE_SIZE, '\0');
  // Overwrites as many bytes as it is given, so the size stays right and the reason must come from
  // the content.
  auto with = [&](std::size_t at, std::string bytes) {
    std::string changed = good;
    changed.replace(at, bytes.size(), bytes);
    return changed;
  };
  // The order of the checks shows in the rows. The text file is far too short, yet it is reported
  // as no state of Postlark and not as truncated, so the start of the file is judged before its
  // size. The version is the four bytes from offset 8, lowest first: 02 00 00 00 is version 2. A
  // single changed byte of the key is noticed too.
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"truncated in the header", good.substr(0, 40), "the file is truncated (40 bytes, not 1048576)"},
      {"truncated in the buckets", good.substr(0, 5000), "the file is truncated (5000 bytes, not 1048576)"},
      {"one byte too long", good + "x", "the file is of the wrong size (1048577 bytes, not 1048576)"},
      {"garbage", std::string(STATE_FILE_SIZE, '\x5a'), "the file holds no state of Postlark"},
      {"a text file", "contact;12/22/26;Ann\r\n", "the file holds no state of Postlark"},
      {"a newer version", with(8, std::string("\x02\x00\x00\x00", 4)),
       "the file is from a newer version of Postlark (version 2)"},
      {"version 0", with(8, std::string(4, '\0')), "the file's header is damaged"},
      {"a changed key", with(30, "x"), "the file's header is damaged"},
      {"another number of buckets", with(20, "\x10"), "the file's header is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    // The reader gets the start of the file and the full size separately, so it can judge the size
    // without having the whole file. For the 40-byte case substr simply returns what there is.
    EXPECT_FALSE(postlark::guard::read_state_header(
        std::string_view(c.bytes).substr(0, postlark::guard::STATE_HEADER_USED), c.bytes.size(), why));
    EXPECT_EQ(why, c.why);
  }
  std::string why;
  std::optional<HashKey> key =
      postlark::guard::read_state_header(good.substr(0, postlark::guard::STATE_HEADER_USED), good.size(), why);
  ASSERT_TRUE(key.has_value()) << why;
  EXPECT_EQ(*key, test_key());
}

// --- Through the program ----------------------------------------------------------------

const std::string FORM = "name=Ann&email=Ann%40OK.test&message=Hello&to=owner%40ok.test";

// Builds a complete template around `sections`, which carries the limit and state settings under
// test. A submission with a plain address in `email` sends two messages, one to the owner and the
// reply to the visitor; many tests below tell from the count 2 or 1 whether the reply went out.
std::string limited_template(const std::string& server, const std::string& sections) {
  return "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n" + sections +
         "<SUBJECT>Message from $name$</SUBJECT>\n<MSGBODY>$name$ wrote:\n$message$\n</MSGBODY>\n"
         "<RMSGBODY>Thank you.</RMSGBODY>\n<DFILE>log.txt</DFILE>\n<DFILEFORMAT>rec;$name$</DFILEFORMAT>\n"
         "<SUCCEEDMSG>Thank you, $name$.</SUCCEEDMSG>\n<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"email\" TYPE=\"EMAIL\" RESPONDTO>\n<NAME=\"message\">\n"
         "<NAME=\"to\" SENDTO>\n<NAME=\"website\" HONEYPOT>\n</FORMDATA>\n";
}

// The state file lies in a subfolder that the program does not create. Tests using this write
// state/.keep first to make the folder.
const std::string LIMIT_2 = "<LIMIT>2 per hour</LIMIT>\n<STATEFILE>state/contact.state</STATEFILE>\n";
// Holds the name Ann, so a submission under another name cannot be compared with it; those tests
// look at the message count instead.
const std::string SUCCESS = page_head(200, "") + "Thank you, Ann.";

// What one submission left behind, as seen by the program's caller and by the mail server.
struct Submitted {
  ProcessResult result;
  int connections = 0;
  std::size_t messages = 0;
  std::vector<std::string> recipients;  // every RCPT command's address, in order
};

// One submission from `remote` to the template that `make` writes for its mail server, with
// a mail server of its own (or one that refuses).
template <typename Make>
Submitted submit_to(const Site& site, const Make& make, const std::string& remote, const std::string& form,
                    bool server_down = false) {
  SmtpPeer peer;
  RefusedPort refused;
  // The template is written anew for each submission because each has its own mail server. The
  // counts carry on all the same, since they hang on the template's path and not on its content.
  site.write("contact.tpl", make(server_down ? refused.server() : peer.server()));
  Submitted s;
  // REMOTE_ADDR is the CGI variable from which the program takes the visitor's address, so setting
  // it stands for another visitor.
  s.result = site.post("contact.tpl", form, {{"REMOTE_ADDR", remote}});
  // The peer must be finished before its connections, messages and commands are read.
  peer.finish(1);
  s.connections = peer.connections();
  s.messages = peer.messages().size();
  for (const std::string& command : peer.commands())
    if (command.rfind("RCPT TO:<", 0) == 0) s.recipients.push_back(command.substr(9, command.find('>') - 9));
  return s;
}

// The form ends by default with an empty `website`, the honeypot field left alone as a human
// visitor leaves it.
Submitted submit(const Site& site, const std::string& sections, const std::string& remote,
                 const std::string& form = FORM + "&website=", bool server_down = false) {
  return submit_to(site, [&](const std::string& server) { return limited_template(server, sections); }, remote, form,
                   server_down);
}

// The 429 page with its Retry-After line, as the program writes it.
std::string too_many_page(std::int64_t retry_after) {
  return "Status: 429 Too Many Requests\r\nRetry-After: " + std::to_string(retry_after) +
         "\r\n" + HTML_TYPE + "\r\n\r\n" + program_page_start("Too many submissions") + "Please try again later." +
         PAGE_END;
}

// Reads the number behind "Retry-After: ", 13 characters long; atoll stops at the line end. Gives
// -1 if the page has no such line.
std::int64_t retry_after(const std::string& page) {
  std::size_t at = page.find("Retry-After: ");
  return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + 13);
}

// Looks for `text` anywhere in the program's standard error, where its log line goes.
bool logged(const Submitted& s, const std::string& text) { return s.result.err.find(text) != std::string::npos; }

// The wait depends on the clock, so it is read from the page and put into the expected one; the
// rest must match byte for byte. A page without the header cannot pass, as the expected page has
// that line with -1. Tests that care about the wait check it themselves.
bool too_many(const Submitted& s) {
  return s.connections == 0 && s.result.out == too_many_page(retry_after(s.result.out));
}

TEST(GuardLimit, NSubmissionsPassThenTheTooManyPageAndOtherAddressesAreUnaffected) {
  Site site;
  site.write("state/.keep", "");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Submitted s = submit(site, LIMIT_2, "203.0.113.7");
    EXPECT_EQ(s.result.out, SUCCESS);
    EXPECT_EQ(s.connections, 1);
  }
  // Taken after the two accepted submissions, to show further down that the limited one adds no
  // record.
  const std::string log_before = site.read("log.txt");
  Submitted over = submit(site, LIMIT_2, "203.0.113.7");
  // The wait runs until the first submission leaves the window: its time plus 3600, less the
  // present. The lower bound leaves ten seconds for the three runs.
  const std::int64_t retry = retry_after(over.result.out);
  EXPECT_GE(retry, 3590);  // seconds pass between the first submission and this one
  EXPECT_LE(retry, 3600);
  EXPECT_EQ(over.result.out, too_many_page(retry));
  EXPECT_EQ(over.connections, 0);
  EXPECT_EQ(site.read("log.txt"), log_before);
  EXPECT_TRUE(logged(over, "outcome=limited status=429 page=\"Too many submissions\" record=none")) << over.result.err;

  // Another address, and another IPv6 /64, have their own counts.
  for (const char* other : {"203.0.113.8", "2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:3::1"}) {
    // The second and third address share the /64 2001:db8:1:2, which is now used up; 2001:db8:1:3
    // has one submission. That is why the next address of the former is refused below and the next
    // of the latter still passes.
    SCOPED_TRACE(other);
    Submitted s = submit(site, LIMIT_2, other);
    EXPECT_EQ(s.result.out, SUCCESS);
  }
  EXPECT_TRUE(too_many(submit(site, LIMIT_2, "2001:db8:1:2:abcd::9")));
  EXPECT_EQ(submit(site, LIMIT_2, "2001:db8:1:3::99").result.out, SUCCESS);
}

// Places two submissions in the past with admit and then sends real ones. The state path and scope
// given to admit must be those the program uses for this template, or the two sides would not
// count together.
TEST(GuardLimit, TheWindowSlides) {
  Site site;
  const std::string state = site.dir() + "/contact.state";
  const std::string sections = "<LIMIT>2 per hour</LIMIT>\n<STATEFILE>contact.state</STATEFILE>\n";
  site.write("contact.tpl", limited_template("127.0.0.1:1", sections));
  // The template's scope: its path below the program's folder.
  const std::string scope = "contact.tpl";
  const std::optional<Limit> limit = postlark::guard::parse_limit("2 per hour");
  // The real time, because the program run below reads the system clock.
  const std::int64_t now = std::time(nullptr);
  // Two submissions, 61 and 30 minutes ago: the window of the next one still holds both.
  admit(state, scope, "198.51.100.4", limit, {}, now - 3660);
  // This call sees the first entry, 1860 seconds before it, and one is below the limit of 2, so it
  // is admitted and entered.
  admit(state, scope, "198.51.100.4", limit, {}, now - 1800);
  // At this point the first entry is 3660 seconds old and no longer counts. The one of 1800
  // seconds ago does, so this submission is the second in the window and the next one is too many.
  Submitted s = submit(site, sections, "198.51.100.4");
  EXPECT_EQ(s.result.out, SUCCESS) << "the submission of 61 minutes ago has left the window";
  s = submit(site, sections, "198.51.100.4");
  // The oldest entry in the window is now - 1800 and leaves it at now + 1800. The wait is
  // therefore 1800 less the seconds the two runs took, for which the bounds allow five.
  const std::int64_t retry = retry_after(s.result.out);
  EXPECT_EQ(s.result.out, too_many_page(retry));
  // The next one may come when the one of 30 minutes ago leaves the window.
  EXPECT_GE(retry, 1795);
  EXPECT_LE(retry, 1800);
}

// Processes read the clock before they take the lock: an entry may be a moment younger than
// the clock of the one that reads it, and the wait it gives is still within the window.
TEST(GuardLimit, TheWaitIsNeverLongerThanTheWindow) {
  Site site;
  const std::string state = site.dir() + "/s.state";
  const std::optional<Limit> limit = postlark::guard::parse_limit("1 per hour");
  const std::int64_t now = 1'800'000'000;
  // Entered two seconds ahead of the clock of the next call.
  EXPECT_FALSE(admit(state, "t", "192.0.2.1", limit, {}, now + 2).limited);
  // The entry from two seconds ahead still counts. Plain arithmetic would give a wait of 3602
  // seconds; it is held to the window's 3600.
  Admission late = admit(state, "t", "192.0.2.1", limit, {}, now);
  EXPECT_TRUE(late.limited);
  EXPECT_EQ(late.retry_after, 3600);
  // The entry leaves the window at now + 3602, which is 1800 seconds from here. Had the refused
  // attempt been entered as well, the oldest entry would be the one at `now` and the wait 1798.
  EXPECT_EQ(admit(state, "t", "192.0.2.1", limit, {}, now + 1802).retry_after, 1800);
}

// With a limit of one, a single miscounted request among the first four would turn the accepted
// one into the 429 page.
TEST(GuardLimit, HoneypotHitsErrorPagesAndFailedMailDoNotCount) {
  Site site;
  site.write("state/.keep", "");
  const std::string one = "<LIMIT>1 per hour</LIMIT>\n<STATEFILE>state/contact.state</STATEFILE>\n";
  const std::string remote = "192.0.2.9";
  Submitted trap = submit(site, one, remote, FORM + "&website=http%3A%2F%2Fspam.test");
  EXPECT_TRUE(logged(trap, "outcome=honeypot")) << trap.result.err;
  // Leaves out `name`, which the template marks REQUIRED.
  Submitted invalid = submit(site, one, remote, "email=ann%40ok.test&to=owner%40ok.test&website=");
  EXPECT_TRUE(logged(invalid, "outcome=invalid")) << invalid.result.err;
  // The address in `to` is not among the template's RECIPIENTS.
  Submitted refused = submit(site, one, remote, "name=Ann&email=Ann%40OK.test&to=stranger%40elsewhere.test&website=");
  EXPECT_TRUE(logged(refused, "status=403")) << refused.result.err;
  // The form is valid and fails only at the mail server, so both its entry for the limit and the
  // one for the reply have to be taken back.
  Submitted down = submit(site, one, remote, FORM + "&website=", true);
  EXPECT_TRUE(logged(down, "step=connect")) << down.result.err;

  Submitted accepted = submit(site, one, remote);
  EXPECT_EQ(accepted.result.out, SUCCESS);
  EXPECT_EQ(accepted.messages, 2u) << "the reply withdrawn with the failed submission goes out now";
  // Shows that the limit was in force all along and the earlier requests did not pass because
  // nothing was counted.
  EXPECT_TRUE(too_many(submit(site, one, remote)));
}

// A setting that cannot be honoured stops the request instead of letting it through uncounted. A
// state file is checked even where the template has no LIMIT, as several rows show.
TEST(GuardLimit, SectionsThatCannotWorkEndEveryRequestWithMailError) {
  const std::string no_state_file = "The &lt;limit&gt; section needs a &lt;statefile&gt; section";
  const std::string bad_limit =
      "The &lt;limit&gt; section of the template file must be a number of submissions (at most 200) per minute, "
      "hour or day";
  const std::string unusable = "The state file named in the &lt;statefile&gt; section cannot be used";
  struct Case {
    const char* what;
    std::string sections;
    std::string message;
    const char* logged;  // the reason in the log line, or null
  } cases[] = {
      {"LIMIT without STATEFILE", "<LIMIT>5 per hour</LIMIT>\n", no_state_file, nullptr},
      {"LIMIT per week", "<LIMIT>5 per week</LIMIT>\n<STATEFILE>s.state</STATEFILE>\n", bad_limit, nullptr},
      {"a state file named like a template", "<STATEFILE>state.tpl</STATEFILE>\n", unusable,
       "state_error=\"state.tpl: the name must not end in .tpl\""},
      {"the data file as the state file", "<STATEFILE> ./log.txt </STATEFILE>\n", unusable,
       "state_error=\"./log.txt is the data file\""},
      {"a folder", "<LIMIT>5 per hour</LIMIT>\n<STATEFILE>state</STATEFILE>\n", unusable,
       "state_error=\"cannot open state: Is a directory\""},
      {"a folder that does not exist", "<STATEFILE>missing/s.state</STATEFILE>\n", unusable,
       "state_error=\"cannot open missing/s.state: No such file or directory\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    site.write("state/.keep", "");
    // Filled beforehand, so a record added by the failing request, or a state written over the
    // data file, would show.
    site.write("log.txt", "earlier;record\r\n");
    Submitted s = submit(site, c.sections, "192.0.2.1");
    EXPECT_EQ(s.result.out, failure_page(500, "Mail error", c.message));
    EXPECT_EQ(s.connections, 0);
    EXPECT_EQ(site.read("log.txt"), "earlier;record\r\n");
    if (c.logged) {
      EXPECT_TRUE(logged(s, c.logged)) << s.result.err;
    }
  }
}

// The throttle works with a state file alone, without a LIMIT section. It holds back the reply to
// the visitor, not the message to the owner.
TEST(GuardThrottle, OneReplyPerAddressInADayWhileTheMessageStillGoes) {
  Site site;
  const std::string sections = "<STATEFILE>contact.state</STATEFILE>\n";
  Submitted first = submit(site, sections, "192.0.2.1");
  EXPECT_EQ(first.messages, 2u);
  // The same address in other letters, from another remote address: the message only.
  Submitted again = submit(site, sections, "192.0.2.2",
                           "name=Ann&email=ann%40ok.TEST&message=Again&to=owner%40ok.test&website=");
  // The visitor sees the usual page and is not told that the reply was held back.
  EXPECT_EQ(again.result.out, SUCCESS);
  EXPECT_EQ(again.messages, 1u);
  EXPECT_TRUE(logged(again, "replies_withheld=1 messages=1")) << again.result.err;
  // Both submissions are in the record; a withheld reply does not cost a record line.
  EXPECT_NE(site.read("log.txt").find("rec;Ann\r\nrec;Ann\r\n"), std::string::npos);
  // Comes from the first remote address but names another mailbox, and gets its reply: the
  // throttle goes by the mailbox and not by the sender of the form.
  Submitted other = submit(site, sections, "192.0.2.1",
                           "name=Bo&email=bo%40ok.test&message=Hi&to=owner%40ok.test&website=");
  EXPECT_EQ(other.messages, 2u);

  // A reply of 24 hours and a minute ago no longer holds the next one back.
  // The template's scope: its path below the program's folder.
  const std::string scope = "contact.tpl";
  // Enters a reply alone: an empty remote address and no limit, dated 86400 + 60 seconds back.
  // Scope and address must be those of the submission below, or the last check would pass without
  // testing the age of the entry.
  admit(site.dir() + "/contact.state", scope, "", std::nullopt, {"cy@ok.test"},
                         std::time(nullptr) - 86460);
  Submitted late = submit(site, sections, "192.0.2.3",
                          "name=Cy&email=cy%40ok.test&message=Hi&to=owner%40ok.test&website=");
  EXPECT_EQ(late.messages, 2u);
}

// One mailbox can be written in many ways, and if each counted by itself the throttle could be
// passed by varying the spelling. The cases run against the state left by the first submission.
TEST(GuardThrottle, OneReplyPerMailboxWhateverItsSpelling) {
  Site site;
  const std::string sections = "<STATEFILE>contact.state</STATEFILE>\n";
  // Takes the address already percent-encoded, as a browser sends it: %40 is '@', %22 a quote and
  // %2B a plus sign.
  auto form = [](const std::string& email) {
    return "name=Ann&email=" + email + "&message=Hi&to=owner%40ok.test&website=";
  };
  Submitted first = submit(site, sections, "192.0.2.1", form("victim%40example.org"));
  EXPECT_EQ(first.messages, 2u);
  EXPECT_EQ(first.recipients, (std::vector<std::string>{"owner@ok.test", "victim@example.org"}));
  struct Case {
    const char* what;
    const char* email;  // as the form sends it
    bool replied;
  } cases[] = {
      {"quotes that are not needed", "%22victim%22%40example.org", false},
      {"the root's dot behind the domain", "victim%40example.org.", false},
      {"a subaddress in capitals", "VICTIM%2B1%40Example.ORG", false},
      {"quotes around a subaddress", "%22victim%2Bforms%22%40example.org", false},
      // Other mailboxes keep their own reply.
      {"another local part", "victim-1%40example.org", true},
      {"another domain", "victim%40sub.example.org", true},
  };
  int remote = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Submitted s = submit(site, sections, "192.0.2." + std::to_string(remote++), form(c.email));
    EXPECT_EQ(s.result.out, SUCCESS);
    EXPECT_EQ(s.messages, c.replied ? 2u : 1u);
    EXPECT_EQ(s.recipients.size(), c.replied ? 2u : 1u);
    EXPECT_EQ(s.recipients.front(), "owner@ok.test");
    // The space behind the 1 keeps a count such as 10 from matching. Comparing with !replied also
    // checks that the line is silent when the reply went out.
    EXPECT_EQ(logged(s, "replies_withheld=1 "), !c.replied) << s.result.err;
  }
}

// A reply address that hands its mail to another host gets no reply: a TYPE="EMAIL" field
// refuses it with its type message, any other RESPONDTO field leaves it a value like one that
// is no plain address (as typed in the record), with or without the throttle.
TEST(GuardThrottle, AReplyAddressForAnotherHostGetsNoReply) {
  const std::string with_state = "<STATEFILE>contact.state</STATEFILE>\n";
  const std::string type_message = page_head(400, "") + "<ul><li>Invalid type in email=, Please go back</ul>";
  // Alters the standard template in two places: the email field loses its type, and the record
  // shows the address instead of the name. Both texts must occur in limited_template, as replace
  // throws if find returns npos.
  auto untyped = [](const std::string& server, const std::string& sections) {
    std::string text = limited_template(server, sections);
    for (auto [from, to] : {std::pair<std::string, std::string>{"TYPE=\"EMAIL\" RESPONDTO", "RESPONDTO"},
                            {"rec;$name$<", "rec;$email$<"}})
      text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Three forms that ask the receiving host to pass mail on or name a bare host: an address
  // literal in brackets, a second domain before the '@' behind a percent sign, and a path with an
  // exclamation mark.
  struct Case {
    const char* email;  // as the form sends it
    const char* typed;  // as the visitor typed it
  } cases[] = {
      {"Victim%40%5B192.0.2.1%5D", "Victim@[192.0.2.1]"},
      {"Victim%25example.org%40example.net", "Victim%example.org@example.net"},
      {"A%21b%40example.org", "A!b@example.org"},
  };
  for (const std::string& sections : {std::string(), with_state}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.typed) + (sections.empty() ? "" : " with a state file"));
      const std::string form = "name=Ann&email=" + std::string(c.email) + "&message=Hi&to=owner%40ok.test&website=";
      // A new site for each case, so that log.txt is absent after the refused submission and holds
      // exactly one line after the accepted one.
      Site site;
      Submitted typed = submit(site, sections, "192.0.2.1", form);
      EXPECT_EQ(typed.result.out, type_message);
      EXPECT_EQ(typed.connections, 0);
      EXPECT_TRUE(logged(typed, "outcome=invalid status=400")) << typed.result.err;
      EXPECT_TRUE(logged(typed, "fields=email")) << typed.result.err;
      EXPECT_FALSE(site.exists("log.txt"));

      Submitted plain = submit_to(site, [&](const std::string& server) { return untyped(server, sections); },
                                  "192.0.2.1", form);
      EXPECT_EQ(plain.result.out, SUCCESS);
      EXPECT_EQ(plain.messages, 1u);
      EXPECT_EQ(plain.recipients, std::vector<std::string>{"owner@ok.test"});
      // The address was not taken as a reply address at all, so there was no reply to withhold and
      // the log must not report one.
      EXPECT_FALSE(logged(plain, "replies_withheld")) << plain.result.err;
      EXPECT_EQ(site.read("log.txt"), "rec;" + std::string(c.typed) + "\r\n");
    }
  }
  // The same field answers a plain address, which the record then shows in small letters.
  Site site;
  Submitted s = submit_to(site, [&](const std::string& server) { return untyped(server, ""); }, "192.0.2.1",
                          "name=Ann&email=Victim%40Example.org&message=Hi&to=owner%40ok.test&website=");
  EXPECT_EQ(s.recipients, (std::vector<std::string>{"owner@ok.test", "victim@example.org"}));
  EXPECT_EQ(site.read("log.txt"), "rec;victim@example.org\r\n");
}

// Puts an unusable state file in place and checks that the program replaces it, says so once and
// goes on counting. A form is not turned away because its state was damaged.
TEST(GuardState, ADamagedFileIsStartedAfreshWithOneLogLine) {
  std::string valid;
  {
    Site site;
    site.write("state/.keep", "");
    submit(site, LIMIT_2, "192.0.2.1");
    valid = site.read("state/contact.state");
  }
  ASSERT_EQ(valid.size(), STATE_FILE_SIZE);
  std::string future = valid;
  // Byte 8 is the lowest byte of the version number, which so becomes 7.
  future[8] = 7;
  struct Case {
    const char* what;
    std::string bytes;
    const char* logged;  // null: started without a word (an empty file is a new one)
  } cases[] = {
      {"truncated", valid.substr(0, 100), "state=\"started afresh: the file is truncated (100 bytes, not 1048576)\""},
      {"garbage", std::string(STATE_FILE_SIZE, '\xa5'), "state=\"started afresh: the file holds no state of Postlark\""},
      {"from a future version", future,
       "state=\"started afresh: the file is from a newer version of Postlark (version 7)\""},
      {"of the wrong size", valid + std::string(4096, '\0'),
       "state=\"started afresh: the file is of the wrong size (1052672 bytes, not 1048576)\""},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    site.write("state/contact.state", c.bytes);
    Submitted s = submit(site, LIMIT_2, "192.0.2.1");
    EXPECT_EQ(s.result.out, SUCCESS);
    // The cases from a future version and of the wrong size still contain the earlier reply entry.
    // That the reply goes out again shows that nothing of the old content was used.
    EXPECT_EQ(s.messages, 2u);
    if (c.logged) EXPECT_TRUE(logged(s, c.logged)) << s.result.err;
    else EXPECT_FALSE(logged(s, "state=")) << s.result.err;
    // Started afresh, the file counts again: the next submission sees the first.
    EXPECT_EQ(site.read("state/contact.state").size(), STATE_FILE_SIZE);
    // The second submission passes the limit of 2 and the third does not, so the new file was
    // written in a form that the next run can read.
    Submitted next = submit(site, LIMIT_2, "192.0.2.1");
    EXPECT_EQ(next.result.out, SUCCESS);
    EXPECT_FALSE(logged(next, "state=")) << next.result.err;
    EXPECT_EQ(next.messages, 1u) << "the reply of the first submission was counted";
    EXPECT_TRUE(too_many(submit(site, LIMIT_2, "192.0.2.1")));
  }
}

// The file keeps keyed hashes, so whoever reads it should find no visitor's address in it, either
// as text or as raw bytes.
TEST(GuardState, TheFileHoldsNoAddressAndOnlyItsOwnerMayUseIt) {
  Site site;
  site.write("state/.keep", "");
  submit(site, LIMIT_2, "203.0.113.77", "name=Ann&email=visitor%40mail.example&message=x&to=owner%40ok.test&website=");
  submit(site, LIMIT_2, "2001:db8:77::1");
  const std::string bytes = site.read("state/contact.state");
  ASSERT_EQ(bytes.size(), STATE_FILE_SIZE);
  for (std::string text : {std::string("203.0.113.77"), std::string("\xcb\x00\x71\x4d", 4), std::string("2001:db8"),
                           std::string("visitor@mail.example"), std::string("ann@ok.test"), std::string("contact.tpl")})
    EXPECT_EQ(bytes.find(text), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(::stat((site.dir() + "/state/contact.state").c_str(), &st), 0);
  // The mask leaves the permission bits: reading and writing for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace postlark_test

// --- The state server (STATESERVER) -------------------------------------------------------

namespace postlark_test {
namespace {

// Two sites stand for two web servers: each its own folder, program and template, one Redis.
TEST(GuardStateServer, TwoProgramFoldersShareOneLimitAndOneReplyPerMailbox) {
  RedisServer redis("Zq9-redis-pw");
  if (!redis.running()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh e2e)";
  Site a, b;
  const std::string sections = "<LIMIT>3 per hour</LIMIT>\n<STATESERVER>" + redis.url() +
                               "/2</STATESERVER>\n<STATEAUTH>redis.pw</STATEAUTH>\n";
  for (const Site* site : {&a, &b}) {
    site->write("redis.pw", "Zq9-redis-pw\n");
    // The password file must be closed to others, or the program refuses it, as the next test
    // shows.
    ASSERT_EQ(::chmod((site->dir() + "/redis.pw").c_str(), 0600), 0);
  }
  std::size_t accepted = 0, replies = 0;
  // The requests alternate between the folders. Numbers 0, 1 and 2 go to a, b and a and use up the
  // limit of 3; the other five must be refused whichever folder they reach.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Submitted s = submit(i % 2 ? b : a, sections, "203.0.113.7");
    if (s.result.out == SUCCESS) {
      ++accepted;
      // An accepted submission sends the owner's message in any case, so what exceeds 1 is the
      // reply. The first adds 1, the other two add 0.
      replies += s.messages - 1;
    } else {
      EXPECT_TRUE(too_many(s)) << s.result.out;
    }
    // Both passwords in these tests begin with "Zq9", so this one search shows whether a password
    // got into the log.
    EXPECT_EQ(s.result.err.find("Zq9"), std::string::npos) << s.result.err;
  }
  EXPECT_EQ(accepted, 3u);
  EXPECT_EQ(replies, 1u) << "one reply to ann@ok.test across both web servers";
  EXPECT_EQ(submit(b, sections, "203.0.113.8").result.out, SUCCESS);
  EXPECT_FALSE(a.exists("contact.state"));
}

// As with the state file, a state server that does not work ends the request before any mail or
// record, and the log gives the reason.
TEST(GuardStateServer, AServerThatCannotBeUsedEndsTheRequestWithMailError) {
  RedisServer redis("Zq9-redis-pw");
  if (!redis.running()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh e2e)";
  // Started and stopped again to get a port of this machine on which nobody listens.
  RedisServer stopped;
  stopped.stop();
  const std::string server_message = "The state server named in the &lt;stateserver&gt; section cannot be used";
  struct Case {
    const char* what;
    std::string sections;
    std::string message;
    std::string logged;
  } cases[] = {
      {"nobody listening", "<STATESERVER>" + stopped.url() + "</STATESERVER>\n", server_message,
       "state_error=\"" + stopped.url() + "/0: cannot connect to 127.0.0.1:" + std::to_string(stopped.port()) +
           " within 1000 ms\""},
      {"no password", "<LIMIT>5 per hour</LIMIT>\n<STATESERVER>" + redis.url() + "</STATESERVER>\n", server_message,
       "NOAUTH Authentication required."},
      {"a wrong password", "<STATESERVER>" + redis.url() + "</STATESERVER>\n<STATEAUTH>wrong.pw</STATEAUTH>\n",
       server_message, "the server refuses the password of STATEAUTH"},
      {"a password file others may read", "<STATESERVER>" + redis.url() + "</STATESERVER>\n<STATEAUTH>open.pw</STATEAUTH>\n",
       "The password file named in the &lt;stateauth&gt; section cannot be used", "state_error=\"cannot use open.pw: "},
      {"no URL", "<STATESERVER>127.0.0.1:6379</STATESERVER>\n", server_message,
       "state_error=\"STATESERVER: it does not begin with redis://\""},
      {"both a state file and a state server",
       "<STATEFILE>s.state</STATEFILE>\n<STATESERVER>" + redis.url() + "</STATESERVER>\n",
       "The template names both a &lt;statefile&gt; and a &lt;stateserver&gt;", "state_error=\"both STATEFILE and STATESERVER\""},
      {"STATEAUTH alone", "<STATEAUTH>wrong.pw</STATEAUTH>\n",
       "The &lt;stateauth&gt; section needs a &lt;stateserver&gt; section", "outcome="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    // Mode 0600, so the file itself is accepted and the refusal comes from the server.
    site.write("wrong.pw", "Zq9-wrong-pw\n");
    ::chmod((site.dir() + "/wrong.pw").c_str(), 0600);
    // Holds the right password but is readable by others, so the request must fail on the file's
    // mode alone.
    site.write("open.pw", "Zq9-redis-pw\n");
    ::chmod((site.dir() + "/open.pw").c_str(), 0644);
    site.write("log.txt", "earlier;record\r\n");
    Submitted s = submit(site, c.sections, "192.0.2.1");
    EXPECT_EQ(s.result.out, failure_page(500, "Mail error", c.message));
    EXPECT_EQ(s.connections, 0);
    EXPECT_EQ(site.read("log.txt"), "earlier;record\r\n");
    EXPECT_TRUE(logged(s, c.logged)) << s.result.err;
    EXPECT_EQ(s.result.err.find("Zq9"), std::string::npos) << s.result.err;
  }
}

// Runs the program with --check instead of sending a form. The check does connect to the server,
// with the password if there is one, but must leave no key behind.
TEST(GuardStateServer, CheckShowsTheServerAndWhetherItAnswersAndChangesNothing) {
  RedisServer redis("Zq9-redis-pw");
  if (!redis.running()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh e2e)";
  RedisServer stopped;
  stopped.stop();
  struct Case {
    const char* what;
    std::string sections;
    std::string line;     // the line of Defences
    bool warned;
  } cases[] = {
      {"a server that answers", "<STATESERVER>" + redis.url() + "/1</STATESERVER>\n<STATEAUTH>redis.pw</STATEAUTH>\n",
       "  state server " + redis.url() + "/1 with the password of redis.pw (connected, password accepted, PING "
       "answered PONG)\n",
       false},
      {"nobody listening", "<STATESERVER>" + stopped.url() + "</STATESERVER>\n",
       "  state server " + stopped.url() + "/0 (does not work: " + stopped.url() + "/0: cannot connect to 127.0.0.1:" +
           std::to_string(stopped.port()) + " within 1000 ms)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    site.write("redis.pw", "Zq9-redis-pw\n");
    ::chmod((site.dir() + "/redis.pw").c_str(), 0600);
    site.write("contact.tpl", limited_template("127.0.0.1:1", c.sections));
    // Started directly in the site's folder, so the template is named by its path from there and
    // no form is involved.
    ProcessRun run;
    run.program = site.program();
    run.args = {"--check", "contact.tpl"};
    run.cwd = site.dir();
    ProcessResult r = run_process(run);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // Compares both ways: the warning must appear for the stopped server and must be missing for
    // the one that answers.
    EXPECT_EQ(r.out.find("the state server does not work now") != std::string::npos, c.warned) << r.out;
    EXPECT_EQ(r.out.find("Zq9"), std::string::npos) << r.out;
  }
  // No database holds a key: the keyspace section lists none.
  const std::string keyspace = redis.command({"INFO", "keyspace"}).text;
  EXPECT_EQ(keyspace.find("keys="), std::string::npos) << keyspace;
}

}  // namespace
}  // namespace postlark_test
