// Shared by the benchmark programs: the wall clock, the machine's load for
// the report, and the end of a run on an error.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"

namespace torvex::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The one-minute load average of /proc/loadavg, or -1 when it cannot be read.
inline double load_average() {
  double load[3] = {0, 0, 0};
  return getloadavg(load, 3) > 0 ? load[0] : -1.0;
}

[[noreturn]] inline void die(std::string_view what, const Error& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.full().c_str());
  std::exit(1);
}

}  // namespace torvex::bench
