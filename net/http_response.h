// The reader of an HTTP/1.1 response (RFC 9112), which a server on the network chooses: the
// status line, the header fields and the body (by Content-Length, chunked, or up to the
// close), every part bounded. It reads what has arrived so far and says whether more is needed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postlark::net {

/// The status line and header fields together hold at most this much: a server that sends
/// header lines without end is cut off there.
constexpr std::size_t MAX_HTTP_HEAD = 16 * 1024;
/// Interim (1xx) responses passed over in front of the final one, at most.
constexpr std::size_t MAX_HTTP_INTERIM = 4;

/// A response read whole.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  ///< names as sent, values without blanks around
  std::string body;                                          ///< decoded from its chunks when chunked

  /// The value of the first header field named `name` (in any case), or nothing.
  const std::string* header(std::string_view name) const;
};

/// Where reading a response stands.
enum class HttpRead {
  incomplete,  ///< more bytes are needed
  complete,    ///< `response` holds the final response
  invalid,     ///< not a response that can be read, or larger than allowed; the reason in `error`
};

/// Reads the response in `bytes`, everything received so far; `closed` says the server has
/// closed the connection, so nothing more comes. A body of more than `max_body` bytes, a head
/// of more than MAX_HTTP_HEAD, a status line that is not "HTTP/1.x NNN", a header line without
/// a name and ':' or with a control character, a folded line, a Transfer-Encoding other
/// than chunked, a Content-Length that is no number (or two different ones) are invalid. The
/// reason in `error` is short and never quotes the server.
HttpRead read_http_response(std::string_view bytes, bool closed, std::size_t max_body, HttpResponse& response,
                            std::string& error);

}  // namespace postlark::net
