// Diagnostic output: every message for a person goes to standard error
// through stamp_log_line (local time in front, colour on a console).
// Results (generated text, tables, JSON) go to standard output unstamped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace torvex {

enum class StdStream { Out, Err };

// Colour decision for a stream: off when not a terminal, when NO_COLOR is
// non-empty or when TERM is "dumb".
bool decide_color(bool is_terminal, StdStream stream);
// Once-computed process-wide decisions.
bool stderr_color();
bool stdout_color();

// Decorates a message: leading newlines, "[hh:mm:ss]", a space, the rest
// (a leading "warning"/"error" in bold yellow/red, else dim, when colour is on).
std::string stamp_log_line(std::string_view text);
// Same with an explicit colour flag and clock time, for tests.
std::string stamp_log_line_at(std::string_view text, bool color, int hours, int minutes, int seconds);

// Writes stamp_log_line(text) and a newline to standard error as one write.
void log_line(std::string_view text);
template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Prefill progress: a process-wide token counter and the progress window the
// progress reporter reads.
struct ProgressWindow {
  std::chrono::steady_clock::time_point start;
  std::uint64_t prefill_tokens_at_start = 0;
  std::uint64_t decode_tokens_at_start = 0;
  unsigned nesting = 0;
};
struct ProgressSnapshot {
  std::optional<ProgressWindow> window;
  std::chrono::steady_clock::time_point last_prefill_activity;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t decode_tokens = 0;
};

void add_prefill_progress(std::uint64_t n);
// The process-wide count of tokens shown to a reader (stream_reply adds 1
// for each sampled or accepted token it shows); add_decode_progress adds.
std::atomic<std::uint64_t>& decoded_tokens();
void add_decode_progress(std::uint64_t n);
std::uint64_t prefill_token_count();
// Opens (or nests into) the progress window; closing the outermost clears it.
void begin_progress_window();
void end_progress_window();
ProgressSnapshot progress_snapshot();

}  // namespace torvex
