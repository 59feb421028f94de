// Where the Windows build (postlark.exe, run under wine by the same process tests) differs
// from the POSIX build by design. This is the one list of those differences: a test whose
// expectation depends on one asks here, and no test looks at the build it runs otherwise.
// Everything else (every page, every SMTP command and message, every record) must be the
// same bytes from both builds.
#pragma once

#include <string>

namespace postlark_test {

enum class Difference {
  /// The start path. Wine, like IIS, starts the program by its full path in Windows' form
  /// (Z:\site\cgi-bin\postlark): a test gives a start path by putting the program there, and
  /// one without a folder, with backslashes or in a folder that does not exist cannot be given.
  kStartPath,
  /// Long paths. The program opens files and enters its folder through the system's ANSI
  /// calls, which stop at MAX_PATH (260 characters with the folder): a longer template path
  /// gets the loading page, and a longer program folder is not entered.
  kLongPaths,
  /// The credentials file. Windows checks its access list, not a mode: it is refused when
  /// Everyone, Users or Authenticated Users may read it, in words of its own.
  kCredentialsCheck,
};

/// Null when the program under test is the POSIX build; else what the Windows build does.
const char* windows_difference(Difference d);

/// `posix` on the POSIX build, `windows` on the Windows build: for the few expectations that
/// differ by `d`.
std::string by_build(Difference d, const std::string& posix, const std::string& windows);

/// The reason the Windows build gives for a credentials file that others may read.
inline constexpr char WINDOWS_SHARED_SECRET[] = "others may read it (allow only its owner and the web server's account)";

}  // namespace postlark_test
