// The server's books: the status record under the server-state lock (model
// and engine facts, replies in progress, totals since start, the last 40
// answered requests), its status object, the Prometheus text of /metrics,
// the host figures and the per-reply timings.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "json/json.hpp"

namespace torvex {

struct Runner;

// One answered chat request.
struct RequestRecord {
  std::string model;
  std::string finish;  // "stop", "length", "tool_calls", "cut" or "error"
  std::uint64_t at = 0;  // Unix seconds of the answer's created time
  std::uint64_t system_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double prefill_ms = 0;
  double decode_ms = 0;
};

inline constexpr std::size_t kRecentRequests = 40;

using CountPair = std::pair<std::uint64_t, std::uint64_t>;

struct ServerStats {
  // Shown by the status object.
  std::optional<std::string> model;  // the served name; none without a model
  bool loading = false;
  bool unloaded = false;  // dropped (idle or failed load), loads again on demand
  std::string backend;
  std::string device;
  std::uint64_t ctx = 0;
  std::uint64_t slots = 0;
  std::optional<CountPair> vram;     // in use, total
  std::optional<std::uint64_t> ram_cap;
  std::optional<CountPair> experts;  // found on the device, computed on the CPU
  std::optional<CountPair> drafts;   // proposed, accepted
  std::uint64_t busy = 0;
  std::uint64_t live_tokens = 0;
  // Totals since the process started; they survive model changes.
  std::uint64_t requests = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::deque<RequestRecord> recent;  // oldest first, at most kRecentRequests

  // Kept for the server itself, cleared by a reset.
  std::optional<std::uint64_t> ctx_train;  // the model file's trained context
  std::string stem;        // the model file's stem, or "torvex"
  std::string model_path;  // the model file path text
  bool family_engine = false;
  std::string gpu_name;  // names the calibration file
};

// The record behind the server-state lock.
struct SharedStats {
  mutable std::mutex mutex;
  ServerStats stats;

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(stats);
  }
};

// The status object (members in byte order); the caller holds the lock.
JsonValue status_json(const ServerStats& s);
JsonValue history_entry_json(const RequestRecord& r);

// Counts the request in the totals and appends it to `recent`, dropping the
// oldest when 40 are there. The caller holds the lock.
void push_request_history(ServerStats& s, RequestRecord r);
// A model change: `model` becomes `name` (and `loading` whether one is
// given); the engine facts and gauges are cleared; the totals and `recent`
// stay. The caller holds the lock.
void reset_server_stats(ServerStats& s, std::optional<std::string> name);
// A reply starts: `live_tokens` restarts when the server was idle; `busy` + 1.
void mark_reply_busy(SharedStats& shared);

// The engine figures of the status object (device memory, expert and draft
// counters) from the runner, each kept as it was when the runner has none.
void refresh_engine_counters(SharedStats& stats, Runner& runner);

// The Prometheus text: `others` is the number of other open connections.
std::string write_metrics(const ServerStats& s, std::uint64_t others, std::uint64_t uptime_seconds);

// The host figures ("threads" always; "ram_total", "ram_used", "cpu_pct",
// "rss", "cpu" when the system gives them).
JsonValue host_stats_json();

// The timings object of a reply.
JsonValue timings_json(std::uint64_t prompt, std::uint64_t cached, std::uint64_t generated, double prompt_ms,
                       double generation_ms);

// Addition that stops at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace torvex
