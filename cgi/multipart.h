// The reader of a multipart/form-data body (RFC 7578 on RFC 2046): the boundary from the
// content type, the parts with their names, file names, content types and bytes. It does
// no I/O and copies no part's bytes; reading the body and deciding what a part may hold
// (its size, a zero byte, a file name's path) are left to the caller. All of it is outside
// input: the content type and every byte of the body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postlark {

/// RFC 2046: a boundary is 1 to 70 characters.
constexpr std::size_t MAX_BOUNDARY = 70;
/// The most parts a body may hold: a form has a few dozen fields, and every part costs a
/// record however small its bytes.
constexpr std::size_t MAX_MULTIPART_PARTS = 1000;
/// The longest part header line, without its line end: RFC 5322's limit of 998 and some room.
/// A longer one is refused, so a header is never read without bound.
constexpr std::size_t MAX_PART_HEADER_LINE = 1000;

/// The boundary of a CONTENT_TYPE value "multipart/form-data; boundary=..." (type and
/// parameter names in any case; the boundary quoted or not; RFC 2046: 1 to 70 characters
/// of its set, not ending in a blank). Nothing for any other content type or a bad boundary,
/// for parameters that do not parse, and for a boundary parameter given twice.
std::optional<std::string> multipart_boundary(std::string_view content_type);

/// One part of the body. Views point into the body given to parse_multipart: nothing is copied.
struct MultipartPart {
  std::string name;                     ///< the name parameter of Content-Disposition: form-data
  std::optional<std::string> filename;  ///< a file part: filename* (RFC 5987, UTF-8 or ISO-8859-1 decoded to UTF-8)
                                        ///< when present, else filename
  std::string_view content_type;  ///< the part's Content-Type value as sent, blanks around it dropped (empty when none)
  std::string_view value;         ///< the part's bytes, exactly as sent
};

/// The parts of a multipart body with that boundary, in order; preamble and epilogue ignored.
/// A delimiter is "--" `boundary` at the start of a line, then blanks or tabs, then CR LF or
/// LF; the close delimiter is "--" `boundary` "--", and whatever follows it is the epilogue.
/// The first delimiter stands at the start of the body or after CR LF or a lone LF, and the
/// end of its line is the body's: when it is CR LF, every later delimiter follows CR LF, and
/// a lone LF before "--" `boundary` is a part's data (a file may hold it); when it is a lone
/// LF, a later delimiter follows a lone LF or CR LF. A part's value ends before the line end
/// that the next delimiter follows. Its header lines end in CR LF or LF, names in any case;
/// Content-Disposition's parameters are tokens or quoted strings, in which only '\' before
/// '"' or '\' escapes (a Windows path keeps its backslashes); the bytes between the quotes
/// are taken as they stand, so a browser's %22 and %0D%0A stay as sent. filename="" is a
/// file part too (an empty file input); a filename* that does not decode is left aside.
/// Nothing, with the reason in `why`, when it does not parse: no delimiter, no closing
/// boundary, a part without a Content-Disposition form-data header with a name, a header
/// line over MAX_PART_HEADER_LINE bytes, more than MAX_MULTIPART_PARTS parts, a nested
/// multipart (a part whose Content-Type is multipart/*), a header line that starts with a
/// blank (folding is not supported), one without ':' or with a CR inside, Content-Disposition
/// or Content-Type twice in a part, a Content-Disposition whose parameters do not parse or
/// give name, filename or filename* twice, and a boundary that RFC 2046 does not allow. Time linear in the body:
/// one forward scan, never a byte read past body.size().
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                          std::string* why = nullptr);

}  // namespace postlark
