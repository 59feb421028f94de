// The request's own order run inside the test process, with time limits of the test's
// choosing: a test of a limit need not wait the program's own. The same steps as the
// program's, started by the same run_request, with a real environment and a real server.
#pragma once

#include <string>

#include "cgi/time_limits.h"
#include "tests/support/process.h"

namespace postlark_test {

/// POSTs `body` to `query` in `site` as the program would get it from a web server
/// (REQUEST_METHOD, CONTENT_LENGTH and QUERY_STRING set, no Accept, Origin or Content-Type),
/// with `limits` and the further variables `extra`; gives the answer written on standard
/// output. The working directory is put back afterwards.
ProcessResult request_in_process(const Site& site, const std::string& query, const std::string& body,
                                 const postlark::TimeLimits& limits, const Env& extra = {});

}  // namespace postlark_test
