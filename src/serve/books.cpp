/*
 * Keeps the server's counters and turns them into the status object, the metrics text and the
 * reply timings. Requests add to totals that outlive a model change, while the gauges and engine
 * facts are cleared by one. Most functions here work on a record whose lock the caller holds;
 * mark_reply_busy and refresh_engine_counters take the lock themselves, so calling them with it
 * held would deadlock. The host figures are read afresh on each call, except that the processor
 * share is measured against the previous call.
 */
#include "serve/books.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/utf8.hpp"
#include "model/runner.hpp"

namespace torvex {
namespace {

// A missing pair becomes null, so a client can tell it from [0, 0].
JsonValue pair_json(const std::optional<CountPair>& p) {
  if (!p) return nullptr;
  JsonValue a = JsonValue::array();
  a.push_back(p->first);
  a.push_back(p->second);
  return a;
}

}  // namespace

JsonValue history_entry_json(const RequestRecord& r) {
  JsonValue o = JsonValue::object();
  o.set("at", r.at);
  o.set("cached_tokens", r.cached_tokens);
  o.set("completion_tokens", r.completion_tokens);
  o.set("decode_ms", r.decode_ms);
  o.set("finish", r.finish);
  o.set("model", r.model);
  o.set("prefill_ms", r.prefill_ms);
  o.set("prompt_tokens", r.prompt_tokens);
  o.set("system_tokens", r.system_tokens);
  return o;
}

JsonValue status_json(const ServerStats& s) {
  JsonValue o = JsonValue::object();
  o.set("backend", s.backend);
  o.set("busy", s.busy);
  o.set("cached_tokens", s.cached_tokens);
  o.set("completion_tokens", s.completion_tokens);
  o.set("ctx", s.ctx);
  o.set("device", s.device);
  o.set("drafts", pair_json(s.drafts));
  o.set("experts", pair_json(s.experts));
  o.set("live_tokens", s.live_tokens);
  o.set("loading", s.loading);
  o.set("model", s.model ? JsonValue(*s.model) : JsonValue(nullptr));
  o.set("prompt_tokens", s.prompt_tokens);
  o.set("ram_cap", s.ram_cap ? JsonValue(*s.ram_cap) : JsonValue(nullptr));
  JsonValue recent = JsonValue::array();
  for (const RequestRecord& r : s.recent) recent.push_back(history_entry_json(r));
  o.set("recent", std::move(recent));
  o.set("requests", s.requests);
  o.set("slots", s.slots);
  o.set("unloaded", s.unloaded);
  o.set("vram", pair_json(s.vram));
  return o;
}

// The totals stop at the largest 64-bit value, so a counter never falls back to zero. Room is made
// before the append: 40 held records become 39, then 40 again.
void push_request_history(ServerStats& s, RequestRecord r) {
  s.requests = saturating_add(s.requests, 1);
  s.prompt_tokens = saturating_add(s.prompt_tokens, r.prompt_tokens);
  s.cached_tokens = saturating_add(s.cached_tokens, r.cached_tokens);
  s.completion_tokens = saturating_add(s.completion_tokens, r.completion_tokens);
  while (s.recent.size() >= kRecentRequests) s.recent.pop_front();
  s.recent.push_back(std::move(r));
}

void reset_server_stats(ServerStats& s, std::optional<std::string> name) {
  s.loading = name.has_value();
  s.model = std::move(name);
  s.unloaded = false;
  s.ctx = 0;
  s.slots = 0;
  // A reply that outlasts the reset finds 0 here when it ends; the chat routes decrement only
  // above 0, so the count cannot wrap.
  s.busy = 0;
  s.live_tokens = 0;
  s.vram.reset();
  s.ram_cap.reset();
  s.experts.reset();
  s.drafts.reset();
  s.backend.clear();
  s.device.clear();
  s.ctx_train.reset();
  s.stem.clear();
  s.family_engine = false;
}

void mark_reply_busy(SharedStats& shared) {
  shared.with([](ServerStats& s) {
    // Replies that overlap share live_tokens, so only the first one after an idle spell may clear
    // it.
    if (s.busy == 0) s.live_tokens = 0;
    ++s.busy;
  });
}

std::string write_metrics(const ServerStats& s, std::uint64_t others, std::uint64_t uptime_seconds) {
  std::string out;
  // Each call adds three lines; for "slots" with value 2 the last one is "torvex_slots 2".
  const auto metric = [&](std::string_view name, std::string_view type, std::string_view help, std::uint64_t value) {
    out += fmt::format("# HELP torvex_{0} {1}\n# TYPE torvex_{0} {2}\ntorvex_{0} {3}\n", name, help, type, value);
  };
  // A model change sets the name and the loading flag together, so the name alone does not mean
  // that the model is ready.
  metric("up", "gauge", "1 when a model is loaded and not loading.", s.model && !s.loading ? 1 : 0);
  metric("slots", "gauge", "Requests generated at once (--parallel).", s.slots);
  metric("busy", "gauge", "Replies being generated.", s.busy);
  metric("waiting", "gauge", "Requests being read, generated or queued.", others);
  metric("uptime_seconds", "counter", "Seconds since the server started.", uptime_seconds);
  metric("requests_total", "counter", "Chat requests answered since start.", s.requests);
  metric("prompt_tokens_total", "counter", "Prompt tokens of answered requests.", s.prompt_tokens);
  metric("cached_prompt_tokens_total", "counter", "Prompt tokens reused from earlier requests.", s.cached_tokens);
  metric("completion_tokens_total", "counter", "Reply tokens of answered requests.", s.completion_tokens);
  // Figures the engine did not give are left out, not written as 0.
  if (s.vram) {
    metric("vram_used_bytes", "gauge", "Device memory in use.", s.vram->first);
    metric("vram_total_bytes", "gauge", "Device memory in total.", s.vram->second);
  }
  if (s.ram_cap) metric("ram_cap_bytes", "gauge", "Host RAM cap (total minus margin, or --max-ram).", *s.ram_cap);
  if (s.experts) {
    metric("expert_hits_total", "counter", "Routed experts found on the GPU since the model loaded.",
           s.experts->first);
    metric("expert_misses_total", "counter", "Routed experts computed on the CPU since the model loaded.",
           s.experts->second);
  }
  return out;
}

namespace {

// Busy and total processor time from the first line of /proc/stat, in ticks.
std::optional<CountPair> cpu_times() {
  std::ifstream f("/proc/stat");
  std::string label;
  // The summed line is labelled exactly "cpu"; the lines of single processors carry a number, as
  // in "cpu0".
  if (!(f >> label) || label != "cpu") return std::nullopt;
  // The first eight fields end with steal time. The guest fields after them are left unread,
  // because Linux already counts guest time in the user and nice fields.
  std::uint64_t v[8] = {};
  for (auto& x : v)
    if (!(f >> x)) return std::nullopt;
  std::uint64_t total = 0;
  for (auto x : v) total += x;
  const std::uint64_t idle = v[3] + v[4];  // idle and waiting for I/O
  // With the fields 10 0 5 80 5 0 0 0 the total is 100 and idle is 85, which gives 15 busy ticks.
  return CountPair{total - idle, total};
}

std::optional<std::uint64_t> resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // Both fields count pages; 1000 resident pages of 4096 bytes give 4096000 bytes.
  if (!(f >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

// The reading of the last host_stats_json call, shared by all callers, so each share covers the
// time since whichever call came before.
struct CpuSample {
  std::mutex mutex;
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

}  // namespace

JsonValue host_stats_json() {
  JsonValue o = JsonValue::object();
  o.set("threads", static_cast<std::uint64_t>(processor_count()));
  const std::uint64_t total = physical_ram_bytes();
  // The two memory members appear together or not at all.
  if (auto avail = mem_available_bytes(); total > 0 && avail) {
    o.set("ram_total", total);
    o.set("ram_used", total > *avail ? total - *avail : 0);
  }
  if (auto t = cpu_times()) {
    // It starts at zero, so the first call reports the average since boot.
    static CpuSample previous;
    std::lock_guard lock(previous.mutex);
    // Two calls within one tick see equal totals and give null instead of a division by zero.
    // Going from busy 100 of 1000 to 150 of 1200 gives 50 / 200, or 25 percent.
    if (t->second > previous.total) {
      const std::uint64_t busy = t->first > previous.busy ? t->first - previous.busy : 0;
      o.set("cpu_pct", 100.0 * static_cast<double>(busy) / static_cast<double>(t->second - previous.total));
    } else {
      o.set("cpu_pct", nullptr);
    }
    previous.busy = t->first;
    previous.total = t->second;
  }
  if (auto rss = resident_bytes()) o.set("rss", *rss);
  // This variable is set by Windows. Text that is not valid UTF-8 is left out, since it could not
  // stand in a JSON string.
  if (const char* id = std::getenv("PROCESSOR_IDENTIFIER"); id && utf8_valid(id)) o.set("cpu", std::string(id));
  return o;
}

JsonValue timings_json(std::uint64_t prompt, std::uint64_t cached, std::uint64_t generated, double prompt_ms,
                       double generation_ms) {
  // Only the tokens that were not reused count as processed: prompt 100, cached 60 and 200 ms give
  // prompt_n 40, 200 tokens per second and 5 ms per token. A cached count at or above the prompt's
  // gives 0.
  const std::uint64_t n_prompt = cached >= prompt ? 0 : prompt - cached;
  // Not-finite floats are written as null by the compact writer.
  JsonValue o = JsonValue::object();
  o.set("cache_n", cached);
  o.set("predicted_ms", generation_ms);
  o.set("predicted_n", generated);
  // A zero, negative or NaN duration fails the comparison, so the rate is 0.
  o.set("predicted_per_second", generation_ms > 0 ? static_cast<double>(generated) * 1000.0 / generation_ms : 0.0);
  o.set("predicted_per_token_ms", generated == 0 ? 0.0 : generation_ms / static_cast<double>(generated));
  o.set("prompt_ms", prompt_ms);
  o.set("prompt_n", n_prompt);
  o.set("prompt_per_second", prompt_ms > 0 ? static_cast<double>(n_prompt) * 1000.0 / prompt_ms : 0.0);
  o.set("prompt_per_token_ms", n_prompt == 0 ? 0.0 : prompt_ms / static_cast<double>(n_prompt));
  return o;
}

void refresh_engine_counters(SharedStats& stats, Runner& runner) {
  // The runner is asked before the lock is taken, so the lock is held only while the figures are
  // copied.
  const RunnerStatus status = runner_status(runner);
  stats.with([&](ServerStats& s) {
    if (status.vram) s.vram = status.vram;
    if (status.expert_counters) s.experts = status.expert_counters;
    if (status.draft_counters) s.drafts = status.draft_counters;
  });
}

}  // namespace torvex
