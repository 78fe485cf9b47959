// Decode and pp512 of the gemma4 engine on a Gemma-4-shaped builder model of
// about 200 MB of Q8_0 weights (16 blocks of width 1024, five sliding-window
// blocks to one global, a dense feed-forward of 3072), beside the main
// engine's dense bench model and the machine's read bandwidth. Counters:
// tokens per second, the weight bytes a decode step reads (every matrix but
// the embedding table, which is also the output projection and counted once)
// and the share of the read-bandwidth bound (bytes per token x tokens per
// second / read bandwidth) the decode reaches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/pool.hpp"
#include "common/bench_model.hpp"
#include "common/memory.hpp"
#include "families/gemma4/gemma4.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

// 1 GiB, far larger than processor caches, so repeated passes over it measure memory rather than
// cache.
constexpr std::size_t kBandwidthBytes = std::size_t{1} << 30;

// Shared slot between benchmarks: BM_ReadBandwidth writes it and share_counter reads it. It stays
// 0 when a filter leaves that benchmark out.
double& read_bandwidth() {
  static double bytes_per_second = 0;
  return bytes_per_second;
}

// Members are destroyed in reverse order, so the model goes before the file it was loaded from,
// and the file before its temporary directory.
struct Gemma4Bench {
  fixture::TempDir dir;
  GgufFile file;
  Gemma4Model model;
  std::uint64_t bytes_per_token = 0;
};

// Builds, writes and loads the model on the first call and hands out the same instance afterwards.
// Sequence state therefore carries over between benchmarks, and each one resets it before use.
Gemma4Bench& gemma4_bench() {
  static std::unique_ptr<Gemma4Bench> b = [] {
    auto x = std::make_unique<Gemma4Bench>();
    fixture::Gemma4Shape s;
    s.blocks = 16;
    s.width = 1024;
    s.heads = 8;
    s.kv_heads.assign(16, 2);
    s.sliding.clear();
    // Every sixth block is global: i = 5 and i = 11 give false, the other fourteen are sliding,
    // including the trailing 12 to 15.
    for (int i = 0; i < 16; ++i) s.sliding.push_back(i % 6 != 5);
    s.window = 512;
    s.d_swa = 128;
    s.d_global = 128;
    s.ff = 3072;
    s.type = QuantType::Q8_0;
    fixture::FamilyModelOptions o = fixture::gemma4_options(s);
    o.vocabulary = fixture::FamilyVocabulary::Small;
    x->file = open_model_gguf(fixture::write_family_model(x->dir, o, "gemma4-bench.gguf")).value();
    x->model = gemma4_load_model(x->file).value();
    for (const auto& [name, t] : x->file.tensors) {
      // One-dimensional tensors are left out of the count, and the embedding is skipped here
      // because it is added once below.
      if (name == "token_embd.weight" || t.dims.size() < 2) continue;
      auto m = load_mat_host(x->file, name);
      if (m) x->bytes_per_token += m->len;
    }
    x->bytes_per_token += x->model.token_embd.len;  // the output projection
    // Goes to stderr so that it stays out of the benchmark report on stdout.
    std::fprintf(stderr, "gemma4 bench model: %.1f MB read per decoded token\n",
                 static_cast<double>(x->bytes_per_token) / 1e6);
    return x;
  }();
  return *b;
}

