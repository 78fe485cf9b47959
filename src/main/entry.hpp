// The process entry: start-up steps, the preset merge, parsing, the
// process-wide facts later code reads, the command dispatch, and the one
// report of an error that reaches the top.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// Runs the program on its raw arguments (argument 0 first) and returns the
// exit status: 0 on success, help or version; 2 for a refused command line;
// 1 after reporting an error as "error: {:#}" on standard error.
int run_process(const std::vector<std::string>& raw);

}  // namespace torvex
