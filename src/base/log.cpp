/*
 * Stamps log lines with the local time and optional colour, writes them to standard error, and
 * keeps the token counts and the window used to measure progress. The counters are atomic, while
 * the window and the last prefill time share one mutex. An opening window records both counts, so
 * subtracting them from a later snapshot gives the work done since.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace torvex {

bool decide_color(bool is_terminal, StdStream) {
  if (!is_terminal) return false;
  // An empty NO_COLOR counts as unset.
  if (const char* nc = std::getenv("NO_COLOR"); nc && *nc) return false;
  if (const char* term = std::getenv("TERM"); term && std::string_view(term) == "dumb") return false;
  // Terminals here take escape sequences natively.
  return true;
}

bool stderr_color() {
  // Decided once, on the first call; later changes to the environment have no effect.
  static const bool flag = decide_color(isatty(STDERR_FILENO) == 1, StdStream::Err);
  return flag;
}

bool stdout_color() {
  static const bool flag = decide_color(isatty(STDOUT_FILENO) == 1, StdStream::Out);
  return flag;
}

std::string stamp_log_line_at(std::string_view text, bool color, int hours, int minutes, int seconds) {
  // Leading newlines go ahead of the stamp: "\nready" at 9:05:07 gives an empty line, then
  // "[09:05:07] ready".
  size_t nl = 0;
  while (nl < text.size() && text[nl] == '\n') ++nl;
  std::string_view rest = text.substr(nl);
  std::string out(text.substr(0, nl));
  std::string time = fmt::format("[{:02}:{:02}:{:02}]", hours, minutes, seconds);
  if (color) {
    out += "\x1b[2m" + time + "\x1b[0m";
  } else {
    out += time;
  }
  out += ' ';
  if (!color) {
    out += rest;
  } else if (rest.starts_with("warning")) {
    out += "\x1b[1;33mwarning\x1b[0m";
    // 7 is the length of "warning", already written in colour; the rest follows plain.
    out += rest.substr(7);
  } else if (rest.starts_with("error")) {
    out += "\x1b[1;31merror\x1b[0m";
    out += rest.substr(5);
  } else {
    out += "\x1b[2m";
    out += rest;
    out += "\x1b[0m";
  }
  return out;
}

std::string stamp_log_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return stamp_log_line_at(text, stderr_color(), local.tm_hour, local.tm_min, local.tm_sec);
}

void log_line(std::string_view text) {
  std::string line = stamp_log_line(text);
  // The newline is added before writing so that text and line end normally leave in one write
  // call.
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A line that cannot be written (the reader of a pipe went away) is dropped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {
std::atomic<std::uint64_t> g_prefill_tokens{0};
std::mutex g_progress_mutex;
std::optional<ProgressWindow> g_window;
std::chrono::steady_clock::time_point g_last_prefill_activity;
}  // namespace

void add_prefill_progress(std::uint64_t n) {
  g_prefill_tokens.fetch_add(n);
  std::lock_guard lock(g_progress_mutex);
  // The activity time moves only while a window is open; the count above rises regardless.
  if (g_window) g_last_prefill_activity = std::chrono::steady_clock::now();
}

std::atomic<std::uint64_t>& decoded_tokens() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void add_decode_progress(std::uint64_t n) { decoded_tokens().fetch_add(n); }

std::uint64_t prefill_token_count() { return g_prefill_tokens.load(std::memory_order_relaxed); }

void begin_progress_window() {
  std::lock_guard lock(g_progress_mutex);
  if (g_window) {
    // An inner begin shares the outer window and keeps its starting counts.
    ++g_window->nesting;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  g_window = ProgressWindow{now, g_prefill_tokens.load(), decoded_tokens().load(), 1};
  g_last_prefill_activity = now;
}

void end_progress_window() {
  std::lock_guard lock(g_progress_mutex);
  if (!g_window) return;
  // Begin, begin, end leaves nesting at 1 and the window open; the second end closes it.
  if (--g_window->nesting == 0) g_window.reset();
}

ProgressSnapshot progress_snapshot() {
  std::lock_guard lock(g_progress_mutex);
  // Decode progress takes no lock, so its count may move while the snapshot is being built.
  return ProgressSnapshot{g_window, g_last_prefill_activity, g_prefill_tokens.load(), decoded_tokens().load()};
}

}  // namespace torvex
