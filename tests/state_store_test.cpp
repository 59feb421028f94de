// The store interface on both backends, the state file and a real redis-server on loopback:
// the same cases, each store object standing for another process or web server. Then what
// only Redis has: its keys, its password, a server that fails, its replies and its URL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "guard/limits.h"
#include "guard/redis_client.h"
#include "guard/state_server.h"
#include "guard/state_store.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace postlark_test {
namespace {

using postlark::Limit;
using postlark::guard::Admission;
using postlark::guard::ChallengeKey;
using postlark::guard::RedisReply;
using postlark::guard::StateStore;

// Passed to the stores in place of the clock, so a wait such as 600 seconds can be compared
// exactly.
constexpr std::int64_t NOW = 1'800'000'000;

// Each test's stores: `make()` gives another store on the same state, as another process or
// web server would open it.
class Backend : public ::testing::TestWithParam<const char*> {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with an empty folder and, for
  // Redis, a server of its own. A skip raised in SetUp also keeps the test body from running, so
  // make() is not reached without a server.
  void SetUp() override {
    if (redis()) {
      server_ = std::make_unique<RedisServer>();
      if (!server_->running()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh e2e)";
    }
  }
  bool redis() const { return std::string(GetParam()) == "redis"; }
  // The stores share no object in memory, just the path inside site_ or the address of server_.
  // What one writes must therefore reach the file or the server before another can see it. The
  // caller owns the store, and both site_ and server_ must outlive it.
  std::unique_ptr<StateStore> make() const {
    if (redis()) return postlark::guard::open_state_server(server_->address(), std::nullopt);
    return postlark::guard::open_state_file(site_.dir() + "/s.state");
  }
  // Opens a fresh store for this one call and drops it afterwards, so consecutive calls agree only
  // through the saved state. The form name is fixed, which leaves the remote address as what
  // separates the counters.
  Admission admit(const std::string& remote, const std::optional<Limit>& limit, std::vector<std::string> replies,
                  std::int64_t now) const {
    return postlark::guard::admit(*make(), "contact.tpl", remote, limit, replies, now);
  }

  Site site_;
  std::unique_ptr<RedisServer> server_;
};

// With "2 per hour", the entries at -3000 and -1000 fill the window at NOW, and the older one
// leaves at -3000 + 3600 = +600. Refused attempts are not entered: those at NOW and +599 do not
// push the wait back, and +600 is accepted. The window then holds -1000 and +600, so at +601 the
// wait is 2600 - 601 = 1999 seconds.
TEST_P(Backend, TheLimitCountsInASlidingWindowAndWaitsForItsOldestEntry) {
  const std::optional<Limit> limit = postlark::guard::parse_limit("2 per hour");
  struct Step {
    const char* remote;
    std::int64_t at;
    bool limited;
    std::int64_t retry_after;
  } steps[] = {
      {"192.0.2.1", NOW - 3000, false, 0},
      {"192.0.2.1", NOW - 1000, false, 0},
      {"192.0.2.1", NOW, true, 600},            // the first leaves the window at NOW + 600
      {"192.0.2.2", NOW, false, 0},             // another address counts alone
      {"::ffff:192.0.2.1", NOW + 599, true, 1},  // the same address, mapped
      {"192.0.2.1", NOW + 600, false, 0},
      {"192.0.2.1", NOW + 601, true, 1999},
  };
  // The rows build on each other's entries, so their order is part of the test.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.remote) + " at " + std::to_string(s.at - NOW));
    Admission a = admit(s.remote, limit, {}, s.at);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.limited, s.limited);
    EXPECT_EQ(a.retry_after, s.retry_after);
  }
  // A limit of 0 refuses every submission for the whole window.
  Admission none = admit("192.0.2.3", postlark::guard::parse_limit("0 per minute"), {}, NOW);
  // With a limit of 0 there is no entry whose departure could end the wait, so the full 60 seconds
  // are reported.
  EXPECT_TRUE(none.limited);
  EXPECT_EQ(none.retry_after, 60);
}

