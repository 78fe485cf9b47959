// Decode and prefill speed of the CPU model on a builder model of a few
// hundred MB of Q8_0 weights (hybrid: recurrent layers with an attention layer
// every fourth, dense feed-forward), with the quantised-activation kernels.
// Counters: tokens per second, and the weight bytes a decode step reads (all
// matrices but the embedding table, of which one row is read), from which the
// bandwidth bound is read bandwidth / bytes per token.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <memory>
#include <numeric>
#include <string>

#include "common/bench_model.hpp"
#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/alloc_counter.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

struct BenchModel {
  fixture::TempDir dir;
  GgufFile file;
  Model model;
  std::uint64_t bytes_per_token = 0;
};

BenchModel& bench_model() {
  static std::unique_ptr<BenchModel> m = [] {
    auto b = std::make_unique<BenchModel>();
    const fixture::TinyModelOptions o = bench::dense_bench_model_options(false);
    b->file = open_model_gguf(fixture::write_tiny_model(b->dir, o, "bench")).value();
    b->model = load_model(b->file, true).value();
    for (const auto& [name, t] : b->file.tensors) {
      if (name == "token_embd.weight") continue;
      auto v = weights_tensor(b->model.weights, name);
      if (v) b->bytes_per_token += v->len;
    }
    std::fprintf(stderr, "bench model: %.1f MB read per decoded token\n", static_cast<double>(b->bytes_per_token) / 1e6);
    return b;
  }();
  return *m;
}

void BM_Decode(benchmark::State& state) {
  BenchModel& b = bench_model();
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  const Model& m = b.model;
  // Room for every position the timed steps can reach: cache rows are not
  // reallocated while timing.
  SequenceState s = alloc_layer_caches(m, 8192);
  std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1);
  std::uint32_t token = 1;
  if (!embed_token_into(m, token, hidden) || !forward_step_into(m, s, hidden, s.next_pos, logits, token)) return;
  const std::uint64_t allocations_before = torvex::fixture::allocation_count();
  for (auto _ : state) {
    if (!embed_token_into(m, token, hidden) || !forward_step_into(m, s, hidden, s.next_pos, logits, token)) {
      state.SkipWithError("step failed");
      break;
    }
    token = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/token"] = static_cast<double>(b.bytes_per_token) / 1e6;
  state.counters["allocs/token"] =
      static_cast<double>(torvex::fixture::allocation_count() - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Decode)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Prefill(benchmark::State& state) {
  BenchModel& b = bench_model();
  set_pool_threads(0);
  const Model& m = b.model;
  std::vector<std::uint32_t> prompt(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((i * 37 + 11) % 250);
  for (auto _ : state) {
    SequenceState s = alloc_layer_caches(m, prompt.size());
    if (!forward_batch(m, s, prompt, nullptr)) {
      state.SkipWithError("prefill failed");
      break;
    }
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations() * prompt.size()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Prefill)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Mixture-of-experts models of one size: plain, with hyper-connection
// streams and a per-layer-embedding table (PLE blocks on two layers), and
// with mHC streams over the middle layers. Bytes read per token: every matrix
// but the embedding tables, the routed experts in the share a token uses, and
// the table rows of one token.
enum class StreamKind { Plain = 0, HyperPle = 1, Mhc = 2 };

BenchModel& stream_model(StreamKind kind) {
  static std::unique_ptr<BenchModel> models[3];
  std::unique_ptr<BenchModel>& slot = models[static_cast<int>(kind)];
  if (slot) return *slot;
  auto b = std::make_unique<BenchModel>();
  fixture::TinyModelOptions o;
  o.arch = "qwen35moe";
  o.n_layer = 8;
  o.n_embd = 1024;
  o.n_head = 8;
  o.n_head_kv = 2;
  o.head_dim = 128;
  o.ssm_d_inner = 2048;
  o.ssm_d_state = 128;
  o.ssm_n_group = 8;
  o.ssm_dt_rank = 16;
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 1024;
  o.shared_expert = true;
  o.n_ff_shexp = 1024;
  o.matrix_type = QuantType::Q8_0;
  o.vocabulary = false;
  if (kind == StreamKind::HyperPle) {
    o.hc_n = 2;
    o.hc_rank = 32;
    o.n_embd_ple = 256;
    o.ple_rows_per_head = 4000;
    o.ple_layers = {0, 4};
  } else if (kind == StreamKind::Mhc) {
    o.mhc_streams = 4;
    o.mhc_kinds = {0, 1, 4, 4, 4, 4, 2, 0};
  }
  b->file = open_model_gguf(fixture::write_tiny_model(b->dir, o, "streams")).value();
  b->model = load_model(b->file, true).value();
  const Model& m = b->model;
  for (const auto& [name, t] : b->file.tensors) {
    if (name == "token_embd.weight") continue;
    auto v = weights_tensor(m.weights, name);
    if (!v) continue;
    if (name == "per_layer_token_embd.weight")
      b->bytes_per_token += 2 * m.ple_heads_per_ngram * (v->len / v->ne1);
    else if (name.find("_exps.") != std::string::npos)
      b->bytes_per_token += v->len / m.config.n_expert * m.config.n_expert_used;
    else
      b->bytes_per_token += v->len;
  }
  slot = std::move(b);
  return *slot;
}

void BM_DecodeStreams(benchmark::State& state) {
  BenchModel& b = stream_model(static_cast<StreamKind>(state.range(0)));
  set_pool_threads(static_cast<std::size_t>(state.range(1)));
  const Model& m = b.model;
  SequenceState s = alloc_layer_caches(m, 8192);
  std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1);
  std::uint32_t token = 1;
  if (!embed_token_into(m, token, hidden) || !forward_step_into(m, s, hidden, s.next_pos, logits, token)) {
    state.SkipWithError("step failed");
    return;
  }
  const std::uint64_t allocations_before = torvex::fixture::allocation_count();
  for (auto _ : state) {
    if (!embed_token_into(m, token, hidden) || !forward_step_into(m, s, hidden, s.next_pos, logits, token)) {
      state.SkipWithError("step failed");
      break;
    }
    token = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  const double mb = static_cast<double>(b.bytes_per_token) / 1e6;
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/token"] = mb;
  state.counters["weight MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * mb, benchmark::Counter::kIsRate);
  state.counters["allocs/token"] =
      static_cast<double>(torvex::fixture::allocation_count() - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeStreams)
    ->ArgNames({"kind", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
