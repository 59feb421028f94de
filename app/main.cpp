// Postlark: one form submission per process, as a CGI program; from a command prompt with
// arguments, the administrator's tool.
#include "app/request.h"
#include "app/tool.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (!postlark::platform::get_env("REQUEST_METHOD") && argc > 1) return postlark::run_tool(argc, argv);
  int status = postlark::run_request(argc > 0 ? argv[0] : nullptr);
  postlark::platform::flush_stdout();
  return status;
}
