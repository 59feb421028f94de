// The files that hold a secret: the mail server's credentials (SMTPAUTH) and the state
// server's password (STATEAUTH). Their name comes from the template; what they hold is never
// logged, shown or put into a page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postlark {

/// The largest file of secrets read.
constexpr std::size_t MAX_SECRET_FILE = 4096;

/// Reads the file of secrets at `path` (relative to the program's folder, never leaving it)
/// and returns its first lines, one for each of `names` ("the user name", "the password"),
/// each without its line end (LF or CR LF) and nothing else trimmed; what follows them is
/// not read. Nothing, with the reason in `why` (never the secret), when the path leaves the
/// folder, the file cannot be read or is larger than MAX_SECRET_FILE, others may read or
/// write it or its group may write it (`platform::read_private_file`), or a line is empty or
/// holds a CR or NUL ("PATH: the password (second line) is empty or holds a CR or NUL").
std::optional<std::vector<std::string>> read_secret_lines(std::string_view path,
                                                          const std::vector<std::string_view>& names,
                                                          std::string& why);

}  // namespace postlark
