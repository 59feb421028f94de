#include "smtp/attachments.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cgi/text.h"

namespace postlark {

namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// The type tells the recipient's mail program which viewer to offer. It comes from the name
// alone: a browser's Content-Type is the visitor's word and could dress a program as a PDF.
// Types a mail program might act on by itself (message/rfc822 for .eml, for one) are left out.
constexpr ExtensionType EXTENSION_TYPES[] = {
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"rtf", "application/rtf"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"epub", "application/epub+zip"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
};

constexpr std::string_view OCTET_STREAM = "application/octet-stream";
constexpr std::string_view BOUNDARY_PREFIX = "=_postlark_";
// Keeps "=_postlark_", the token and the letters added against a hostile text within
// RFC 2046's 70: each added letter cuts the occurrences at least 62-fold, so a text of
// any size that fits in memory needs fewer than 12 of them.
constexpr std::size_t MAX_BOUNDARY_TOKEN = 40;
constexpr std::string_view BOUNDARY_LETTERS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// RFC 5322 asks for lines of at most 78 characters; header lines here keep to 76, as the
// encoded lines of RFC 2045 and 2047 do.
constexpr std::size_t HEADER_LINE = 76;
constexpr std::string_view DISPOSITION_NAME = "Content-Disposition: ";
// A fallback name and its quotes after " filename=" still fit in 76 characters.
constexpr std::size_t MAX_FALLBACK_NAME = 60;
// The extension a cut fallback name keeps, so that a reader without RFC 2231 still knows the type.
constexpr std::size_t MAX_KEPT_EXTENSION = 10;
constexpr std::size_t BASE64_LINE_BYTES = BASE64_LINE / 4 * 3;
constexpr char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Printable ASCII but the two characters that end or escape a quoted-string (RFC 5322).
bool is_quotable(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

bool is_quotable_name(std::string_view name) {
  for (char c : name)
    if (!is_quotable(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The name as a reader without RFC 2231 shows it: one '_' for each byte that cannot stand in
// quotes, or for each whole character when the name is UTF-8.
std::string fallback_name(std::string_view name, bool utf8) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (is_quotable(b)) out += c;
    else if (!(utf8 && b >= 0x80 && b <= 0xBF)) out += '_';
  }
  if (out.size() <= MAX_FALLBACK_NAME) return out;
  std::string_view extension;
  const std::size_t dot = out.rfind('.');
  if (dot != std::string::npos && out.size() - dot <= MAX_KEPT_EXTENSION) extension = std::string_view(out).substr(dot);
  return out.substr(0, MAX_FALLBACK_NAME - extension.size()) + std::string(extension);
}

std::size_t encoded_width(unsigned char c) {
  const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
  return unreserved ? 1 : 3;
}

// RFC 2231 filename* parameters, each on a line of its own of at most 76 characters with the
// ';' that ends it.
void append_extended_name(std::string& out, std::string_view name, std::string_view charset) {
  const bool utf8 = charset == "UTF-8";
  const std::string single = std::string(charset) + "''" + percent_encode(name);
  // Every line of it ends with the ';' before the fallback name.
  if (std::string_view(" filename*=").size() + single.size() + 1 <= HEADER_LINE) {
    out += " filename*=";
    out += single;
    out += ";\r\n";
    return;
  }
  std::size_t pos = 0;
  for (std::size_t index = 0; pos < name.size(); ++index) {
    const std::string head =
        " filename*" + std::to_string(index) + "*=" + (index == 0 ? single.substr(0, charset.size() + 2) : "");
    const std::size_t room = HEADER_LINE - head.size() - 1;
    std::size_t end = pos, width = 0;
    while (end < name.size()) {
      const auto b = static_cast<unsigned char>(name[end]);
      if (width + encoded_width(b) > room) break;
      width += encoded_width(b);
      ++end;
    }
    // RFC 2231 decodes each piece on its own in some readers: a UTF-8 character is kept
    // whole by ending the piece before the character that would not fit.
    if (utf8 && end < name.size()) {
      std::size_t whole = end;
      while (whole > pos && (static_cast<unsigned char>(name[whole]) & 0xC0) == 0x80) --whole;
      if (whole > pos) end = whole;
    }
    out += head;
    out += percent_encode(name.substr(pos, end - pos));
    out += ";\r\n";
    pos = end;
  }
}

// How often each of BOUNDARY_LETTERS follows `candidate` in `texts`; false when it occurs nowhere.
bool count_followers(std::string_view candidate, const std::vector<std::string_view>& texts,
                     std::size_t (&counts)[BOUNDARY_LETTERS.size()]) {
  bool found = false;
  for (std::string_view text : texts) {
    for (std::size_t pos = text.find(candidate); pos != std::string_view::npos; pos = text.find(candidate, pos + 1)) {
      found = true;
      const std::size_t next = pos + candidate.size();
      if (next >= text.size()) continue;
      const std::size_t letter = BOUNDARY_LETTERS.find(text[next]);
      if (letter != std::string_view::npos) ++counts[letter];
    }
  }
  return found;
}

// Two base64 digits for each value of 12 bits: three bytes take two look-ups, where a digit
// at a time takes four look-ups and as many shifts. The table is 8 KiB, built by the compiler.
struct DigitPairs {
  char pair[4096][2];
};

constexpr DigitPairs make_digit_pairs() {
  DigitPairs t{};
  for (unsigned v = 0; v < 4096; ++v) {
    t.pair[v][0] = BASE64_DIGITS[v >> 6];
    t.pair[v][1] = BASE64_DIGITS[v & 0x3F];
  }
  return t;
}

constexpr DigitPairs DIGIT_PAIRS = make_digit_pairs();

inline void put_pair(char* out, std::uint64_t twelve_bits) { std::memcpy(out, DIGIT_PAIRS.pair[twelve_bits], 2); }

// Eight bytes as one number, the first the highest: compilers make this one load (and a byte
// swap where the machine is little-endian).
inline std::uint64_t load_big_endian(const unsigned char* p) {
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
         std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
         std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

inline char* put_group(char* out, const unsigned char* in) {
  const std::uint64_t group = std::uint64_t{in[0]} << 16 | std::uint64_t{in[1]} << 8 | in[2];
  put_pair(out, group >> 12);
  put_pair(out + 2, group & 0xFFF);
  return out + 4;
}

// One full line: 57 bytes, 76 digits. Six bytes at a time from a load of eight, which stays
// inside the line (the last such load, at 48, ends at byte 55), then the last three bytes.
inline char* put_line(char* out, const unsigned char* in) {
  for (std::size_t i = 0; i + 8 <= BASE64_LINE_BYTES; i += 6, out += 8) {
    const std::uint64_t v = load_big_endian(in + i);
    put_pair(out, (v >> 52) & 0xFFF);
    put_pair(out + 2, (v >> 40) & 0xFFF);
    put_pair(out + 4, (v >> 28) & 0xFFF);
    put_pair(out + 6, (v >> 16) & 0xFFF);
  }
  return put_group(out, in + BASE64_LINE_BYTES - 3);
}

std::string part_headers(const Attachment& a) {
  return "Content-Type: " + std::string(content_type_for(a.filename)) + "\r\n" + std::string(DISPOSITION_NAME) +
         content_disposition(a.filename) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
}

std::size_t text_part_size(std::string_view boundary, std::string_view headers, std::string_view body) {
  return 2 + boundary.size() + 2 + headers.size() + 2 + 2 + body.size() + 2;
}

}  // namespace

std::size_t base64_lines_size(std::size_t size) {
  const std::size_t digits = (size + 2) / 3 * 4;
  const std::size_t lines = (digits + BASE64_LINE - 1) / BASE64_LINE;
  return digits + (lines > 1 ? 2 * (lines - 1) : 0);
}

char* write_base64_lines(char* out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (bool first = true; left > 0; first = false) {
    if (!first) {
      *out++ = '\r';
      *out++ = '\n';
    }
    if (left >= BASE64_LINE_BYTES) {
      out = put_line(out, in);
      in += BASE64_LINE_BYTES;
      left -= BASE64_LINE_BYTES;
      continue;
    }
    // The last line, shorter than the others: whole groups, then one or two bytes padded.
    for (; left >= 3; left -= 3, in += 3) out = put_group(out, in);
    if (left > 0) {
      const unsigned group = unsigned{in[0]} << 16 | (left > 1 ? unsigned{in[1]} << 8 : 0u);
      put_pair(out, group >> 12);
      out[2] = left > 1 ? BASE64_DIGITS[(group >> 6) & 0x3F] : '=';
      out[3] = '=';
      out += 4;
      left = 0;
    }
  }
  return out;
}

std::string_view content_type_for(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return OCTET_STREAM;
  const std::string_view extension = filename.substr(dot + 1);
  for (const ExtensionType& e : EXTENSION_TYPES)
    if (equals_nocase(e.extension, extension)) return e.type;
  return OCTET_STREAM;
}

std::string content_disposition(std::string_view filename) {
  if (filename.empty()) return "attachment";
  if (is_quotable_name(filename)) {
    const std::string one_line = "attachment; filename=\"" + std::string(filename) + "\"";
    if (DISPOSITION_NAME.size() + one_line.size() <= HEADER_LINE) return one_line;
    const std::string folded = " filename=\"" + std::string(filename) + "\"";
    if (folded.size() <= MAX_MESSAGE_LINE) return "attachment;\r\n" + folded;
  }
  // A name that is not UTF-8 is taken for the code page that choose_charset falls back to.
  const bool utf8 = choose_charset(filename, "", "") != "windows-1252";
  // The extended name first: readers that take the first of two filename parameters (Python's
  // email package with its default policy, for one) then show the whole name; readers without
  // RFC 2231 skip it for the fallback.
  std::string out = "attachment;\r\n";
  append_extended_name(out, filename, utf8 ? "UTF-8" : "windows-1252");
  out += " filename=\"" + fallback_name(filename, utf8) + "\"";
  return out;
}

std::string mixed_boundary(std::string_view token, const std::vector<std::string_view>& texts) {
  std::string boundary(BOUNDARY_PREFIX);
  for (char c : token)
    if (is_token_char(c) && boundary.size() < BOUNDARY_PREFIX.size() + MAX_BOUNDARY_TOKEN) boundary += c;
  for (;;) {
    std::size_t counts[BOUNDARY_LETTERS.size()] = {};
    if (!count_followers(boundary, texts, counts)) return boundary;
    // A text made to hold the boundary with every letter after it still leaves one letter
    // that follows it least often; the next round has at most that many occurrences left.
    std::size_t least = 0;
    for (std::size_t i = 1; i < BOUNDARY_LETTERS.size(); ++i)
      if (counts[i] < counts[least]) least = i;
    boundary += BOUNDARY_LETTERS[least];
  }
}

std::string mixed_headers(std::string_view boundary) {
  return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"" + std::string(boundary) + "\"\r\n";
}

std::string text_part_headers(std::string_view charset, const MimeBody& body) {
  const std::string all = mime_headers(charset, body);
  return all.substr(all.find("\r\n") + 2);
}

void append_text_part(std::string& out, std::string_view boundary, std::string_view headers, std::string_view body) {
  out += "--";
  out += boundary;
  out += "\r\n";
  out += headers;
  if (!headers.empty() && headers.back() != '\n') out += "\r\n";
  out += "\r\n";
  out += body;
  out += "\r\n";
}

std::size_t attachment_parts_size(std::string_view boundary, const std::vector<Attachment>& attachments) {
  std::size_t size = 2 + 2 + boundary.size() + 2 + 2;  // the close delimiter
  for (const Attachment& a : attachments)
    size += 2 + 2 + boundary.size() + 2 + part_headers(a).size() + base64_lines_size(a.bytes.size());
  return size;
}

void append_attachment_parts(std::string& out, std::string_view boundary, const std::vector<Attachment>& attachments) {
  // C++17's reserve may shrink: only ever ask for more than the caller already reserved.
  const std::size_t needed = out.size() + attachment_parts_size(boundary, attachments);
  if (out.capacity() < needed) out.reserve(needed);
  AttachmentStream stream("", boundary, attachments, "");
  for (std::string_view piece = stream.next(); !piece.empty(); piece = stream.next()) out += piece;
}

AttachmentStream::AttachmentStream(std::string head, std::string_view boundary,
                                   const std::vector<Attachment>& attachments, std::string_view tail,
                                   std::size_t piece_lines)
    : buffer_(std::move(head)),
      used_(buffer_.size()),
      boundary_(boundary),
      attachments_(attachments),
      tail_(tail),
      piece_bytes_(std::max<std::size_t>(piece_lines, 1) * BASE64_LINE_BYTES),
      piece_size_(std::max<std::size_t>(piece_lines, 1) * (BASE64_LINE + 2)) {
  for (const Attachment& a : attachments_) bytes_left_ += a.bytes.size();
}

// The buffer grows to the largest piece once; later pieces are written over it, so no byte of
// it is cleared only to be overwritten.
char* AttachmentStream::room(std::size_t size) {
  if (buffer_.size() < used_ + size) buffer_.resize(used_ + size);
  return buffer_.data() + used_;
}

void AttachmentStream::put(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  used_ += text.size();
}

std::string_view AttachmentStream::next() {
  if (finished_) return {};
  while (file_ < attachments_.size()) {
    const Attachment& a = attachments_[file_];
    if (!opened_) {
      put("\r\n--");
      put(boundary_);
      put("\r\n");
      put(part_headers(a));
      opened_ = true;
    }
    const std::size_t n = std::min(a.bytes.size() - offset_, piece_bytes_);
    const bool file_ends = offset_ + n == a.bytes.size();
    // A piece of a file that goes on ends with a whole line, whose line end comes with it.
    char* end = write_base64_lines(room(base64_lines_size(n) + 2), a.bytes.substr(offset_, n));
    if (!file_ends) {
      *end++ = '\r';
      *end++ = '\n';
    }
    used_ = static_cast<std::size_t>(end - buffer_.data());
    offset_ += n;
    bytes_left_ -= n;
    if (file_ends) {
      ++file_;
      offset_ = 0;
      opened_ = false;
    }
    // The last piece keeps a whole piece's worth of the files with the close delimiter and the
    // tail: a few bytes sent alone behind a full piece could wait for a delayed acknowledgement.
    if (used_ >= piece_size_ && bytes_left_ >= piece_bytes_) {
      const std::string_view piece(buffer_.data(), used_);
      used_ = 0;  // the next piece is written over this one once the caller is done with it
      return piece;
    }
  }
  put("\r\n--");
  put(boundary_);
  put("--\r\n");
  put(tail_);
  finished_ = true;
  return std::string_view(buffer_.data(), used_);
}

std::string mixed_body(std::string_view boundary, std::string_view text_part_headers, std::string_view text_part_body,
                       const std::vector<Attachment>& attachments) {
  std::string out;
  out.reserve(text_part_size(boundary, text_part_headers, text_part_body) +
              attachment_parts_size(boundary, attachments));
  append_text_part(out, boundary, text_part_headers, text_part_body);
  append_attachment_parts(out, boundary, attachments);
  return out;
}

}  // namespace postlark
