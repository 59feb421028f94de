#include "cgi/tool.h"

#include <cstdio>

namespace postlark {

int run_tool(int, char**) {
  std::fputs("postlark: the administrator's tool is not built yet\n", stderr);
  return 2;
}

}  // namespace postlark
