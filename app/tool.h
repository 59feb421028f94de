// The administrator's tool: checks a template, or renders a submission without sending it.
#pragma once

namespace postlark {

/// Runs the tool with the command line; the process's exit status.
int run_tool(int argc, char** argv);

}  // namespace postlark