TEST_P(Backend, OneReplyPerMailboxInADayAndAWithdrawnSubmissionCountsNoMore) {
  const std::optional<Limit> limit = postlark::guard::parse_limit("1 per hour");
  Admission first = admit("192.0.2.1", limit, {"ann@ok.test", "bo@ok.test"}, NOW);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.reply_allowed, (std::vector<bool>{true, true}));
  // One entry for the limit and one for each of the two mailboxes. The Admission carries them so
  // that withdraw() can later remove exactly these.
  EXPECT_EQ(first.added.size(), 3u);
  // Another address, the same mailbox in another spelling: no reply; a new mailbox: one.
  Admission second = admit("192.0.2.2", std::nullopt, {"\"Ann\"+x@OK.test.", "cy@ok.test"}, NOW + 10);
  EXPECT_EQ(second.reply_allowed, (std::vector<bool>{false, true}));
  // Taking back the first frees its limit and its replies, not the second's.
  ASSERT_TRUE(make()->withdraw(first));
  // The limit is one per hour and just 20 seconds have passed, so this can be accepted only
  // because the first entry is gone. The withdrawal went through a different store object than the
  // one that made the entry.
  Admission again = admit("192.0.2.1", limit, {"ann@ok.test", "cy@ok.test"}, NOW + 20);
  EXPECT_FALSE(again.limited);
  EXPECT_EQ(again.reply_allowed, (std::vector<bool>{true, false}));
  // A day later the mailbox may have its reply again.
  EXPECT_EQ(admit("192.0.2.9", std::nullopt, {"cy@ok.test"}, NOW + 10 + 86400).reply_allowed, std::vector<bool>{true});
}

TEST_P(Backend, ConcurrentSubmissionsOnManyStoresCountExactly) {
  // Eight threads use each address, giving 40 attempts against a limit of 5, so 5 + 5 = 10 are
  // accepted. They all name one mailbox, so a single reply is allowed. Reading the count and
  // adding the entry must be one atomic step in the store; otherwise two threads could both see
  // room for the last place and the totals would exceed these numbers.
  const std::optional<Limit> limit = postlark::guard::parse_limit("5 per hour");
  constexpr int THREADS = 16, EACH = 5;
  // Shared by all threads. EXPECT on each attempt would not do, since which thread wins is open
  // and just the totals are fixed.
  std::atomic<int> accepted{0}, replies{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        // Two addresses, one mailbox for everybody.
        Admission a = admit(t % 2 ? "198.51.100.1" : "198.51.100.2", limit, {"all@ok.test"}, NOW + i);
        if (!a.error.empty()) ++errors;
        if (!a.limited && a.error.empty()) ++accepted;
        // The vector can be empty, so its size is tested before the first element is read.
        if (!a.reply_allowed.empty() && a.reply_allowed[0]) ++replies;
      }
    });
  // The lambdas hold references to the locals above, so they must have ended before the counters
  // are read and before the function returns.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(replies, 1);
}

TEST_P(Backend, TheChallengeKeyIsMadeOnceAndSharedByEveryStore) {
  std::string error;
  // The first request on a fresh state creates the key and saves it; later requests must read that
  // one. If two stores ended up with different keys, what one signs could not be verified by the
  // other.
  std::optional<ChallengeKey> key = make()->challenge_key(error);
  ASSERT_TRUE(key) << error;
  EXPECT_NE(*key, ChallengeKey{});
  // Each round opens another store, so equal keys cannot come from a copy kept in an object.
  for (int i = 0; i < 3; ++i) {
    std::optional<ChallengeKey> again = make()->challenge_key(error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *key);
  }
  // Counting beside it leaves it as it is.
  admit("192.0.2.1", postlark::guard::parse_limit("5 per hour"), {"ann@ok.test"}, NOW);
  EXPECT_EQ(*make()->challenge_key(error), *key);
}

TEST_P(Backend, AChallengeIsUsedOnceUntilItExpires) {
  std::string error;
  struct Use {
    const char* id;
    std::int64_t until;
    // True for the first use and false for a repeat or an expired challenge. The empty state keeps
    // a failure apart from both, so a caller must not treat it as a plain false.
    std::optional<bool> first;  // nothing: refused with an error
    const char* error;
  } uses[] = {
      {"c1", NOW + 300, true, ""},
      {"c1", NOW + 300, false, ""},  // on another store: the same answer
      {"c1", NOW + 900, false, ""},  // another expiry does not make it another challenge
      {"c2", NOW + 300, true, ""},
      {"c3", NOW, false, ""},        // expired: nothing kept
      {"c3", NOW + 1, true, ""},
      {"c4", NOW + 86401, std::nullopt, "a challenge is remembered for a day at most"},
  };
  // Order matters again. The id alone identifies a challenge, so c1 with a later expiry is still a
  // repeat. c3 expires at NOW itself and is refused without being recorded, which lets the next
  // row use the same id. c4 lies one second beyond the day of 86400 seconds.
  for (const Use& u : uses) {
    SCOPED_TRACE(std::string(u.id) + " until " + std::to_string(u.until - NOW));
    error.clear();
    EXPECT_EQ(make()->use_challenge_once(u.id, u.until, NOW, error), u.first);
    EXPECT_EQ(error, u.error);
  }
  // Many at once, each on its own store: exactly one gets it.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&] {
      std::string e;
      // Comparing the optional with true leaves out both false and the empty state, so an error is
      // not counted as a win. Each thread has its own e, since the store writes to it.
      if (make()->use_challenge_once("contested", NOW + 60, NOW, e) == true) ++won;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won, 1);
}

