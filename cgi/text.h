// Small text helpers that every subsystem uses: the case-insensitive search that finds
// every tag, keyword and field name, and the escaping of outside text for pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postlark {

/// Position of the first occurrence of `pattern` in `text`, comparing the letters 'a' to 'z'
/// as their capitals and every other byte exactly; std::string_view::npos when there is none.
/// An empty pattern is found at 0.
std::size_t find_nocase(std::string_view text, std::string_view pattern);

/// `c` with 'a' to 'z' made capitals; every other byte unchanged.
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
/// `c` with 'A' to 'Z' made small letters; every other byte unchanged.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Hashing and comparing with ASCII letters in any case, for maps of names that keep no
/// upper-cased copy of them.
struct NocaseHash {
  /// The length and at most the first 64 bytes: a long name costs no more to hash than a short
  /// one, and names that share both are told apart by NocaseEqual.
  std::size_t operator()(std::string_view s) const {
    std::size_t h = 1469598103934665603ULL ^ s.size();
    const std::size_t n = s.size() < 64 ? s.size() : 64;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(ascii_upper(s[i]))) * 1099511628211ULL;
    return h;
  }
};
struct NocaseEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};

/// `text` with every byte through `ascii_upper`.
std::string ascii_upper(std::string_view text);

/// True when `a` and `b` are equal comparing ASCII letters without regard to case.
bool equals_nocase(std::string_view a, std::string_view b);

/// `text` from outside (the form, the environment, the mail server) made safe inside a
/// page: & < > " ' written as &amp; &lt; &gt; &quot; &#39;, and every control byte but tab,
/// CR and LF (0x00-0x08, 0x0B, 0x0C, 0x0E-0x1F, 0x7F) as U+FFFD, the bytes EF BF BD.
std::string html_escape(std::string_view text);

/// True when `text` ends with `suffix`, comparing ASCII letters without regard to case.
bool ends_with_nocase(std::string_view text, std::string_view suffix);

/// True when `path` names a template: it ends in ".tpl" in any case. A request loads only
/// such files, and Postlark never writes one.
bool is_template_name(std::string_view path);

/// True when a file that Postlark writes may not have `path` as its name: it names a template
/// once the trailing dots and blanks are gone that Windows drops from a file name. A file of
/// records written under such a name could be requested as a template of a visitor's writing.
bool is_forbidden_write_name(std::string_view path);

/// True when `value` is one plain mail address that may stand in an RCPT command and a To
/// line: at most 254 characters, one '@' with text on both sides, no control character,
/// blank, angle bracket, comma or semicolon.
bool is_plain_address(std::string_view value);

/// True when `address` hands its mail to a host that its domain does not name: an address
/// literal (a '[' or ']' after the last '@': "ann@[192.0.2.1]"), the percent hack
/// ("ann%example.org@relay.example.net") or a bang path ("relay!ann@example.org"), that is a
/// '%' or a '!' anywhere. A mail server that honours one delivers to a mailbox that the
/// address does not show.
bool is_routed_address(std::string_view address);

/// True when `path` stays below the program's folder: not empty, not absolute, no ':' (a
/// drive or a stream) and no ".." component ('/' and '\' both separate components).
bool path_stays_below(std::string_view path);

/// `text` with every byte but the unreserved characters of RFC 3986 (letters, digits and
/// "-._~") written as "%XX".
std::string percent_encode(std::string_view text);

/// A file name as it may stand in a text: its base name (what follows the last '/' or '\'),
/// without control characters.
std::string file_base_name(std::string_view filename);

/// The value of a hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'), or -1 for any other byte.
int hex_digit_value(char c);

/// The length of the well-formed UTF-8 character at `pos` of `text` (RFC 3629: no overlong
/// forms, no surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t utf8_char_length(std::string_view text, std::size_t pos);

/// True when `text` is whole, well-formed UTF-8 characters.
bool is_valid_utf8(std::string_view text);

/// `text` without the blanks, tabs and line breaks around it.
std::string_view trim_blanks(std::string_view text);

/// `bytes` in base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);

/// `format` with its one "%s" replaced by `value` (a message template, never a printf format).
std::string fill_in(std::string_view format, std::string_view value);

}  // namespace postlark
