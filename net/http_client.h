// A small HTTP/1.1 client: one request with a body over a channel, one response read back
// within a deadline and a size limit, then the connection closes. What goes into the request
// line and header fields is checked here: no CR, LF or other control character reaches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/channel.h"
#include "net/http_response.h"

namespace postlark::net {

/// One request.
struct HttpRequest {
  std::string method = "POST";
  std::string target;  ///< the path, "/checkv2"
  std::string host;    ///< the Host field's value, "127.0.0.1:11333"
  std::vector<std::pair<std::string, std::string>> headers;  ///< further fields, in order
  std::string_view body;
};

/// `fields` as an application/x-www-form-urlencoded body: name=value pairs joined by '&',
/// every byte of names and values but ASCII letters, digits and "-._~" percent-encoded
/// ("%20" for a blank), so that no value can add or split a field.
std::string form_urlencoded(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

/// The request's bytes on the wire: the request line, Host, the fields, Content-Length and
/// "Connection: close", the body. Nothing, with the reason in `error`, when a name is not a
/// token or a value (or the method, target or host) holds a control character.
std::optional<std::string> format_http_request(const HttpRequest& request, std::string& error);

/// Sends `request` over `channel` and reads the response, a body of at most `max_body` bytes,
/// everything before `deadline`. The response, or nothing with the reason in `error` (the
/// request cannot be written, the send failed, the time ran out, the answer is not readable:
/// read_http_response's reasons).
std::optional<HttpResponse> http_exchange(Channel& channel, const HttpRequest& request, std::size_t max_body,
                                          const Deadline& deadline, std::string& error);

}  // namespace postlark::net
