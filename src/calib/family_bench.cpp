/*
 * Times prefill and greedy decode of a loaded engine, prints one line per prompt length and saves
 * a record. bench_family_model copies the command's settings into a run, adds the model's own
 * figures and hands it to bench_family, which measures and saves. The slice cache counters are
 * shared state outside the run. They are read and zeroed once, after the last measurement, so the
 * back end and expert statistics have to be collected last.
 */
#include "calib/family_bench.hpp"

#include <chrono>
#include <cstdio>

#include "engine/reply.hpp"
#include "mat/context.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// Gives zero when the clock did not advance, so the result is never negative.
double seconds(Clock::time_point from, Clock::time_point to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

// Writes by length, since a string_view need not end in a zero byte, and flushes so a result line
// shows before the next long measurement.
void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

FamilyBenchRun family_bench_run(const cli::Bench& command) {
  FamilyBenchRun run;
  run.pp = command.pp;
  run.tg = command.tg;
  run.reps = command.reps;
  run.json_out = command.json_out;
  run.header.model_path = command.model;
  run.header.device = command.engine.device;
  run.header.kv = command.engine.kv;
  run.header.backend_arg = command.engine.backend;
  run.header.ctx = command.engine.ctx;
  return run;
}

std::optional<ExpertCacheStats> family_bench_end(
    BenchHeader& header, std::uint64_t expert_total,
    const std::function<std::uint64_t(std::uint64_t, std::uint64_t)>& resident) {
  const std::optional<HybridGpuStatus> status = hybrid_gpu_status();
  if (!status) {
    // Returns before the counters are touched, so hits and misses gathered so far stay for a later
    // call.
    header.backend = "cpu";
    header.device.clear();
    return std::nullopt;
  }
  header.backend = status->backend;
  if (header.backend == "cpu") header.device.clear();
  ExpertCacheStats stats;
  stats.hits = slice_hits.exchange(0);
  stats.misses = slice_misses.exchange(0);
  stats.resident = resident ? resident(status->cached_slices, expert_total) : status->cached_slices;
  stats.total = expert_total;
  return stats;
}

Result<std::uint64_t> bench_decode_greedy(FamilyEngine& engine, std::vector<float> logits, std::uint64_t tg,
                                          std::span<const std::uint32_t> stop_ids) {
  std::uint64_t g = 0;
  while (g < tg) {
    const auto token = static_cast<std::uint32_t>(bench_argmax(logits));
    if (is_stop_id(stop_ids, token)) break;
    // With tg = 4 and no stop id this counts four tokens in three steps: leaving here saves
    // computing logits that nobody would read.
    if (++g == tg) break;
    logits = TRY(engine.step(token));
  }
  return g;
}

Result<void> bench_family(FamilyEngine& engine, const ModelTokenizer& tokenizer, const FamilyBenchRun& run) {
  const auto print = run.print ? run.print : std::function<void(std::string_view)>(print_stdout);
  const std::vector<std::uint32_t> stop_ids = tokenizer.stop_ids();
  // An untimed prefill keeps one-off costs of a first run out of the first measured repetition.
  if (!run.pp.empty()) {
    engine.reset();
    const std::vector<std::uint32_t> warm = TRY(bench_prompt_tokens(tokenizer, run.pp.front()));
    (void)TRY(engine.prefill(warm, {}));
  }
  std::vector<BenchResult> results;
  for (const std::uint64_t pp : run.pp) {
    const std::vector<std::uint32_t> prompt = TRY(bench_prompt_tokens(tokenizer, pp));
    std::vector<double> prefill_rates, decode_rates;
    for (std::uint64_t r = 0; r < run.reps; ++r) {
      engine.reset();
      const Clock::time_point t0 = Clock::now();
      std::vector<float> logits = TRY(engine.prefill(prompt, {}));
      const Clock::time_point t1 = Clock::now();
      prefill_rates.push_back(static_cast<double>(pp) / seconds(t0, t1));
      const Clock::time_point t2 = Clock::now();
      // An engine with a decode loop of its own returns its result here; an empty optional falls
      // back to bench_decode_greedy. The clock already runs, so this call is timed in both cases.
      std::optional<Result<std::uint64_t>> own = engine.bench_decode(logits, run.tg, stop_ids);
      const std::uint64_t g = own ? TRY(std::move(*own)) : TRY(bench_decode_greedy(engine, std::move(logits), run.tg, stop_ids));
      const Clock::time_point t3 = Clock::now();
      decode_rates.push_back(static_cast<double>(g) / seconds(t2, t3));
    }
    BenchResult result;
    result.pp = pp;
    result.prefill = min_max_mean(prefill_rates);
    result.decode = min_max_mean(decode_rates);
    print(bench_result_line(pp, result.prefill, run.tg, result.decode));
    results.push_back(result);
  }
  BenchHeader header = run.header;
  header.tg = run.tg;
  header.reps = run.reps;
  const std::optional<ExpertCacheStats> expert = family_bench_end(header, run.expert_total, run.resident);
  return save_bench_json(run.json_out, header, results, expert);
}

Result<void> bench_family_model(const cli::Bench& command, const FamilyModel& model) {
  FamilyBenchRun run = family_bench_run(command);
  run.header.chunk = model.bench.chunk;
  run.header.mtp = model.bench.mtp;
  run.expert_total = model.bench.expert_total;
  run.resident = model.bench.resident;
  TRY(bench_family(*model.engine, *model.tokenizer, run));
  // Reached only when the measurement and the record succeeded, since TRY returns on an error
  // first.
  if (model.bench.after_run) model.bench.after_run();
  return {};
}

}  // namespace torvex
