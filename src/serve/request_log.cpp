/*
 * Turns the record of a finished request into a log line, a JSON line in the usage log and an
 * update of the usage totals. log_finished_request does these in that order; the two file steps
 * are optional, and a failure in one goes to the same log sink without stopping the next.
 * Appending uses two locks: a mutex between the threads that share one UsageLog, and a file lock
 * against other openers of the file.
 */
#include "serve/request_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "serve/usage.hpp"

namespace torvex {

Result<std::shared_ptr<UsageLog>> UsageLog::open(const std::string& path) {
  // Its lines name the keys and what they asked for: the user's own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error(errno).context(fmt::format("opening {}", path)));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<UsageLog>(new UsageLog(fd));
}

UsageLog::~UsageLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UsageLog::append_line(std::string_view line) const {
  std::string bytes(line);
  bytes += '\n';
  // The file lock belongs to the open descriptor, which all threads here share, so it would not
  // keep them apart; the mutex does.
  std::lock_guard lock(mutex_);
  // Other servers appending to the same file wait on the file lock, so a
  // failed write can be cut back to where it began: no partial line stays.
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return fail(io_error(errno));
  // Read under the file lock, the size is the offset where the append will begin.
  struct stat st{};
  const bool sized = ::fstat(fd_, &st) == 0;
  Result<void> written;
  for (;;) {
    // A short write is not continued but treated as a failure. With 1000 bytes in the file and 80
    // of 200 written, the file has grown to 1080 and is cut back to 1000 below.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) written = fail(io_error(errno));
    else if (static_cast<std::size_t>(n) != bytes.size())
      written = fail("short write of {} of {} bytes", n, bytes.size());
    break;
  }
  if (!written && sized) (void)::ftruncate(fd_, st.st_size);
  // When only the sync fails, the caller gets the error but the line stays in the file.
  if (written && ::fdatasync(fd_) != 0) written = fail(io_error(errno));
  (void)::flock(fd_, LOCK_UN);
  return written;
}

std::string finished_request_line(std::string_view key_text, const RequestRecord& r, std::string_view suffix) {
  const double decode_s = r.decode_ms / 1000.0;
  const double prefill_s = r.prefill_ms / 1000.0;
  // Cached tokens needed no prefill, so the speed counts the rest: 1200 prompt tokens with 1000
  // cached in 500 ms give 200 / 0.5 = 400 tok/s. The test keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t fresh = r.cached_tokens > r.prompt_tokens ? 0 : r.prompt_tokens - r.cached_tokens;
  const double decode_speed = decode_s > 0 ? static_cast<double>(r.completion_tokens) / decode_s : 0.0;
  const double prefill_speed = prefill_s > 0 ? static_cast<double>(fresh) / prefill_s : 0.0;
  return fmt::format(
      "done: key={} model={} prompt={} tok ({} cached) -> {} tok in {:.2f} s, decode {:.1f} tok/s, prefill {:.1f} "
      "tok/s{}, finish={}",
      escape_controls(key_text), r.model, r.prompt_tokens, r.cached_tokens, r.completion_tokens, decode_s, decode_speed,
      prefill_speed, suffix, r.finish);
}

std::string usage_log_line(const RequestRecord& r, std::string_view key_identity) {
  JsonValue entry = history_entry_json(r);
  entry.set("key", std::string(key_identity));
  return json_compact(entry);
}

void log_finished_request(const RequestLogContext& ctx, const RequestRecord& r, std::string_view suffix) {
  const LogSink log = ctx.log ? ctx.log : LogSink([](std::string_view line) { log_line(line); });
  log(finished_request_line(ctx.key_text, r, suffix));
  if (ctx.usage_log) {
    if (auto w = ctx.usage_log->append_line(usage_log_line(r, ctx.key_identity)); !w)
      log(fmt::format("usage log: {}", w.error()));
  }
  // The totals are kept under key_text, which is "open" on an open server, whereas the usage-log
  // line carries key_identity, which is empty there.
  if (!ctx.usage_path.empty()) {
    if (auto u = record_usage(ctx.usage_path, ctx.key_text, r); !u) log(fmt::format("stats: {:#}", u.error()));
  }
}

}  // namespace torvex
