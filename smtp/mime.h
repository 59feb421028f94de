// MIME for Postlark's message texts: the character set label, the transfer encoding of the
// body (7bit or quoted-printable), RFC 2047 encoded-words for the Subject, and the three
// MIME header lines. Pure text work; dot-stuffing and the CR LF line ends of the wire are
// left to the sending side. Body and subject hold form values, so nothing about them is
// trusted: any byte may appear, and every output keeps the line limits of RFC 5322.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postlark {

/// RFC 5322: a line of the message text holds at most 998 characters before its CR LF.
constexpr std::size_t MAX_MESSAGE_LINE = 998;
/// RFC 2045: an encoded quoted-printable line holds at most 76 characters, its soft-break '=' included.
constexpr std::size_t MAX_QP_LINE = 76;
/// RFC 2047: an encoded-word is at most 75 characters long.
constexpr std::size_t MAX_ENCODED_WORD = 75;
/// RFC 2978: a charset name is at most 40 characters; a longer CHARSET section is not used.
constexpr std::size_t MAX_CHARSET_NAME = 40;

/// Charset of one message text. `explicit_charset` (the template's CHARSET section) wins once
/// blanks, tabs and line breaks around it are trimmed, unless that leaves it empty or it is not
/// a charset name (1 to 40 of the characters RFC 2978 allows: letters, digits and !#$%&'+-^_`{}~);
/// then it does not count. Otherwise "us-ascii" when `body` and `subject` are both 7-bit, else
/// "utf-8" when both are well-formed UTF-8 (no overlong forms, surrogates or code points past
/// U+10FFFF), else "windows-1252". The explicit name is kept as written.
std::string choose_charset(std::string_view body, std::string_view subject, std::string_view explicit_charset);

struct MimeBody {
  std::string transfer_encoding;  ///< "7bit" or "quoted-printable"
  std::string text;               ///< the body as it goes into the message text
};

/// A body that is 7-bit with no line over 998 characters goes as "7bit" and unchanged; line ends
/// (CR LF, lone LF, lone CR) are not counted, and a line that begins with '.' counts one more for
/// the dot that dot-stuffing adds on the wire. Any other body goes quoted-printable (RFC 2045):
/// every line end of the input (CR LF, lone LF, lone CR) is a hard line break written as CR LF;
/// soft breaks "=" CR LF keep every encoded line at most 76 characters; '=', bytes above 127,
/// control bytes other than tab, blanks and tabs at the end of a line or of the body, and a '.'
/// that would open an encoded line are written as =XX (capital hex); a =XX triplet is never
/// split. The empty body is "7bit" and empty.
MimeBody encode_body(std::string_view body);

/// The Subject header value (CR and LF already replaced by blanks). A 7-bit subject is unchanged,
/// except when "Subject: " and it would pass 998 characters, the most a line may hold, or it
/// holds "=?", which a reader would take for an encoded-word. Any other subject is written whole as RFC 2047 "B"
/// encoded-words in `charset` ("=?utf-8?B?...?="), joined by CR LF and one blank (folding). Each
/// word is at most 75 characters, the first at most 67 so that the line "Subject: " plus the word
/// stays within 76; when `charset` is utf-8 (any case) a UTF-8 character is never split over two
/// words (a byte that is not part of a well-formed character counts as one character).
std::string encode_subject(std::string_view subject, std::string_view charset);

/// "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=CHARSET\r\nContent-Transfer-Encoding: ENC\r\n"
/// with `charset` and `body.transfer_encoding`.
std::string mime_headers(std::string_view charset, const MimeBody& body);

}  // namespace postlark
