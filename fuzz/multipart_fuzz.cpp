// Fuzzes the multipart/form-data reader, whose every byte a visitor chooses. The input serves
// three readings, each checked beside the sanitizers:
//   - a model: its first byte gives the body's line end (its high bit: lone LF, else CR LF)
//     and a boundary's length, the bytes after it the boundary's characters (length 0: a
//     browser's boundary); the rest, cut at each 0xff, is a preamble, then per part its
//     name, a piece of flags and file name, and its value, then an epilogue. The body written
//     from that (its line end, quoted names, the boundary kept out of the values as a sender
//     must: after CR LF only in a CR LF body, so that a lone LF and the boundary stay in a
//     value as data) must read back to exactly those parts, or be refused for the limit it
//     exceeds with that reason; the content type written with the boundary must give it back;
//   - the first line as a CONTENT_TYPE value, the rest as the body under its boundary;
//   - the whole input as a body under a fixed boundary.
// For the last two: a refusal always says why, and every part found lies inside the body,
// after the one before it, never more than MAX_MULTIPART_PARTS of them, none a multipart.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/multipart.h"
#include "cgi/text.h"

namespace {

using postlark::MAX_BOUNDARY;
using postlark::MAX_MULTIPART_PARTS;
using postlark::MAX_PART_HEADER_LINE;
using postlark::MultipartPart;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "multipart_fuzz: %s\n", what);
  std::abort();
}

constexpr std::string_view BROWSER_BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr std::string_view BOUNDARY_CHARS =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=? ";
constexpr char SEPARATOR = '\xff';

// Flags of a part, the first byte of its second piece.
constexpr unsigned FILE_MODE = 0x03;     // 0 a field, 1 filename, 2 filename* ISO-8859-1, 3 both, filename* UTF-8
constexpr unsigned CONTENT_TYPE = 0x04;  // a Content-Type header
constexpr unsigned LOWER_CASE = 0x08;    // header names in small letters
constexpr unsigned PADDING = 0x10;       // transport padding on the delimiter line before the part
constexpr unsigned SWAP = 0x20;          // filename* before filename; parameter names in capitals
constexpr unsigned EXTRA_HEADER = 0x40;  // a header the reader leaves aside
constexpr unsigned TOKEN = 0x80;         // the name as a token when it can be one

struct WrittenField {
  std::string name;                     // as read back
  std::optional<std::string> filename;  // as read back
  std::string content_type;
  std::string value;             // as written
  std::string read_value;        // as read back
  std::string head;              // the delimiter's line end and the header lines, as written
  std::size_t longest_line = 0;  // of the header lines
};

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(SEPARATOR);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A quoted string as a sender writes it: '"' and '\' behind a '\', CR and LF as a browser
// writes them. `read` gets the text the reader must give back.
std::string quoted(std::string_view text, std::string& read) {
  std::string out = "\"";
  read.clear();
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      const char* escape = c == '\r' ? "%0D" : "%0A";
      out += escape;
      read += escape;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    read += c;
  }
  return out + "\"";
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string percent_all(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

bool can_be_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c == ';' || c == '"' || c == '\\' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  return true;
}

