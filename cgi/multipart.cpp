#include "cgi/multipart.h"

#include <cstring>
#include <utility>

#include "cgi/text.h"

namespace postlark {

namespace {

struct Parameter {
  std::string_view name;
  std::string value;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// RFC 2046's bchars: digits, letters, "'()+_,-./:=?" and the blank.
bool is_boundary_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' ||
         std::strchr("'()+_,-./:=?", c) != nullptr;
}

bool is_valid_boundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > MAX_BOUNDARY || boundary.back() == ' ') return false;
  for (char c : boundary)
    if (c == '\0' || !is_boundary_char(c)) return false;
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// The parameters of a header value from its first ';' on: `; name=value` any number of
// times, each value a token (up to the next ';', blanks around it dropped) or a quoted
// string. Inside quotes only '\' before '"' or '\' escapes: old browsers send a Windows
// path with its backslashes as they stand, curl escapes the quote and the backslash, and
// today's browsers write '"' as %22. False for anything else.
bool parse_parameters(std::string_view text, std::vector<Parameter>& out) {
  std::size_t pos = 0;
  for (;;) {
    pos = skip_blanks(text, pos);
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    pos = skip_blanks(text, pos + 1);
    if (pos == text.size()) return true;
    if (text[pos] == ';') continue;
    const std::size_t name_start = pos;
    while (pos < text.size() && text[pos] != '=' && text[pos] != ';' && text[pos] != '"' && !is_blank(text[pos])) ++pos;
    Parameter parameter;
    parameter.name = text.substr(name_start, pos - name_start);
    pos = skip_blanks(text, pos);
    if (parameter.name.empty() || pos == text.size() || text[pos] != '=') return false;
    pos = skip_blanks(text, pos + 1);
    if (pos < text.size() && text[pos] == '"') {
      bool closed = false;
      for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
          parameter.value += text[++pos];
        } else if (c == '"') {
          closed = true;
          ++pos;
          break;
        } else {
          parameter.value += c;
        }
      }
      if (!closed) return false;
    } else {
      const std::size_t value_start = pos;
      while (pos < text.size() && text[pos] != ';') ++pos;
      parameter.value = std::string(trim_blanks(text.substr(value_start, pos - value_start)));
    }
    out.push_back(std::move(parameter));
  }
}

// The parameter named `name` (any case). `twice` is set when two are: two readers of the same
// header must not see different names, so the caller refuses it. A parameter that nothing
// reads may stand twice, and no header costs more than one pass per name looked up.
const Parameter* find_parameter(const std::vector<Parameter>& parameters, std::string_view name, bool& twice) {
  const Parameter* found = nullptr;
  for (const Parameter& parameter : parameters) {
    if (!equals_nocase(parameter.name, name)) continue;
    if (found) twice = true;
    found = &parameter;
  }
  return found;
}