void BM_ReadBandwidth(benchmark::State& state) {
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  // Static because the library may call this function several times while it settles the iteration
  // count; the 134,217,728 words are filled only once.
  static auto buf = bench::random_words(kBandwidthBytes / 8, [](std::size_t n, std::size_t g, auto&& f) {
    parallel_for(n, g, f);
  });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.get());
  // The clock starts after the buffer is filled, so the fill does not lower the bandwidth.
  const auto t0 = std::chrono::steady_clock::now();
  bench::run_read_bandwidth(state, bytes, kBandwidthBytes, [](std::size_t n, std::size_t g, auto&& f) {
    parallel_for(n, g, f);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Takes one iteration as one pass over the buffer: 40 iterations in 2 s give about 21.5 GB/s. A
  // later call overwrites the value of an earlier one.
  read_bandwidth() = static_cast<double>(state.iterations()) * kBandwidthBytes / seconds;
}
// Registered ahead of the decode benchmarks, which run after it and need its result for their
// share.
BENCHMARK(BM_ReadBandwidth)->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// For example, 50 tokens/s at 200 MB per token against 40 GB/s gives a share of 0.25. The caller
// passes its own wall time for the loop.
void share_counter(benchmark::State& state, double mb_per_token, double seconds) {
  const double tok_s = static_cast<double>(state.iterations()) / seconds;
  state.counters["MB/token"] = mb_per_token;
  // Without a measured bandwidth the counter is omitted instead of dividing by zero.
  if (read_bandwidth() > 0) state.counters["bw share"] = tok_s * mb_per_token * 1e6 / read_bandwidth();
}

// Greedy decoding in which each step's best token feeds the next, so steps depend on each other
// and run strictly in order.
void BM_Gemma4Decode(benchmark::State& state) {
  Gemma4Bench& b = gemma4_bench();
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  gemma4_reset_sequence(b.model);
  std::uint32_t token = 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto row = embed_row_scaled(b.model.token_embd, b.model.hparams.embedding_length, token);
    if (!row) {
      state.SkipWithError("embedding failed");
      break;
    }
    auto logits = gemma4_forward_step(b.model, token, std::move(*row), true);
    if (!logits) {
      state.SkipWithError("step failed");
      break;
    }
    // On equal logits max_element returns the first, so the lowest id wins.
    token = static_cast<std::uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
    // Restarting at 2048 tokens bounds the context and with it the cost of a step. The current
    // token is kept, and the reset falls within the timed loop.
    if (b.model.tokens.size() >= 2048) gemma4_reset_sequence(b.model);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  share_counter(state, static_cast<double>(b.bytes_per_token) / 1e6, seconds);
}
// Real time is needed because the pool's workers do the computing, which the calling thread's CPU
// time would not show.
BENCHMARK(BM_Gemma4Decode)->ArgName("threads")->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The benchmark argument is the prompt length here, not the thread count, which is fixed at 8.
void BM_Gemma4Prefill(benchmark::State& state) {
  Gemma4Bench& b = gemma4_bench();
  set_pool_threads(8);
  std::vector<std::uint32_t> prompt(static_cast<std::size_t>(state.range(0)));
  // Gives a repeatable spread of ids below 250: 11, 48, 85, and at i = 7 the sum 270 wraps to 20.
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((i * 37 + 11) % 250);
  for (auto _ : state) {
    // Each iteration must start from an empty sequence, or the prompt would be appended to the
    // previous one.
    gemma4_reset_sequence(b.model);
    if (!gemma4_forward(b.model, prompt)) {
      state.SkipWithError("prefill failed");
      break;
    }
  }
  // Counts prompt tokens, not passes: 10 iterations of 512 make 5120 tokens.
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations() * prompt.size()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gemma4Prefill)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The main engine's dense bench model at the same thread count.
struct MainBench {
  fixture::TempDir dir;
  GgufFile file;
  Model model;
  std::uint64_t bytes_per_token = 0;
};

// Built once like gemma4_bench, but the sequence state is kept outside it, in the benchmark that
// decodes.
MainBench& main_bench() {
  static std::unique_ptr<MainBench> b = [] {
    auto x = std::make_unique<MainBench>();
    x->file = open_model_gguf(fixture::write_tiny_model(x->dir, bench::dense_bench_model_options(false), "main"))
                  .value();
    x->model = load_model(x->file, true).value();
    for (const auto& [name, t] : x->file.tensors) {
      if (name == "token_embd.weight") continue;
      // Names that weights_tensor does not find add nothing to the count.
      if (auto v = weights_tensor(x->model.weights, name)) x->bytes_per_token += v->len;
    }
    return x;
  }();
  return *b;
}

void BM_MainDecode(benchmark::State& state) {
  MainBench& b = main_bench();
  set_pool_threads(static_cast<std::size_t>(state.range(0)));
  const Model& m = b.model;
  // A fresh state per call, with room for 8192 positions, so nothing carries over from an earlier
  // run.
  SequenceState s = alloc_layer_caches(m, 8192);
  // Both buffers are reused by every step, sized to the model width and to the output's row count.
  std::vector<float> hidden(m.config.n_embd), logits(m.output.ne1);
  std::uint32_t token = 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The order matters: the embedding fills hidden before the step reads it, and a failed
    // embedding short-circuits the step.
    if (!embed_token_into(m, token, hidden) || !forward_step_into(m, s, hidden, s.next_pos, logits, token)) {
      state.SkipWithError("step failed");
      break;
    }
    token = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  share_counter(state, static_cast<double>(b.bytes_per_token) / 1e6, seconds);
}
BENCHMARK(BM_MainDecode)->ArgName("threads")->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
