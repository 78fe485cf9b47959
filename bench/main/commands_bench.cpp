// Per-position work of the measuring commands outside the model, on one row
// of a full-size vocabulary: score's statistics (log-sum-exp, argmax, top
// five) and perplexity's scoring step with its base-file record.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "main/perplexity.hpp"
#include "main/score.hpp"

namespace {

std::vector<float> logits_row(std::size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

void BM_ScorePosition(benchmark::State& state) {
  const auto row = logits_row(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(torvex::position_stats(row));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScorePosition)->Arg(151936)->Arg(248320);

void BM_PerplexityRecord(benchmark::State& state) {
  const auto row = logits_row(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint16_t> record;
  for (auto _ : state) benchmark::DoNotOptimize(torvex::score_target(row, 7, &record));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PerplexityRecord)->Arg(151936)->Arg(248320);

}  // namespace
BENCHMARK_MAIN();