// Runs each TEST_P above once per backend. The lambda uses the parameter as the suffix, so results
// read as file or redis and not as an index.
INSTANTIATE_TEST_SUITE_P(StateStore, Backend, ::testing::Values("file", "redis"),
                         [](const auto& info) { return std::string(info.param); });

// In the state file a used challenge is forgotten when it expires.
TEST(StateStoreFile, AUsedChallengeIsForgottenAtItsExpiry) {
  Site site;
  auto store = postlark::guard::open_state_file(site.dir() + "/s.state");
  std::string error;
  EXPECT_EQ(store->use_challenge_once("c", NOW + 100, NOW, error), true);
  // The expiry is exclusive: one second before it the challenge still counts as used, and at NOW +
  // 100 itself the id is free. The passed time alone drives this, with no waiting.
  EXPECT_EQ(store->use_challenge_once("c", NOW + 100, NOW + 99, error), false);
  EXPECT_EQ(store->use_challenge_once("c", NOW + 300, NOW + 100, error), true);
}

// --- Redis only -------------------------------------------------------------------------

RedisReply keys(const RedisServer& server) { return server.command({"KEYS", "*"}); }

TEST(StateStoreRedis, KeysHoldHashesOnlyAndExpireWithTheirWindow) {
  RedisServer server;
  if (!server.running()) GTEST_SKIP() << "redis-server is not installed";
  auto store = postlark::guard::open_state_server(server.address(), std::nullopt);
  // Taken from the real clock and not from NOW, because the TTLs read below are counted down by
  // the server in real time.
  const std::int64_t now = std::time(nullptr);
  postlark::guard::admit(*store, "forms/contact.tpl", "203.0.113.7", postlark::guard::parse_limit("5 per minute"),
                         {"ann@ok.test"}, now);
  std::string error;
  ASSERT_EQ(store->use_challenge_once("challenge-id-1", now + 120, now, error), true) << error;
  ASSERT_TRUE(store->challenge_key(error)) << error;
  RedisReply all = keys(server);
  ASSERT_EQ(all.type, RedisReply::Type::array);
  std::vector<std::string> names;
  for (const RedisReply& k : all.elements) names.push_back(k.text);
  // KEYS returns names in no fixed order. After sorting, index i of names matches index i of
  // expected; "challenge-key" comes before "challenge:" because '-' sorts before ':'.
  std::sort(names.begin(), names.end());
  // The loop below runs over names and indexes expected with the same i, so a sixth key would read
  // past that array. ASSERT stops the test before that.
  ASSERT_EQ(names.size(), 5u);
  const struct {
    const char* prefix;
    std::int64_t ttl_most;  // -1: kept
  } expected[] = {{"postlark:challenge-key", -1},  // in the order of the names
                  {"postlark:challenge:", 120},
                  {"postlark:hash-key", -1},
                  {"postlark:limit:", 60},
                  {"postlark:reply:", 86400}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names[i].rfind(expected[i].prefix, 0), 0u);
    // TTL answers -1 for a key without expiry and -2 for a key that is gone. Some time has passed
    // since the writes, so an expiring key is checked against a range and not one exact value.
    const std::int64_t ttl = server.command({"TTL", names[i]}).integer;
    if (expected[i].ttl_most < 0) EXPECT_EQ(ttl, -1);
    else {
      EXPECT_GT(ttl, 0);
      EXPECT_LE(ttl, expected[i].ttl_most);
    }
    for (const char* secret : {"203.0.113.7", "ann@ok.test", "challenge-id-1", "contact.tpl"}) {
      EXPECT_EQ(names[i].find(secret), std::string::npos);
      // DUMP serialises a value whatever its type, so one command covers strings and collections
      // alike. Names and values are both searched, since either could carry the plain text.
      const RedisReply value = server.command({"DUMP", names[i]});
      EXPECT_EQ(value.text.find(secret), std::string::npos);
    }
  }
}

