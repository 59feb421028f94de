// Fuzzes the conversion of a message text to its wire form, alone and behind the MIME body
// encoding and the Subject encoding that the mail transaction puts in front of it. The input
// is a text as substitution may leave it: form values bring any byte and any line end.
// Checked: no CR or LF stands alone, no line is a single '.', taking the added dots off gives
// back the text with its line ends made CR LF, and behind the MIME encoding no line passes
// 998 characters and decoding gives back the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/message_body.h"
#include "smtp/mime.h"

namespace {

using namespace postlark;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "wire_text_fuzz: %s\n", what);
  std::abort();
}

// Every line end of `text` (CR LF, a lone LF, a lone CR) as CR LF.
std::string normalised(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Checks the wire form and gives back the text a receiver reads from it (RFC 5321 4.5.2:
// the first dot of a line that begins with one is removed). `limit` 0: no line limit.
std::string check_and_unstuff(std::string_view wire, std::size_t limit) {
  std::string text;
  std::size_t start = 0;
  while (start < wire.size()) {
    std::size_t end = wire.find("\r\n", start);
    std::string_view line = wire.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find_first_of("\r\n") != std::string_view::npos) fault("a lone CR or LF on the wire");
    if (line == ".") fault("a line that is a single '.' inside the data");
    if (limit && line.size() > limit) fault("a line over the limit on the wire");
    text += line.substr(!line.empty() && line[0] == '.' ? 1 : 0);
    if (end == std::string_view::npos) break;
    text += "\r\n";
    start = end + 2;
  }
  return text;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2045 quoted-printable decoding of our own output: soft breaks go, =XX become bytes.
std::string qp_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) fault("a broken =XX");
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    }
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) fault("base64 text of a bad length");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned long group = 0;
    int bytes = 3;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v = 0;
      if (c == '=' && k >= 2 && i + 4 == text.size())
        --bytes;
      else if ((v = base64_value(c)) < 0)
        fault("a bad base64 digit");
      group = (group << 6) | static_cast<unsigned long>(v);
    }
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

// The Subject header value: plain, or encoded-words joined by CR LF and a blank.
void check_subject(std::string_view subject, std::string_view charset) {
  const std::string value = encode_subject(subject, charset);
  if (value == subject) {
    if (value.find_first_of("\r\n") != std::string::npos) fault("a subject with a line break");
    if (9 + value.size() > MAX_MESSAGE_LINE) fault("a plain subject line over 998 characters");
    return;
  }
  const std::string prefix = "=?" + std::string(charset) + "?B?";
  std::string decoded;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = value.find("\r\n ", start);
    std::string_view word =
        std::string_view(value).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (word.size() > MAX_ENCODED_WORD) fault("an encoded-word over 75 characters");
    if (first && 9 + word.size() > MAX_QP_LINE) fault("the first Subject line over 76 characters");
    if (word.substr(0, prefix.size()) != prefix || word.size() < prefix.size() + 2 ||
        word.substr(word.size() - 2) != "?=")
      fault("not an encoded-word");
    decoded += base64_decode(word.substr(prefix.size(), word.size() - prefix.size() - 2));
    if (end == std::string::npos) break;
    start = end + 3;
  }
  if (decoded != subject) fault("the encoded subject does not decode to the subject");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string expected = normalised(text);

  // The text as the transaction hands it over, and the same text as a whole message text,
  // which always ends with CR LF.
  if (check_and_unstuff(to_wire_text(text), 0) != expected) fault("un-stuffing does not give back the text");

  const MimeBody body = encode_body(text);
  const std::string wire = to_wire_text(body.text);
  const std::string read = check_and_unstuff(wire, MAX_MESSAGE_LINE);
  if (body.transfer_encoding == "7bit") {
    if (body.text != text) fault("a 7bit body was changed");
    if (read != expected) fault("a 7bit body does not come back");
  } else if (body.transfer_encoding == "quoted-printable") {
    for (char c : body.text) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u > 126 || (u < 32 && c != '\r' && c != '\n' && c != '\t')) fault("a raw byte in quoted-printable");
    }
    std::size_t start = 0;
    while (start <= body.text.size()) {
      std::size_t end = body.text.find("\r\n", start);
      if (end == std::string::npos) end = body.text.size();
      if (end - start > MAX_QP_LINE) fault("a quoted-printable line over 76 characters");
      start = end + 2;
    }
    if (qp_decode(read) != expected) fault("the quoted-printable body does not decode to the text");
  } else {
    fault("an unknown transfer encoding");
  }

  // Subjects are single lines by then; the form decides whether they are 7-bit or UTF-8.
  std::string subject(text.substr(0, 2000));
  for (char& c : subject)
    if (c == '\r' || c == '\n') c = ' ';
  const std::string charset = choose_charset("", subject, "");
  check_subject(subject, charset);
  check_subject(subject, "utf-8");
  check_subject(subject, "iso-8859-15");
  return 0;
}
