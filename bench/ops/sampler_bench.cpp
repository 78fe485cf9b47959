// Sampler steps over a 151,936-entry logit row: greedy, seeded sampling at
// a temperature alone (what the chat page sends), with top_k / top_p, top_p
// alone, min_p alone, and with penalties and DRY over a 1,024-token history.
// The row is drawn from N(0, 3), so at temperature 0.7 more than half of the
// vocabulary survives the floor: the cost of a model that is not sure (the
// peaky row is the shape of a trained model's).
// Compare the time per step with a decode step of the model.
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "base/pool.hpp"
#include "ops/sampler.hpp"

namespace torvex {
namespace {

constexpr std::size_t kVocab = 151936;

std::vector<float> logits_row(float spread = 3.0f) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(kVocab);
  for (float& x : v) x = d(rng);
  return v;
}

// A trained model's shape: the bulk of the vocabulary far below a few dozen
// likely tokens.
std::vector<float> peaky_row() {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> bulk(-12.0f, -6.0f), top(2.0f, 10.0f);
  std::vector<float> v(kVocab);
  for (float& x : v) x = bulk(rng);
  for (std::size_t i = 0; i < 60; ++i) v[i * 2503] = top(rng);
  return v;
}

void run(benchmark::State& state, Sampler s, const std::vector<float>& row = logits_row()) {
  const std::vector<std::uint64_t> history = s.history;
  for (auto _ : state) {
    s.history = history;
    benchmark::DoNotOptimize(sample(s, row).value());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Greedy(benchmark::State& state) { run(state, default_sampler()); }

void BM_TemperaturePeaky(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.rng_state = seed_state(1);
  run(state, s, peaky_row());
}

// On pools of 1, 4 and 8 threads.
void BM_TopKTopP(benchmark::State& state) {
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.top_k = 40;
  s.top_p = 0.95f;
  s.rng_state = seed_state(1);
  run(state, s);
  set_pool_threads(0);
}

void BM_Temperature(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.rng_state = seed_state(1);
  run(state, s);
}

// The same on a pool of 1 and of 8 threads (the decode figures' counts).
void BM_TemperatureThreads(benchmark::State& state) {
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  BM_Temperature(state);
  set_pool_threads(0);
}

void BM_TopP(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.top_p = 0.9f;
  s.rng_state = seed_state(1);
  run(state, s);
}

// The row of a model with untrained weights (the speed table's bench models):
// N(0, 0.92), so at temperature 0.7 every entry survives the floor and top_p
// 0.95 keeps about 95,000 of them. On pools of 1, 4 and 8 threads.
void BM_TopPFlat(benchmark::State& state) {
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.top_p = 0.95f;
  s.rng_state = seed_state(1);
  run(state, s, logits_row(0.92f));
  set_pool_threads(0);
}

// The same draws as a decode step makes them: from the row's summary (its
// largest value and every 32nd logit, made by the output product's
// workers), top_p 0.95 and the temperature alone, on pools of 1, 3 and 8.
void run_summarised(benchmark::State& state, Sampler s) {
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  const std::vector<float> row = logits_row(0.92f);
  std::vector<float> samples;
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < row.size(); ++i) {
    m = row[i] > m ? row[i] : m;
    if (i % kRowSampleStride == 0) samples.push_back(row[i]);
  }
  const RowSummary summary{m, samples};
  for (auto _ : state) {
    s.history.clear();
    benchmark::DoNotOptimize(sample(s, row, &summary).value());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  set_pool_threads(0);
}

void BM_TopPFlatSummarised(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.top_p = 0.95f;
  s.rng_state = seed_state(1);
  run_summarised(state, s);
}

void BM_TemperatureFlatSummarised(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.rng_state = seed_state(1);
  run_summarised(state, s);
}

void BM_MinP(benchmark::State& state) {
  Sampler s = default_sampler();
  s.temp = 0.7f;
  s.min_p = 0.05f;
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
BENCHMARK(BM_Temperature);
BENCHMARK(BM_TemperatureThreads)->Arg(1)->Arg(8);
BENCHMARK(BM_TemperaturePeaky);
BENCHMARK(BM_TopKTopP)->Arg(1)->Arg(4)->Arg(8);
BENCHMARK(BM_TopP);
BENCHMARK(BM_TopPFlat)->Arg(1)->Arg(4)->Arg(8);
BENCHMARK(BM_TopPFlatSummarised)->Arg(1)->Arg(3)->Arg(8);
BENCHMARK(BM_TemperatureFlatSummarised)->Arg(1)->Arg(3)->Arg(8);
BENCHMARK(BM_MinP);
BENCHMARK(BM_PenaltiesAndDry);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
