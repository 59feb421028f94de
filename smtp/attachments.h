// Uploaded files as attachments of the main message: the multipart/mixed body (RFC 2045,
// 2046) with the text part first and one base64 part per file, each file's Content-Type from
// a fixed table of extensions and its Content-Disposition (RFC 2183, RFC 2231 for names that
// cannot stand in quotes). File names and bytes come from the visitor: no byte of a name
// reaches a header raw unless it is printable ASCII, and nothing the browser claims is used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/mime.h"

namespace postlark {

/// RFC 2045: a base64 line holds at most 76 characters; 57 bytes make exactly one such line.
constexpr std::size_t BASE64_LINE = 76;
/// RFC 2046: a boundary is at most 70 characters.
constexpr std::size_t MAX_MIXED_BOUNDARY = 70;

/// One file to attach: its name as the visitor's browser gave it (already cut to its base
/// name) and its bytes, which must outlive the call that writes them.
struct Attachment {
  std::string filename;
  std::string_view bytes;
};

/// The Content-Type for a file name, from the text after its last '.' (any case) looked up in
/// a fixed table of common document, image, audio, video and archive types ("x.tar.gz" is
/// application/gzip; ".pdf" is application/pdf; "name." and "README" have none); any other
/// name is application/octet-stream. The browser's claim is never used.
std::string_view content_type_for(std::string_view filename);

/// The value of the Content-Disposition line for `filename`. A name of printable ASCII without
/// '"' or '\' is `attachment; filename="NAME"` (folded after "attachment;" when the line would
/// pass 76 characters; a name too long for one 998-character line goes as the other names do).
/// Any other name is `attachment;` CR LF ` filename*=CS''ENCODED;` CR LF ` filename="FALLBACK"`:
/// ENCODED is every byte but letters, digits and "-._~" as %XX (RFC 2231); CS is windows-1252
/// when the name is not well-formed UTF-8, else UTF-8; a line that would pass 76 characters is
/// split in RFC 2231 continuations (filename*0*=, filename*1*=, ...), never inside a UTF-8
/// character. FALLBACK, for readers without RFC 2231, is the name with each other byte (each
/// character, for UTF-8) written as '_', cut to 60 characters keeping a short extension. The
/// extended name comes first, since some readers take the first of the two. The empty name gives
/// "attachment". CR and LF appear only as the folding CR LF blank; no '"', '\' or control byte
/// of the name is ever written as it is.
std::string content_disposition(std::string_view filename);

/// A boundary that occurs nowhere in `texts`: "=_postlark_" and `token` (its letters, digits,
/// '.', '-' and '_' only, at most 40 of them), then, while any text holds it, one more letter
/// or digit, the one that follows it least often there. At most 70 characters. Pass the text
/// part's body as it goes into the message (encode_body's text); the attachments' base64 needs
/// no check: it never holds "=_". Dot-stuffing and CR LF line ends applied to the texts later
/// cannot make the boundary appear, since it holds no line end and does not begin with '.'.
std::string mixed_boundary(std::string_view token, const std::vector<std::string_view>& texts);

/// "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"BOUNDARY\"\r\n": the MIME
/// header lines of the message, in place of mime_headers().
std::string mixed_headers(std::string_view boundary);

/// The text part's header lines: mime_headers() without its MIME-Version line,
/// "Content-Type: text/plain; charset=CHARSET\r\nContent-Transfer-Encoding: ENC\r\n".
std::string text_part_headers(std::string_view charset, const MimeBody& body);

/// Appends the opening of the body: "--BOUNDARY" CR LF, `headers` (given CR LF at the end when
/// they lack it), the blank line, `body` and CR LF, the line end the message puts after its
/// body when it goes alone. `body` may still hold lone LF or CR and lines that begin with '.':
/// the message's conversion for the wire (to_wire_text) must still pass over this text.
void append_text_part(std::string& out, std::string_view boundary, std::string_view headers, std::string_view body);

/// How many bytes append_attachment_parts() adds for these attachments, to reserve up front.
std::size_t attachment_parts_size(std::string_view boundary, const std::vector<Attachment>& attachments);

/// How many characters write_base64_lines() writes for `size` bytes.
std::size_t base64_lines_size(std::size_t size);

/// Writes `bytes` in base64 (RFC 2045: the 64 digits of its table, '=' padding at the end) as
/// lines of 76 characters joined by CR LF, none after the last line, to `out`, which has room
/// for base64_lines_size(bytes.size()) characters; returns the end of what it wrote.
char* write_base64_lines(char* out, std::string_view bytes);

/// Appends, per attachment, the delimiter CR LF "--BOUNDARY" CR LF, "Content-Type: " from
/// content_type_for, "Content-Disposition: " from content_disposition,
/// "Content-Transfer-Encoding: base64", the blank line and the bytes in base64 lines of 76
/// characters joined by CR LF; then the close delimiter CR LF "--BOUNDARY--" CR LF. The text
/// is already in wire form: every line end is CR LF and no line begins with '.', so
/// to_wire_text leaves it as it is and it may be appended after that conversion. It is the
/// text of AttachmentStream's pieces, appended one after the other.
void append_attachment_parts(std::string& out, std::string_view boundary, const std::vector<Attachment>& attachments);

/// A piece of a message text with files holds at most this many base64 lines of one file
/// (47880 bytes, 65520 characters with their line ends): the text goes to the server in
/// pieces of about 64 KiB, so only one piece of the files' base64 is ever held.
constexpr std::size_t ATTACHMENT_PIECE_LINES = 840;

/// The message text of a message with files, handed out in pieces: `head` (the header lines
/// and the text part, in wire form), then the text of append_attachment_parts, then `tail`
/// (the end-of-data sequence). The pieces are written into one buffer, reused from piece to
/// piece; the files' bytes are read where they are. A file is written `piece_lines` base64
/// lines at a time; a piece ends behind such a run once it holds at least `piece_lines`
/// lines' worth of text and at least `piece_lines` lines' worth of the files' bytes are still
/// to come. So a message that fits in one piece goes whole, and the last piece carries
/// `tail` behind at least that much text (pieces hold at most about twice as much).
/// `boundary`, `tail` and `attachments` with their bytes must outlive the stream.
class AttachmentStream {
 public:
  AttachmentStream(std::string head, std::string_view boundary, const std::vector<Attachment>& attachments,
                   std::string_view tail, std::size_t piece_lines = ATTACHMENT_PIECE_LINES);
  /// The next piece, valid until the next call; empty once the whole text has been given.
  std::string_view next();

 private:
  char* room(std::size_t size);
  void put(std::string_view text);

  std::string buffer_;  // its size only grows: a piece is written over the last one, never cleared
  std::size_t used_ = 0;
  std::string_view boundary_;
  const std::vector<Attachment>& attachments_;
  std::string_view tail_;
  std::size_t piece_bytes_;  // the file bytes of `piece_lines` full lines
  std::size_t piece_size_;   // their base64 with its line ends
  std::size_t file_ = 0;     // the attachment being written
  std::size_t offset_ = 0;   // how many of its bytes are written
  bool opened_ = false;      // whether its delimiter and header lines are written
  std::size_t bytes_left_ = 0;  // file bytes not written yet, over all attachments
  bool finished_ = false;
};

/// The whole body after the message's header lines (whose MIME lines come from
/// mixed_headers(`boundary`)): append_text_part, then append_attachment_parts, in one string
/// reserved once. It stands where the body of a single-part message stands, before to_wire_text.
std::string mixed_body(std::string_view boundary, std::string_view text_part_headers, std::string_view text_part_body,
                       const std::vector<Attachment>& attachments);

}  // namespace postlark
