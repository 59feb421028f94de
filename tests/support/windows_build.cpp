#include "tests/support/windows_build.h"

#include "tests/support/process.h"

namespace postlark_test {

const char* windows_difference(Difference d) {
  if (!testing_windows_build()) return nullptr;
  switch (d) {
    case Difference::kStartPath:
      return "the start path is the program's full path in Windows' form; this one cannot be given";
    case Difference::kLongPaths:
      return "paths stop at MAX_PATH (260 characters) in the system's ANSI calls";
    case Difference::kCredentialsCheck:
      return "the credentials file is checked by its access list";
  }
  return nullptr;
}

std::string by_build(Difference d, const std::string& posix, const std::string& windows) {
  return windows_difference(d) ? windows : posix;
}

}  // namespace postlark_test