TEST(StateStoreRedis, ThePasswordAndTheDatabaseAreUsedAndNeverShown) {
  RedisServer server("Zq9-secret-pw");
  if (!server.running()) GTEST_SKIP() << "redis-server is not installed";
  struct Case {
    const char* what;
    std::optional<std::string> password;
    std::uint32_t database;
    const char* error;  // a part of the reason, or "" for none
  } cases[] = {
      {"the right password", "Zq9-secret-pw", 0, ""},
      {"database 3", "Zq9-secret-pw", 3, ""},
      {"no password", std::nullopt, 0, "NOAUTH"},
      {"a wrong password", "wrong-pw-77", 0, "refuses the password of STATEAUTH"},
      {"a database the server lacks", "Zq9-secret-pw", 99, "refuses the database 99"},
  };
  // Each row opens its own store, so its password and database are presented afresh and no earlier
  // login can help it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = postlark::guard::open_state_server(server.address(c.database), c.password);
    Admission a = postlark::guard::admit(*store, "t", "192.0.2.1", postlark::guard::parse_limit("5 per hour"), {}, NOW);
    if (*c.error) EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
    else EXPECT_EQ(a.error, "");
    // Both passwords used in this test contain "pw", so one search finds either of them in a
    // message.
    EXPECT_EQ(a.error.find("pw"), std::string::npos) << a.error;
    std::string report;
    // The probe has to agree with real use: it succeeds for exactly those rows in which admit()
    // reported no error.
    EXPECT_EQ(postlark::guard::probe_state_server(server.address(c.database), c.password, 1000, report), !*c.error);
    EXPECT_EQ(report.find("pw"), std::string::npos) << report;
  }
  // Each database keeps its own counts: database 3 holds one entry, database 0 the other.
  EXPECT_EQ(server.command({"DBSIZE"}).integer, 2);  // the hash key and the limit's entries
}

// A peer on loopback that answers every connection with `answer` (then stays silent).
class FakeServer {
 public:
  explicit FakeServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname() below then reads
    // back which it was. The socket is already listening when the constructor returns, so a client
    // may connect at once, even before the thread reaches accept().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Handles a single connection: wait for a request, answer it once, then hold the connection
    // open. The open connection matters, because a close would look to the client like a lost peer
    // and not like silence.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      // Waits for the request before sending, so the answer cannot arrive ahead of the question.
      // An empty answer_ sends nothing and leaves the client to its timeout.
      if (::recv(c, buffer, sizeof buffer, 0) > 0 && !answer_.empty()) ::send(c, answer_.data(), answer_.size(), 0);
      char rest;
      ::recv(c, &rest, 1, 0);  // until the client closes
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept(), which then returns. The join
  // must follow, since destroying a joinable std::thread ends the program. If a client did
  // connect, the join waits until that client closes.
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(StateStoreRedis, AServerThatFailsOrAnswersSomethingElseIsAStateError) {
  struct Case {
    const char* what;
    std::string answer;
    const char* error;
  } cases[] = {
      {"silence", "", "no answer within 200 ms"},
      {"an HTTP server", "HTTP/1.1 400 Bad Request\r\n\r\n", "not the Redis protocol"},
      {"a hash key of the wrong size", "$3\r\nabc\r\n", "a string of 3 bytes"},
      {"an array that announces a billion elements", "*1000000000\r\n", "not the Redis protocol"},
      {"a string longer than the bound", "$100000\r\n" + std::string(70000, 'x'), "longer than 65536 bytes"},
      {"an error reply", "-ERR unknown command\r\n", "the error \"ERR unknown command\""},
      {"a status where a key belongs", "+OK\r\n", "unexpected answer to postlark:hash-key"},
  };
  // The store asks for its hash key first, so the single canned answer meets that question.
  // "*1000000000" must be refused from the announced count, before memory is set aside for it.
  // "$100000" is likewise over the bound, and its 70000 bytes already exceed 65536.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer fake(c.answer);
    // Declared after fake and so destroyed before it. That closes the connection, which lets the
    // thread of fake finish and its destructor join. The 200 is the time limit in milliseconds
    // that the "silence" row expects to see named.
    auto store = postlark::guard::open_state_server({"127.0.0.1", fake.port(), 0}, std::nullopt, 200);
    Admission a = postlark::guard::admit(*store, "t", "192.0.2.1", postlark::guard::parse_limit("5 per hour"), {}, NOW);
    EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
    // The reason starts with the server and database concerned, so an administrator can tell which
    // address failed.
    EXPECT_EQ(a.error.rfind("redis://127.0.0.1:" + std::to_string(fake.port()) + "/0: ", 0), 0u) << a.error;
    // A failed state is not reported as a reached limit. Callers have to look at error before they
    // rely on limited.
    EXPECT_FALSE(a.limited);
  }
  // Nobody listening.
  RedisServer gone;
  // The canned answers above have been checked by now even where no server is installed; just the
  // refused connection is left out.
  if (!gone.running()) GTEST_SKIP() << "redis-server is not installed";
  // Starting and then stopping a real server gives a port on which nobody listens any more.
  gone.stop();
  auto store = postlark::guard::open_state_server(gone.address(), std::nullopt, 200);
  std::string error;
  EXPECT_FALSE(store->challenge_key(error));
  EXPECT_EQ(error, gone.url() + "/0: cannot connect to 127.0.0.1:" + std::to_string(gone.port()) + " within 200 ms");
}

