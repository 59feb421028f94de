/*
 * Runs one request through run_request inside the test process: sets the CGI variables, hands over
 * body and limits in a RequestIo and takes the captured output as the result. Environment, working
 * directory and captured output belong to the whole process, so two calls must not overlap.
 */
#include "tests/support/in_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/request.h"
#include "platform/platform.h"

namespace postlark_test {

ProcessResult request_in_process(const Site& site, const std::string& query, const std::string& body,
                                 const postlark::TimeLimits& limits, const Env& extra) {
  char cwd[4096] = {};
  EXPECT_NE(getcwd(cwd, sizeof cwd - 1), nullptr);
  for (const char* name : {"HTTP_ACCEPT", "HTTP_ORIGIN", "CONTENT_TYPE", "SERVER_SOFTWARE"}) unsetenv(name);
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  setenv("QUERY_STRING", query.c_str(), 1);
  // Last, so that extra can replace the values set above.
  for (const auto& [name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
  postlark::platform::take_stdout();
  postlark::RequestIo io;
  io.body = &body;
  io.limits = limits;
  ProcessResult result;
  result.exit_status = postlark::run_request(site.program().c_str(), io);
  result.out = postlark::platform::take_stdout();
  EXPECT_EQ(chdir(cwd), 0);
  for (const auto& [name, value] : extra) unsetenv(name.c_str());
  return result;
}

}  // namespace postlark_test
