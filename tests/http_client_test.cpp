// The HTTP/1.1 response reader and the client's exchange: tables of responses as servers
// send them (whole and byte by byte), and a real loopback peer that answers, closes or stays
// silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net/channel.h"
#include "net/http_client.h"
#include "net/http_response.h"
#include "platform/platform.h"

namespace postlark::net {
namespace {

// A row is judged on only one side of its verdict: status and body are compared for a complete
// response, error for an invalid one. The status of an invalid row is never compared.
struct ResponseCase {
  const char* name;
  std::string bytes;
  HttpRead expected;     // with the connection closed behind the bytes
  int status;
  std::string body;      // when complete
  std::string error;     // when invalid
};

// 71680 bytes, above the 65536 the tests allow for a body. It has to stand before RESPONSES, since
// objects in one source file are initialised from top to bottom and a row there appends it.
const std::string BIG(70 * 1024, 'x');

// The size rows exceed the limit of 65536 in three ways: an announced length of 70000, the 71680
// bytes of BIG read up to the close, and a chunk size of 11800, which is hexadecimal for 71680.
// Neither announced size has body bytes behind it, so the announcement alone must be refused. The
// row with a zero byte passes an explicit length, because a string built from the bare literal
// would end at that byte.
const ResponseCase RESPONSES[] = {
    {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", HttpRead::complete, 200, "hello", ""},
    {"lf_line_ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", HttpRead::complete, 200, "hi", ""},
    {"bytes_behind_length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi there", HttpRead::complete, 200, "hi", ""},
    {"up_to_close", "HTTP/1.0 200 OK\r\n\r\nall of it", HttpRead::complete, 200, "all of it", ""},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX: y\r\n\r\n",
     HttpRead::complete, 200, "hello!", ""},
    {"interim_first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", HttpRead::complete,
     503, "", ""},
    {"no_reason", "HTTP/1.1 204\r\n\r\n", HttpRead::complete, 204, "", ""},
    {"nothing", "", HttpRead::invalid, 0, "", "closed without an answer"},
    {"not_http", "SMTP 220 hello\r\n\r\n", HttpRead::invalid, 0, "", "not an HTTP answer"},
    {"bad_status", "HTTP/1.1 2x0 OK\r\n\r\n", HttpRead::invalid, 0, "", "not an HTTP answer"},
    {"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi", HttpRead::invalid, 200, "",
     "closed in the middle of the body"},
    {"length_too_large", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", HttpRead::invalid, 200, "", "answer too large"},
    {"body_too_large", "HTTP/1.1 200 OK\r\n\r\n" + BIG, HttpRead::invalid, 200, "", "answer too large"},
    {"chunks_too_large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11800\r\n", HttpRead::invalid, 200, "",
     "answer too large"},
    {"two_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", HttpRead::invalid, 200, "",
     "Content-Length is no number"},
    {"signed_length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nab", HttpRead::invalid, 200, "",
     "Content-Length is no number"},
    {"length_and_chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     HttpRead::invalid, 200, "", "both Content-Length and chunked"},
    {"gzip_coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", HttpRead::invalid, 200, "",
     "unknown transfer coding"},
    {"folded", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", HttpRead::invalid, 200, "", "folded header line"},
    {"no_colon", "HTTP/1.1 200 OK\r\nnothing here\r\n\r\n", HttpRead::invalid, 200, "", "header line without a name"},
    {"control_in_value", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 28), HttpRead::invalid, 200, "",
     "control character in a header"},
    {"endless_head", "HTTP/1.1 200 OK\r\n" + std::string(17 * 1024, 'h'), HttpRead::invalid, 0, "", "head too long"},
    {"chunk_overrun", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", HttpRead::invalid, 200,
     "", "chunk longer than its size"},
    {"endless_interim", "HTTP/1.1 100 A\r\n\r\nHTTP/1.1 100 A\r\n\r\nHTTP/1.1 100 A\r\n\r\nHTTP/1.1 100 A\r\n\r\n"
                        "HTTP/1.1 100 A\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
     HttpRead::invalid, 100, "", "too many interim responses"},
};

TEST(HttpResponse, ReadsOrRefusesEachResponse) {
  for (const ResponseCase& c : RESPONSES) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    std::string error;
    // The flag says that the peer has closed, so no row may come out as incomplete: what is still
    // missing now is an error, as in short_body with 2 of 9 bytes.
    EXPECT_EQ(read_http_response(c.bytes, true, 64 * 1024, response, error), c.expected);
    if (c.expected == HttpRead::complete) {
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.body);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(HttpResponse, EveryCutOfACompleteResponseAsksForMore) {
  // Whatever the server's writes cut, a complete answer is never taken for a shorter one.
  for (const ResponseCase& c : RESPONSES) {
    // A body without a length ends only with the connection, so with the connection open no prefix
    // of up_to_close would ever complete and the search below would fail.
    if (c.expected != HttpRead::complete || std::string(c.name) == "up_to_close") continue;
    SCOPED_TRACE(c.name);
    // Counts up to the first complete prefix. For bytes_behind_length that is 40: a head of 38
    // bytes and "hi", without the 6 bytes of " there". The assertion on the incremented value ends
    // the test before substr could be asked for a start or length beyond the text.
    std::size_t end = 0;
    HttpResponse response;
    std::string error;
    // The length of the response itself: the shortest prefix that completes it.
    while (read_http_response(std::string_view(c.bytes).substr(0, end), false, 64 * 1024, response, error) !=
           HttpRead::complete)
      ASSERT_LE(++end, c.bytes.size());
    // The search above steps over every result that is not complete, even invalid. This second
    // pass is stricter: each shorter prefix, the empty one included, has to be incomplete, or a
    // client would give up on an answer that is still arriving.
    for (std::size_t cut = 0; cut < end; ++cut)
      EXPECT_EQ(read_http_response(std::string_view(c.bytes).substr(0, cut), false, 64 * 1024, response, error),
                HttpRead::incomplete)
          << "cut at " << cut;
  }
}

TEST(HttpResponse, FindsHeadersInAnyCase) {
  HttpResponse response;
  std::string error;
  // The value has two blanks before it and one behind it, and the comparison below expects
  // neither. The body limit of 100 plays no part, as the body is empty.
  ASSERT_EQ(read_http_response("HTTP/1.1 200 OK\r\nContent-Type:  application/json \r\nContent-Length: 0\r\n\r\n", true,
                               100, response, error),
            HttpRead::complete);
  // A missing header is a null pointer, so this has to stop the test before the next line
  // dereferences a result.
  ASSERT_NE(response.header("content-type"), nullptr);
  EXPECT_EQ(*response.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.header("Server"), nullptr);
}

TEST(HttpRequest, RefusesLineBreaksInEveryPart) {
  HttpRequest plain;
  plain.target = "/checkv2";
  plain.host = "127.0.0.1:11333";
  plain.headers = {{"From", "a@example.com"}};
  plain.body = "body";
  std::string error;
  // The whole text is compared, so the order of the header lines counts as well. Content-Length is
  // derived from the body, 4 for "body", and is not among the headers the caller sets.
  EXPECT_EQ(format_http_request(plain, error),
            "POST /checkv2 HTTP/1.1\r\nHost: 127.0.0.1:11333\r\nFrom: a@example.com\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\nbody");
  struct Bad {
    const char* name;
    HttpRequest request;
  };
  // Changes a fresh copy of the valid request, so each row is wrong in exactly one part and a
  // refusal can only come from that part.
  auto with = [&](auto change) {
    HttpRequest r = plain;
    change(r);
    return r;
  };
  const Bad bad[] = {
      {"value_lf", with([](HttpRequest& r) { r.headers[0].second = "a\r\nX-Injected: 1"; })},
      {"value_nul", with([](HttpRequest& r) { r.headers[0].second = std::string("a\0b", 3); })},
      {"name_blank", with([](HttpRequest& r) { r.headers[0].first = "Fr om"; })},
      {"name_empty", with([](HttpRequest& r) { r.headers[0].first = ""; })},
      {"target_blank", with([](HttpRequest& r) { r.target = "/a b"; })},
      {"host_lf", with([](HttpRequest& r) { r.host = "x\nY: z"; })},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // A refusal is an empty optional. Were value_lf written out as it stands, its one value would
    // become two header lines.
    EXPECT_FALSE(format_http_request(b.request, error).has_value());
  }
}

// A listening socket on a free loopback port.
class Listener {
 public:
  // The port in the zeroed address is 0, which lets the system choose a free one. The calls depend
  // on each other in this order: getsockname can report the chosen port only after bind. Once
  // listen has succeeded a client can connect even before accept is called.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  std::uint16_t port() const { return port_; }
  // May be called twice: the descriptor is set to -1, so the destructor does nothing after an
  // explicit close. The port number stays readable.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Accepts one connection and reads its request head.
  int accept_request() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most five seconds for a client, so a test whose client never connects can still
    // join its server thread.
    if (::poll(&p, 1, 5000) != 1) return -1;
    const int sock = ::accept(fd_, nullptr, nullptr);
    std::string head;
    char buffer[512];
    // The head may arrive in several pieces, so the search runs over everything gathered so far.
    // The socket is returned even when the client closes early, and the caller has to close it.
    while (sock >= 0 && head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return sock;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HttpExchange, ReadsTheAnswerOfARealPeerAndGivesUpOnASilentOne) {
  struct ExchangeCase {
    const char* name;
    std::string answer;  // "" stays silent until the deadline
    bool close_early;    // closes without answering
    bool ok;
    std::string error;
  };
  const ExchangeCase cases[] = {
      {"answers", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, ""},
      {"closes", "", true, false, "closed without an answer"},
      {"silent", "", false, false, "timed out"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Listener peer;
    // The thread uses the listener and the row by reference, so it has to be joined before this
    // round of the loop ends.
    std::thread server([&] {
      const int sock = peer.accept_request();
      if (sock < 0) return;
      if (!c.answer.empty()) ::send(sock, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      // The silent peer holds the connection until the client gives up and closes it.
      char byte;
      if (c.answer.empty() && !c.close_early) ::recv(sock, &byte, 1, 0);
      ::close(sock);
    });
    std::string error;
    HttpRequest request;
    request.target = "/checkv2";
    request.host = "127.0.0.1";
    // Only the silent row is meant to reach its deadline, so it gets the short one and the others
    // have ample time.
    const Deadline deadline(c.close_early || !c.answer.empty() ? 5000 : 300);
    std::unique_ptr<TcpChannel> channel = TcpChannel::connect({"127.0.0.1", peer.port()}, deadline, error);
    ASSERT_TRUE(channel);
    std::optional<HttpResponse> response = http_exchange(*channel, request, 1024, deadline, error);
    // Has to come before the join: the silent peer waits in recv until this end closes, and
    // joining first would wait for it forever.
    channel.reset();
    server.join();
    EXPECT_EQ(response.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(response->body, "ok");
    else EXPECT_EQ(error, c.error);
  }
}

TEST(HttpExchange, ARefusedPortIsNoConnection) {
  std::string error;
  // A port that nothing listens on: bound and closed again.
  Listener closed;
  const std::uint16_t port = closed.port();
  // Without this the connection would succeed, since the system completes it for a listening
  // socket even if nobody accepts.
  closed.close();
  EXPECT_FALSE(TcpChannel::connect({"127.0.0.1", port}, Deadline(2000), error));
  EXPECT_EQ(error, "cannot connect");
}

}  // namespace
}  // namespace postlark::net
