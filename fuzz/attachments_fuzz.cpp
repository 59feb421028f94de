// Fuzzes the attachments' base64 and the message text handed out in pieces. The input is a
// visitor's file: any bytes, of any size. The first bytes choose the piece's length in lines
// and how the rest is cut into files. Checked against a plain encoder written here, a digit
// at a time: the lines of write_base64_lines and their size, and the pieces of
// AttachmentStream, which joined must be the head, the parts and the tail exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/attachments.h"
#include "smtp/message_body.h"

namespace {

using namespace postlark;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "attachments_fuzz: %s\n", what);
  std::abort();
}

// RFC 2045's base64, six bits at a time, with a line end after every 76 digits but the last.
std::string reference_lines(std::string_view bytes) {
  static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string digits;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned long group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) digits += k <= n ? DIGITS[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  std::string out;
  for (std::size_t at = 0; at < digits.size(); at += BASE64_LINE) {
    if (at > 0) out += "\r\n";
    out += digits.substr(at, BASE64_LINE);
  }
  return out;
}

std::string reference_parts(std::string_view boundary, const std::vector<Attachment>& files) {
  std::string out;
  for (const Attachment& a : files)
    out += "\r\n--" + std::string(boundary) + "\r\nContent-Type: " + std::string(content_type_for(a.filename)) +
           "\r\nContent-Disposition: " + content_disposition(a.filename) +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + reference_lines(a.bytes);
  return out + "\r\n--" + std::string(boundary) + "--\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece_lines = 1 + data[0] % 4;
  const std::size_t count = data[1] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The encoder alone, over the whole rest, written into room of exactly its size.
  const std::string expected = reference_lines(rest);
  if (base64_lines_size(rest.size()) != expected.size()) fault("base64_lines_size is not the size of the lines");
  std::string written(expected.size() + 1, '#');
  char* end = write_base64_lines(written.data(), rest);
  if (end != written.data() + expected.size()) fault("write_base64_lines ended elsewhere than its size says");
  if (written.back() != '#') fault("write_base64_lines wrote past its size");
  written.pop_back();
  if (written != expected) fault("write_base64_lines differs from the reference");

  // The rest cut into `count` files at points the next bytes choose.
  std::vector<Attachment> files;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = rest.size();
    if (i + 1 < count && !rest.empty()) {
      length = rest.size() * static_cast<unsigned char>(rest[0]) / 255;
      rest.remove_prefix(1);
      if (length > rest.size()) length = rest.size();
    }
    files.push_back({"file" + std::to_string(i) + (i % 2 ? ".pdf" : ""), rest.substr(0, length)});
    rest.remove_prefix(length);
  }

  const std::string boundary = "=_postlark_F";
  const std::string head = "From: a@b\r\n\r\n--" + boundary + "\r\n\r\ntext\r\n";
  const std::string tail = "\r\n.\r\n";
  const std::string parts = reference_parts(boundary, files);
  AttachmentStream stream(head, boundary, files, tail, piece_lines);
  std::vector<std::string> pieces;
  for (std::string_view piece = stream.next(); !piece.empty(); piece = stream.next()) pieces.emplace_back(piece);
  if (!stream.next().empty()) fault("a piece after the end");
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  if (joined != head + parts + tail) fault("the pieces joined differ from the reference text");
  // Every piece but the last holds at least a run of lines; the last holds the tail.
  const std::size_t run = piece_lines * (BASE64_LINE + 2);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (pieces[i].size() < run) fault("a piece shorter than a run of lines before the last");
  if (pieces.size() > 1 && pieces.back().size() < run + tail.size()) fault("a last piece without a run of lines");

  std::string appended = "x";
  append_attachment_parts(appended, boundary, files);
  if (appended != "x" + parts) fault("append_attachment_parts differs from the reference");
  if (to_wire_text(parts) != parts) fault("the parts are not in wire form");
  return 0;
}
