/*
 * Turns the growth of two token counters into an occasional speed line. A detached thread sleeps,
 * takes a snapshot and hands it to the pass, which compares it with the open window's starting
 * counts and the counts of the pass before. Clock, sleep, output and snapshots all come in through
 * ReporterIo.
 */
#include "base/progress.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <pthread.h>

namespace torvex {

std::atomic<bool>& decode_progress_on() {
  static std::atomic<bool> on{false};
  return on;
}

std::optional<std::string> progress_pass(ReporterMemory& memory, const ProgressSnapshot& s,
                                         std::chrono::steady_clock::time_point now, bool decode_lines) {
  const std::uint64_t p = s.prefill_tokens, d = s.decode_tokens;
  std::optional<std::string> line;
  if (s.window) {
    const ProgressWindow& w = *s.window;
    // No decode growth since the window opened means prefill is reported. Its rate is an average
    // from the window's start to the last prefill activity, so idle time afterwards does not lower
    // it.
    if (d == w.decode_tokens_at_start) {
      if (p != std::max(w.prefill_tokens_at_start, memory.prefill)) {
        const double span = std::chrono::duration<double>(s.last_prefill_activity - w.start).count();
        const std::uint64_t count = p - w.prefill_tokens_at_start;
        line = fmt::format("prefill: {:.1f} tok/s, {} tok", static_cast<double>(count) / std::max(span, 1e-9), count);
      }
    } else {
      // The larger count keeps tokens from before this window out of the rate. With 100 at the
      // window's start, 160 at the last pass and 200 now, 2 s later, the line says 20.0 tok/s, 100
      // tok.
      const std::uint64_t since = std::max(w.decode_tokens_at_start, memory.decode);
      if (d != since && decode_lines) {
        const double span = std::chrono::duration<double>(now - memory.time).count();
        line = fmt::format("decode: {:.1f} tok/s, {} tok", static_cast<double>(d - since) / std::max(span, 1e-9),
                           d - w.decode_tokens_at_start);
      }
    }
  }
  // The counters and the time are remembered on every pass, so that a rate
  // always covers the time since the pass before.
  memory = ReporterMemory{p, d, now};
  return line;
}

void progress_reporter(const ReporterIo& io) {
  ReporterMemory memory{0, 0, io.now()};
  while (!io.keep_going || io.keep_going()) {
    io.sleep(std::chrono::seconds(2));
    const ProgressSnapshot s = io.snapshot();
    if (auto line = progress_pass(memory, s, io.now(), decode_progress_on().load())) io.print(*line);
  }
}

void start_progress_reporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      pthread_setname_np(pthread_self(), "progress");
      // keep_going stays empty, which the loop takes as running forever.
      ReporterIo io;
      io.now = [] { return std::chrono::steady_clock::now(); };
      io.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
      io.print = [](const std::string& line) { log_line(line); };
      io.snapshot = progress_snapshot;
      progress_reporter(io);
    }).detach();
  });
}

}  // namespace torvex
