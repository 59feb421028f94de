// The program's version, as the build gives it (the project's version in CMakeLists.txt).
#pragma once

namespace postlark {

/// "1.4": shown by --version and in the X-Mailer line of every message.
inline constexpr char VERSION[] = POSTLARK_VERSION;

}  // namespace postlark
