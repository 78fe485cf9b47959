// The progress reporter: a thread that, every 2 seconds while a progress
// window is open (log.hpp), prints the prefill speed or, with the decode
// switch on, the decode speed, from the growth of the two token counters.
//
//   decode_progress_on().store(true);  // serve; chat turns it off
//   start_progress_reporter();         // once per process
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/log.hpp"

namespace torvex {

// When set, the reporter also prints decode-speed lines.
std::atomic<bool>& decode_progress_on();

// What the reporter remembers from one pass to the next.
struct ReporterMemory {
  std::uint64_t prefill = 0;
  std::uint64_t decode = 0;
  std::chrono::steady_clock::time_point time;
};

// One pass of the reporter over a snapshot read at `now`: the line to print
// (without its time stamp), if any; `memory` is updated for the next pass.
std::optional<std::string> progress_pass(ReporterMemory& memory, const ProgressSnapshot& snapshot,
                                         std::chrono::steady_clock::time_point now, bool decode_lines);

// The clock and the output of the reporter; the process's are the steady
// clock, a real sleep and log_line.
struct ReporterIo {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  std::function<void(const std::string&)> print;
  std::function<ProgressSnapshot()> snapshot;
  // Asked before every pass; the process's reporter never stops.
  std::function<bool()> keep_going;
};

// The reporter's loop: sleep 2 s, read the counters and the window, print.
void progress_reporter(const ReporterIo& io);
// Starts the reporter thread ("progress") once per process; later calls do
// nothing.
void start_progress_reporter();

}  // namespace torvex