// An RFC 5987 ext-value, charset'language'percent-encoded bytes, as UTF-8. Nothing for
// another charset, a bad escape or bytes that are not the UTF-8 they claim to be: RFC 6266
// has such a filename* left aside for the plain filename.
std::optional<std::string> decode_ext_value(std::string_view text) {
  const std::size_t charset_end = text.find('\'');
  if (charset_end == std::string_view::npos) return std::nullopt;
  const std::size_t language_end = text.find('\'', charset_end + 1);
  if (language_end == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(0, charset_end);
  const bool utf8 = equals_nocase(charset, "UTF-8");
  if (!utf8 && !equals_nocase(charset, "ISO-8859-1")) return std::nullopt;
  std::string bytes;
  for (std::size_t i = language_end + 1; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 || hex_digit_value(text[i + 2]) < 0) return std::nullopt;
    bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
    i += 2;
  }
  if (utf8) return is_valid_utf8(bytes) ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
  std::string out;
  for (char c : bytes) {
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

struct Delimiter {
  std::size_t start = 0;  // where "--" boundary begins
  std::size_t after = 0;  // where the line after it begins (a delimiter, not the close one)
  bool close = false;
  bool crlf = false;  // its line ends in CR LF (a delimiter, not the close one)
};

// The delimiter that begins at `at`, the start of a line: "--" boundary, then "--" for the
// close one, else transport padding and the line end. Anything else there is data: a
// boundary may begin a line of a part's bytes when more than the line end follows it.
std::optional<Delimiter> delimiter_at(std::string_view body, std::size_t at, std::string_view dash_boundary) {
  if (body.size() - at < dash_boundary.size() || body.compare(at, dash_boundary.size(), dash_boundary) != 0)
    return std::nullopt;
  std::size_t pos = at + dash_boundary.size();
  if (body.compare(pos, 2, "--") == 0) return Delimiter{at, body.size(), true};
  pos = skip_blanks(body, pos);
  if (pos < body.size() && body[pos] == '\n') return Delimiter{at, pos + 1, false, false};
  if (body.compare(pos, 2, "\r\n") == 0) return Delimiter{at, pos + 2, false, true};
  return std::nullopt;
}

// The first delimiter at or after `from`: at `from` itself when it may stand there (the
// start of the body), else after a '\n' (after CR LF only, when `crlf`: a lone LF before
// the boundary is then data). One forward scan: the boundary holds no '\n', so the bytes
// compared at a line start never reach past the next one, and the scan as a whole stays
// linear in the body however many near misses it holds.
std::optional<Delimiter> next_delimiter(std::string_view body, std::size_t from, std::string_view dash_boundary,
                                        bool at_from, bool crlf) {
  std::size_t pos = from;
  if (at_from) {
    if (std::optional<Delimiter> found = delimiter_at(body, pos, dash_boundary)) return found;
  }
  while (pos < body.size()) {
    const void* line_end = std::memchr(body.data() + pos, '\n', body.size() - pos);
    if (!line_end) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(line_end) - body.data());
    pos = lf + 1;
    if (crlf && (lf == from || body[lf - 1] != '\r')) continue;
    if (std::optional<Delimiter> found = delimiter_at(body, pos, dash_boundary)) return found;
  }
  return std::nullopt;
}

bool fail(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return false;
}

// One part from the bytes between two delimiters: its header lines up to an empty one, the
// rest its value. Headers that run to the end of the part leave it an empty value (RFC 2046
// makes the body of a part optional).
bool parse_part(std::string_view body, std::size_t start, std::size_t end, std::size_t number, MultipartPart& part,
                std::string* why) {
  const std::string label = "part " + std::to_string(number);
  bool have_disposition = false, have_type = false;
  std::optional<std::string> name, filename, ext_filename;
  std::size_t pos = start, value_start = end;
  while (pos < end) {
    const void* found = std::memchr(body.data() + pos, '\n', end - pos);
    std::size_t line_end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - body.data()) : end;
    const std::size_t next = found ? line_end + 1 : end;
    if (found && line_end > pos && body[line_end - 1] == '\r') --line_end;
    const std::string_view line = body.substr(pos, line_end - pos);
    // Limit the header text that we are willing to look at: the value is not read here.
    if (line.size() > MAX_PART_HEADER_LINE)
      return fail(why, label + " has a header line over " + std::to_string(MAX_PART_HEADER_LINE) + " bytes");
    if (line.empty()) {
      value_start = next;
      break;
    }
    pos = next;
    // A CR that ends no line would end it for another reader, which then sees other headers.
    if (line.find('\r') != std::string_view::npos) return fail(why, label + " has a CR inside a header line");
    // No browser folds a part header; refused rather than joined, so no header hides in another.
    if (is_blank(line[0])) return fail(why, label + " has a folded header line");
    const std::size_t colon = line.find(':');
    const std::string_view header =
        colon == std::string_view::npos ? std::string_view() : trim_blanks(line.substr(0, colon));
    if (header.empty()) return fail(why, label + " has a header line that is not \"Name: value\"");
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (equals_nocase(header, "Content-Type")) {
      if (have_type) return fail(why, label + " has two Content-Type headers");
      have_type = true;
      part.content_type = value;
    } else if (equals_nocase(header, "Content-Disposition")) {
      if (have_disposition) return fail(why, label + " has two Content-Disposition headers");
      have_disposition = true;
      const std::size_t semicolon = value.find(';');
      if (!equals_nocase(trim_blanks(value.substr(0, semicolon)), "form-data")) continue;
      std::vector<Parameter> parameters;
      bool twice = false;
      if (semicolon != std::string_view::npos && !parse_parameters(value.substr(semicolon), parameters))
        return fail(why, label + " has a Content-Disposition header that does not parse");
      if (const Parameter* p = find_parameter(parameters, "name", twice)) name = p->value;
      if (const Parameter* p = find_parameter(parameters, "filename", twice)) filename = p->value;
      if (const Parameter* p = find_parameter(parameters, "filename*", twice))
        ext_filename = decode_ext_value(p->value);
      if (twice) return fail(why, label + " has a Content-Disposition header that does not parse");
    }
  }
  if (!name) return fail(why, label + " has no Content-Disposition: form-data header with a name");
  // RFC 7578 4.3: a form sends several files of one field as parts of their own; a nested
  // multipart/mixed is the old way, and its inner parts would escape every limit here.
  if (part.content_type.size() >= 10 && equals_nocase(part.content_type.substr(0, 10), "multipart/"))
    return fail(why, label + " is a nested multipart");
  part.name = std::move(*name);
  part.filename = ext_filename ? std::move(ext_filename) : std::move(filename);
  part.value = body.substr(value_start, end - value_start);
  return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  if (!equals_nocase(trim_blanks(content_type.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
  std::vector<Parameter> parameters;
  if (!parse_parameters(content_type.substr(semicolon), parameters)) return std::nullopt;
  bool twice = false;
  const Parameter* boundary = find_parameter(parameters, "boundary", twice);
  if (!boundary || twice || !is_valid_boundary(boundary->value)) return std::nullopt;
  return boundary->value;
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                          std::string* why) {
  if (!is_valid_boundary(boundary)) {
    fail(why, "the boundary is not one that RFC 2046 allows");
    return std::nullopt;
  }
  const std::string dash_boundary = "--" + std::string(boundary);
  std::optional<Delimiter> delimiter = next_delimiter(body, 0, dash_boundary, true, false);
  if (!delimiter) {
    fail(why, "the body has no delimiter line of the boundary");
    return std::nullopt;
  }
  // The first delimiter line's end is the body's line end. After CR LF, only CR LF "--"
  // boundary delimits, so that a file may hold a lone LF before the boundary (its sender
  // kept out CR LF "--" boundary alone); after a lone LF, a lone LF or CR LF does.
  const bool crlf = delimiter->crlf;
  std::vector<MultipartPart> parts;
  while (!delimiter->close) {
    const std::size_t start = delimiter->after;
    delimiter = next_delimiter(body, start, dash_boundary, false, crlf);
    if (!delimiter) {
      fail(why, "the body ends before the closing boundary");
      return std::nullopt;
    }
    if (parts.size() == MAX_MULTIPART_PARTS) {
      fail(why, "the body has more than " + std::to_string(MAX_MULTIPART_PARTS) + " parts");
      return std::nullopt;
    }
    // The line end before the delimiter belongs to it, not to the value: CR LF, or (in a
    // body of lone LF delimiter lines) a lone LF.
    std::size_t end = delimiter->start - 1;
    if (end > start && body[end - 1] == '\r') --end;
    MultipartPart part;
    if (!parse_part(body, start, end, parts.size() + 1, part, why)) return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace postlark
