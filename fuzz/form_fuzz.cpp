// Fuzzes the POST body: the text-mode read of standard input, the decoding of the whole body
// and the lookup of field values by key. The input is the raw body as a browser would send it.
// Checked beside the sanitizers: the decoded body and every lookup against a plain reading of
// the rules (decode, cut at a zero byte, first case-insensitive match up to the next '&' that
// separates pairs: one that "%26" produced belongs to its value), through the index of keys
// and through the plain search.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/form_input.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {

using postlark::FormInput;
using postlark::RequestEnded;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "form_fuzz: %s\n", what);
  std::abort();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Decoded {
  std::string body;
  std::vector<bool> separator;  // per byte: a '&' that separates pairs
};

// The decoded body as the rules give it, or nothing for a bad escape.
std::optional<Decoded> expected_body(std::string_view raw) {
  std::string text(raw);
  text += '&';
  Decoded out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.body += ' ';
      out.separator.push_back(false);
    } else if (text[i] == '%') {
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
      out.body += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      out.separator.push_back(false);
      i += 2;
    } else {
      out.body += text[i];
      out.separator.push_back(text[i] == '&');
    }
  }
  std::size_t zero = out.body.find('\0');
  if (zero != std::string::npos) {
    out.body = out.body.substr(0, zero) + "&";
    out.separator.resize(zero);
    out.separator.push_back(true);
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The lookup as the rules give it: upper-cased copies, plain search, the piece up to the
// next separating '&', the text behind its first '='.
std::optional<std::string> expected_value(const Decoded& form, std::string_view key) {
  const std::string& body = form.body;
  std::size_t at = upper(body).find(upper(key));
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at;
  while (end < body.size() && !form.separator[end]) ++end;
  std::string piece = body.substr(at, end - at);
  std::size_t eq = piece.find('=');
  return eq == std::string::npos ? std::string() : piece.substr(eq + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  postlark::set_failure_mode(postlark::FailureMode::exception);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Standard input is a text stream: CR LF arrives as LF, a byte 26 ends it.
  const std::string raw =
      postlark::platform::from_text_mode_input(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::optional<Decoded> expected = expected_body(raw);

  FormInput form;
  try {
    form.set_raw_body(raw);
  } catch (const RequestEnded& ended) {
    if (expected) fault("a body without a bad escape was refused");
    if (!ended.title || *ended.title != "Postlark error" || ended.message != "Invalid escape sequence")
      fault("a bad escape gave another page than \"Invalid escape sequence\"");
    return 0;
  }
  if (!expected) fault("a bad escape was accepted");
  if (form.body != expected->body) fault("the decoded body differs from the rules");
  if (form.body.empty() || form.body.back() != '&') fault("the decoded body does not end with '&'");
  if (form.body.find('\0') != std::string::npos) fault("the decoded body holds a zero byte");

  // Keys: the names of the pieces of the body itself, their prefixes and suffixes, and keys
  // that templates use.
  std::vector<std::string> keys = {"name=", "email=", "recipient=", "=", "&", "a=", "message="};
  std::string_view body(form.body);
  std::size_t start = 0;
  while (start < body.size() && keys.size() < 64) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(start, end - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      keys.emplace_back(piece.substr(0, eq + 1));
      if (eq > 0) keys.emplace_back(piece.substr(1, eq));
      keys.emplace_back(piece.substr(eq));
    } else {
      keys.emplace_back(piece);
    }
    start = end + 1;
  }
  // Every other key through the index of keys made in one pass (as validation does), the
  // rest by a search of the body: both must give the rules' answer.
  std::vector<std::string_view> indexed;
  for (std::size_t i = 0; i < keys.size(); i += 2) indexed.push_back(keys[i]);
  form.index_keys(indexed);
  for (const std::string& key : keys) {
    if (form.get_field_value(key) != expected_value(*expected, key)) fault("a lookup differs from the rules");
    std::size_t at = postlark::find_nocase(form.body, key);
    std::size_t plain = upper(form.body).find(upper(key));
    if (at != (plain == std::string::npos ? std::string_view::npos : plain))
      fault("find_nocase differs from the rules");
  }
  return 0;
}
