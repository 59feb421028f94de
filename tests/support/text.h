// Small text helpers for the expectations of the tests: written here once, independently
// of the program's own code, so that a test does not check the program against itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postlark_test {

/// `text` as the program writes an outside value into a page: & < > " ' as entities, every
/// control byte but tab, CR and LF as U+FFFD (EF BF BD).
std::string html_escape(const std::string& text);
/// Every line end (CR LF, a lone CR, a lone LF) as CR LF: how a message text reaches the server.
std::string normalised(const std::string& text);
/// `format` with its first "%s" replaced by `value`.
std::string fill_in(const std::string& format, const std::string& value);
/// The table of $name$ references and their results, for the fields name, city, phone,
/// note, mode (in that order), the form name=Ann&city=Oslo&note=&mode=fast and an
/// environment holding REQUEST_METHOD=POST and MODE=slow.
const std::vector<std::pair<std::string, std::string>>& reference_table();

/// A value as a browser sends it in a form: everything but letters, digits and "-_.*" as %XX.
std::string url_encode(const std::string& value);

/// The lines of a text whose every line end must be CR LF; a lone CR or LF fails the test.
std::vector<std::string> crlf_lines(std::string_view text);

/// The bytes of base64 text (RFC 4648, with its padding, no line ends); anything else in it
/// fails the test.
std::string base64_decode(std::string_view text);

/// True when `text` is whole, well-formed UTF-8 characters (a check of the tests' own,
/// independent of the program's reader).
bool whole_utf8(std::string_view text);

/// Replaces every `from` in `text` by `to`.
void replace_all(std::string& text, const std::string& from, const std::string& to);

/// `size` bytes of every value, '.', CR and LF among them, that look like nothing in
/// particular: the same on every run.
std::string scrambled_bytes(std::size_t size);

/// HELONAME texts that are no domain name, each with what is wrong with it: every request
/// of a template with one of them ends with "Mail error", and --check counts it as a fault.
const std::vector<std::pair<std::string, std::string>>& unusable_helo_names();

}  // namespace postlark_test
