// Sampler steps over a 151,936-entry logit row: greedy, seeded sampling with
// top_k / top_p, and sampling with penalties and DRY over a 1,024-token
// history.
#include <benchmark/benchmark.h>

#include <random>

#include "ops/sampler.hpp"

namespace torvex {
namespace {

constexpr std::size_t kVocab = 151936;

std::vector<float> logits_row() {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(kVocab);
  for (float& x : v) x = d(rng);
  return v;
}

void run(benchmark::State& state, Sampler s) {
  const std::vector<float> row = logits_row();
  const std::vector<std::uint64_t> history = s.history;
  for (auto _ : state) {
    s.history = history;
    benchmark::DoNotOptimize(sample(s, row).value());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Greedy(benchmark::State& state) { run(state, default_sampler()); }

void BM_TopKTopP(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.top_k = 40;
  s.top_p = 0.95f;
  s.rng_state = seed_state(1);
  run(state, s);
}

void BM_PenaltiesAndDry(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.8f;
  s.top_p = 0.9f;
  s.min_p = 0.05f;
  s.repeat_penalty = 1.1f;
  s.presence_penalty = 0.5f;
  s.penalty_last_n = -1;
  s.dry_multiplier = 0.8f;
  std::mt19937 rng(3);
  for (int i = 0; i < 1024; ++i) s.history.push_back(rng() % 64);
  run(state, s);
}

BENCHMARK(BM_Greedy);
BENCHMARK(BM_TopKTopP);
BENCHMARK(BM_PenaltiesAndDry);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