// `text` with an 'x' after every "--" boundary that stands at its start or after a line end:
// the sender's rule that a part never holds a delimiter. The line end is CR LF when
// `after_crlf` (a value in a CR LF body, which follows CR LF), else a '\n' (the preamble, in
// which the first delimiter may follow either; a value in a lone LF body). What stays is a
// boundary that more than a line end follows, or (after CR LF only) a lone LF and the
// boundary, which the reader must take as data.
std::string keep_out(std::string_view text, std::string_view dash_boundary, bool after_crlf) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool line_start =
        i == 0 || (text[i - 1] == '\n' && (!after_crlf || (i >= 2 && text[i - 2] == '\r')));
    if (line_start && text.compare(i, dash_boundary.size(), dash_boundary) == 0) {
      out += dash_boundary;
      out += 'x';
      i += dash_boundary.size() - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

WrittenField model_part(std::string_view name, std::string_view options, std::string_view value,
                        std::string_view dash_boundary, std::string_view eol) {
  const unsigned flags = options.empty() ? 0 : static_cast<unsigned char>(options[0]);
  const std::string_view file = options.empty() ? options : options.substr(1);
  WrittenField part;
  part.head = std::string(flags & PADDING ? " \t" : "") + std::string(eol);
  std::string line = flags & LOWER_CASE ? "content-disposition: form-data; " : "Content-Disposition: form-data; ";
  line += flags & SWAP ? "NAME=" : "name=";
  if (flags & TOKEN && can_be_token(name)) {
    line += name;
    part.name = std::string(name);
  } else {
    line += quoted(name, part.name);
  }
  std::string read;
  const std::string plain = "; filename=" + quoted(file, read);
  switch (flags & FILE_MODE) {
    case 1:
      line += plain;
      part.filename = read;
      break;
    case 2:
      line += "; filename*=ISO-8859-1'en'" + percent_all(file);
      part.filename = latin1_to_utf8(file);
      break;
    case 3: {
      const std::string ext = "; FileName*=UTF-8''" + percent_all(latin1_to_utf8(file));
      line += flags & SWAP ? ext + plain : plain + ext;
      part.filename = latin1_to_utf8(file);
      break;
    }
  }
  std::vector<std::string> lines = {line};
  if (flags & EXTRA_HEADER) lines.push_back(flags & LOWER_CASE ? "x-note: left aside" : "X-Note: left aside");
  if (flags & CONTENT_TYPE) {
    part.content_type = part.filename ? "application/octet-stream" : "text/plain; charset=utf-8";
    lines.push_back((flags & LOWER_CASE ? "content-type: " : "Content-Type: ") + part.content_type);
  }
  for (const std::string& header : lines) {
    part.head += header + std::string(eol);
    if (header.size() > part.longest_line) part.longest_line = header.size();
  }
  part.head += eol;
  const bool crlf = eol == "\r\n";
  part.value = keep_out(value, dash_boundary, crlf);
  // A lone LF line end before the next delimiter takes a CR before it along, as CR LF.
  part.read_value = part.value;
  if (!crlf && !part.read_value.empty() && part.read_value.back() == '\r') part.read_value.pop_back();
  return part;
}

// What holds for any body the reader accepts or refuses.
void check_any(std::string_view body, std::string_view boundary) {
  std::string why;
  const std::optional<std::vector<MultipartPart>> parts = postlark::parse_multipart(body, boundary, &why);
  if (!parts) {
    if (why.empty()) fault("a body was refused without a reason");
    return;
  }
  if (!why.empty()) fault("an accepted body has a reason");
  if (parts->size() > MAX_MULTIPART_PARTS) fault("more parts than the limit");
  const char* last_end = body.data();
  for (const MultipartPart& part : *parts) {
    const std::string_view value = part.value, type = part.content_type;
    if (value.data() < last_end || value.data() + value.size() > body.data() + body.size())
      fault("a value outside the body or before the part ahead of it");
    last_end = value.data() + value.size();
    if (!type.empty() && (type.data() < body.data() || type.data() + type.size() > value.data()))
      fault("a content type outside its part's headers");
    if (type.size() >= 10 && postlark::equals_nocase(type.substr(0, 10), "multipart/"))
      fault("a nested multipart accepted");
    if (part.name.size() > MAX_PART_HEADER_LINE) fault("a name longer than a header line");
  }
}

std::string boundary_of(std::string_view& input, bool& lone_lf) {
  lone_lf = false;
  if (input.empty()) return std::string(BROWSER_BOUNDARY);
  lone_lf = (static_cast<unsigned char>(input[0]) & 0x80) != 0;
  const std::size_t length = (static_cast<unsigned char>(input[0]) & 0x7f) % (MAX_BOUNDARY + 1);
  input.remove_prefix(1);
  if (length == 0 || input.empty()) return std::string(BROWSER_BOUNDARY);
  std::string boundary;
  for (std::size_t i = 0; i < length && i < input.size(); ++i)
    boundary += BOUNDARY_CHARS[static_cast<unsigned char>(input[i]) % BOUNDARY_CHARS.size()];
  input.remove_prefix(boundary.size());
  if (boundary.back() == ' ') boundary.back() = 'x';
  return boundary;
}

void check_model(std::string_view input) {
  bool lone_lf = false;
  const std::string boundary = boundary_of(input, lone_lf);
  const std::string dash_boundary = "--" + boundary;
  const std::string_view eol = lone_lf ? "\n" : "\r\n";

  // The content type as a browser or a hand-made client writes it.
  const bool quote = boundary.find(' ') != std::string::npos || boundary.size() % 2 == 0;
  const std::string content_type =
      boundary.size() % 3 == 0
          ? "Multipart/Form-Data; charset=utf-8; BOUNDARY=" + (quote ? "\"" + boundary + "\"" : boundary)
          : "multipart/form-data; boundary=" + (quote ? "\"" + boundary + "\"" : boundary);
  if (postlark::multipart_boundary(content_type) != boundary)
    fault("the boundary does not read back from its content type");

  const std::vector<std::string_view> pieces = split(input);
  const std::string preamble = keep_out(pieces[0], dash_boundary, false);
  std::vector<WrittenField> model;
  std::size_t next = 1;
  for (; next + 2 < pieces.size(); next += 3)
    model.push_back(model_part(pieces[next], pieces[next + 1], pieces[next + 2], dash_boundary, eol));
  std::string epilogue;
  for (; next < pieces.size(); ++next) epilogue.append(pieces[next]).append(1, SEPARATOR);

  std::string body = preamble.empty() ? "" : preamble + std::string(eol);
  for (const WrittenField& part : model) body += dash_boundary + part.head + part.value + std::string(eol);
  body += dash_boundary + "--" + std::string(eol) + epilogue;

  // The first limit the parts exceed, in the order the reader meets them.
  std::string expected_why;
  for (std::size_t i = 0; i < model.size() && expected_why.empty(); ++i) {
    if (i == MAX_MULTIPART_PARTS)
      expected_why = "the body has more than " + std::to_string(MAX_MULTIPART_PARTS) + " parts";
    else if (model[i].longest_line > MAX_PART_HEADER_LINE)
      expected_why = "part " + std::to_string(i + 1) + " has a header line over " +
                     std::to_string(MAX_PART_HEADER_LINE) + " bytes";
  }

  std::string why;
  const std::optional<std::vector<MultipartPart>> parts = postlark::parse_multipart(body, boundary, &why);
  if (!expected_why.empty()) {
    if (parts) fault("a body over a limit was accepted");
    if (why != expected_why) fault("a body over a limit was refused for another reason");
    return;
  }
  if (!parts) {
    std::fprintf(stderr, "multipart_fuzz: refused: %s\n", why.c_str());
    fault("a well-formed body was refused");
  }
  if (parts->size() != model.size()) fault("another number of parts than were written");
  for (std::size_t i = 0; i < model.size(); ++i) {
    const MultipartPart& found = (*parts)[i];
    if (found.name != model[i].name) fault("a name differs from the one written");
    if (found.filename != model[i].filename) fault("a file name differs from the one written");
    if (found.content_type != model[i].content_type) fault("a content type differs from the one written");
    if (found.value != model[i].read_value) fault("a value differs from the one written");
  }
  check_any(body, boundary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_model(input);

  const std::size_t line_end = input.find('\n');
  const std::string_view first_line = input.substr(0, line_end);
  if (const std::optional<std::string> boundary = postlark::multipart_boundary(first_line)) {
    if (boundary->empty() || boundary->size() > MAX_BOUNDARY || boundary->back() == ' ')
      fault("a boundary that RFC 2046 does not allow");
    for (char c : *boundary)
      if (BOUNDARY_CHARS.find(c) == std::string_view::npos) fault("a boundary with a character outside its set");
    check_any(line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1), *boundary);
  }
  check_any(input, "b0und");
  return 0;
}
