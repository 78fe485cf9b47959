// What the server writes after each answered chat request: the "done:"
// summary line, one JSON line in the --usage-log file, and the usage.json
// totals.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/keys.hpp"
#include "serve/books.hpp"

namespace torvex {

// The --usage-log file, opened for appending (created when missing). Each
// line goes out in one append write under the file's lock and is then
// synced to the disk, so that lines of concurrent writers (other processes
// included) never interleave; a write that fails is cut off again, leaving
// no partial line.
class UsageLog {
 public:
  static Result<std::shared_ptr<UsageLog>> open(const std::string& path);
  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;
  ~UsageLog();
  Result<void> append_line(std::string_view line) const;

 private:
  explicit UsageLog(int fd) : fd_(fd) {}
  int fd_ = -1;
  mutable std::mutex mutex_;
};

struct RequestLogContext {
  std::string key_text;      // the identity's name, or "open" on an open server
  std::string key_identity;  // the identity's name (empty on an open server)
  std::shared_ptr<const UsageLog> usage_log;  // none without --usage-log
  std::string usage_path;    // usage.json; empty: not recorded
  LogSink log;               // standard error when empty
};

// "done: key=... model=... prompt=... tok (... cached) -> ... tok in ... s,
// decode ... tok/s, prefill ... tok/s{suffix}, finish=...".
std::string finished_request_line(std::string_view key_text, const RequestRecord& r, std::string_view suffix);
// The --usage-log line: the history entry with "key", compact.
std::string usage_log_line(const RequestRecord& r, std::string_view key_identity);

// The summary line, the usage-log line and the usage.json update; failures
// of the last two are reported ("usage log: {}", "stats: {:#}") and change
// nothing else.
void log_finished_request(const RequestLogContext& ctx, const RequestRecord& r, std::string_view suffix);

}  // namespace torvex
