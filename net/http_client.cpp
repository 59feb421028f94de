#include "net/http_client.h"

namespace postlark::net {

namespace {

// Bytes asked for by one receive.
constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A value that cannot end its line early or start another: no control character but tab.
bool is_field_value(std::string_view text) {
  for (char c : text)
    if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return false;
  return true;
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
}

}  // namespace

std::string form_urlencoded(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    append_encoded(body, name);
    body += '=';
    append_encoded(body, value);
  }
  return body;
}

std::optional<std::string> format_http_request(const HttpRequest& request, std::string& error) {
  if (!is_token(request.method) || request.target.empty() || request.target.find(' ') != std::string::npos ||
      !is_field_value(request.target) || !is_field_value(request.host)) {
    error = "unusable request line";
    return std::nullopt;
  }
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + request.host + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      error = "unusable header field";
      return std::nullopt;
    }
    text += name + ": " + value + "\r\n";
  }
  // One request per connection: the end of the answer is never in doubt.
  text += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += request.body;
  return text;
}

std::optional<HttpResponse> http_exchange(Channel& channel, const HttpRequest& request, std::size_t max_body,
                                          const Deadline& deadline, std::string& error) {
  std::optional<std::string> wire = format_http_request(request, error);
  if (!wire) return std::nullopt;
  if (!channel.send(*wire, deadline)) {
    error = deadline.left_ms() == 0 ? "timed out" : "send failed";
    return std::nullopt;
  }
  wire.reset();
  std::string received;
  HttpResponse response;
  for (;;) {
    // What has come is read again as a whole: it is bounded by the head's and the body's
    // limits (with a chunked body's framing), and each read refuses more than those.
    // A chunked body's framing may be larger than the body: the bytes kept are bounded
    // whatever the framing.
    if (received.size() > MAX_HTTP_HEAD + 2 * max_body + RECEIVE_CHUNK) {
      error = "answer too large";
      return std::nullopt;
    }
    const std::size_t before = received.size();
    received.resize(before + RECEIVE_CHUNK);
    const long got = channel.receive(&received[before], RECEIVE_CHUNK, deadline);
    received.resize(before + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got < 0) {
      error = deadline.left_ms() == 0 ? "timed out" : "receive failed";
      return std::nullopt;
    }
    const HttpRead state = read_http_response(received, got == 0, max_body, response, error);
    if (state == HttpRead::complete) return response;
    if (state == HttpRead::invalid) return std::nullopt;
  }
}

}  // namespace postlark::net