TEST(RedisReplyReader, ReadsTheProtocolWithinItsBounds) {
  struct Case {
    const char* what;
    std::string bytes;
    // A nested array counts as one reply. An incomplete string counts as none and is no error,
    // because the rest may still arrive.
    int replies;        // whole replies read
    const char* error;  // "" for none
  } cases[] = {
      {"a status, an integer, nil", "+OK\r\n:-42\r\n$-1\r\n", 3, ""},
      {"an array of strings", "*2\r\n$3\r\nabc\r\n$0\r\n\r\n", 1, ""},
      {"half a string", "$10\r\nabc", 0, ""},
      {"a nested array", "*1\r\n*1\r\n:1\r\n", 1, ""},
      {"no protocol", "hello\r\n", 0, "not the Redis protocol"},
      {"an array too long", "*1025\r\n", 0, "not the Redis protocol"},
      {"a negative array", "*-5\r\n", 0, "not the Redis protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    postlark::guard::RedisReplyReader reader;
    // feed() accepts bytes without judging them; "hello" passes here and is refused by next(). The
    // loop below ends on either an error or a lack of bytes, and error tells the two apart.
    ASSERT_TRUE(reader.feed(c.bytes));
    std::string error;
    int n = 0;
    while (reader.next(error)) ++n;
    EXPECT_EQ(n, c.replies);
    if (*c.error) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else EXPECT_EQ(error, "");
  }
  // The buffer may hold exactly MAX_REDIS_REPLY bytes, and one more is refused. This bounds memory
  // when a server keeps sending without completing a reply.
  postlark::guard::RedisReplyReader reader;
  EXPECT_TRUE(reader.feed(std::string(postlark::guard::MAX_REDIS_REPLY, 'x')));
  EXPECT_FALSE(reader.feed("y"));
  // Arguments are sent with their byte length, so a NUL inside one survives: "a\0b" goes out as
  // $3. The expected text needs its explicit length of 29, or it would end at that NUL.
  EXPECT_EQ(postlark::guard::redis_command({"SET", "k", std::string("a\0b", 3)}),
            std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n", 29));
}

TEST(StateServerUrl, OnlyAPlainRedisUrlIsAServer) {
  struct Case {
    const char* section;
    const char* url;    // the server read, or null
    const char* why;
  } cases[] = {
      {"redis://127.0.0.1:6390", "redis://127.0.0.1:6390/0", ""},
      {" \n REDIS://state.example.com/2 \n", "redis://state.example.com:6379/2", ""},
      {"redis://h:1/", "redis://h:1/0", ""},
      {"redis://h:65535/9999", "redis://h:65535/9999", ""},
      {"http://h:6379", nullptr, "it does not begin with redis://"},
      {"rediss://h:6379", nullptr, "it does not begin with redis://"},
      {"redis://:pw@h:6379", nullptr, "a user or password in the URL"},
      {"redis://[::1]:6379", nullptr, "an IPv6 address"},
      {"redis://h:0", nullptr, "the port is not a number from 1 to 65535"},
      {"redis://h:65536", nullptr, "the port is not a number from 1 to 65535"},
      {"redis://h:", nullptr, "the port is not a number from 1 to 65535"},
      {"redis://h:6379/10000", nullptr, "the database"},
      {"redis://h:6379/1?x=y", nullptr, "the database"},
      {"redis://127.1:6379", nullptr, "the host is not"},
      {"redis://0177.0.0.1", nullptr, "the host is not"},
      {"redis://", nullptr, "the host is not"},
      {"redis://h_st", nullptr, "the host is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    std::string why;
    std::optional<postlark::StateServer> server = postlark::guard::parse_state_server(c.section, why);
    // A refused section and a null url both turn into an empty string, so one comparison covers
    // both outcomes.
    EXPECT_EQ(server ? postlark::guard::state_server_url(*server) : "", c.url ? c.url : "");
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
}

}  // namespace
}  // namespace postlark_test
