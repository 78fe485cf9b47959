// The CPU side of a GPU model's routed experts.
//
// - Worker: one decode row of one MoE layer whose 8 chosen experts all run
//   on the CPU expert worker, posted through the layer's mailbox block by the
//   benchmark thread (playing the device) and waited for: experts per second,
//   against the CPU model's own MoE block of the same layer and input (which
//   also routes and adds the shared expert).
// - The same for four rows in one step (32 expert uses, rows sharing
//   experts), which the worker runs grouped by expert.
// - Expert mailbox round trip: one row with one CPU choice of a tiny layer,
//   so the time is the mailbox's and the worker's wake-up, not the product.
// - Host-attention mailbox round trip: a request of one row and one 32-wide
//   head over one position, served by the polling loop on another thread.
// A Q8_0 model of width 1024, 32 experts of 512 rows, 8 used, is written to a
// temporary folder first. The machine is shared: read the figures with the
// load average printed at the end.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/platform.hpp"
#include "gguf/model_file.hpp"
#include "gpu_model/expert_worker.hpp"
#include "host_attn/host_attn.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/tiny_model.hpp"
#include "common/load_main.hpp"

namespace {

using namespace torvex;

struct Bench {
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file;
  std::shared_ptr<const Model> model;
};

// A mixture-of-experts model with attention heads of 128 (one head below),
// written to a temporary folder and loaded.
Bench* write_bench_model(std::uint64_t layers, std::uint64_t embd, std::uint64_t experts, std::uint64_t used,
                         std::uint64_t ff, QuantType type) {
  auto* m = new Bench();
  fixture::TinyModelOptions o;
  o.arch = "qwen3moe";
  o.hybrid = false;
  o.vocabulary = false;
  o.n_vocab = 256;
  o.n_layer = layers;
  o.n_embd = embd;
  o.n_head = embd / 128 > 0 ? embd / 128 : 1;
  o.n_head_kv = embd / 512 > 0 ? embd / 512 : 1;
  o.head_dim = embd / 128 > 0 ? 128 : embd;
  o.n_expert = experts;
  o.n_expert_used = used;
  o.n_ff_exp = ff;
  o.matrix_type = type;
  const std::string path = fixture::write_tiny_model(m->dir, o);
  m->file = std::make_unique<GgufFile>(open_model_gguf(path).value());
  m->model = std::make_shared<const Model>(load_model(*m->file, true).value());
  return m;
}

Bench& bench_model() {
  static Bench* b = write_bench_model(2, 1024, 32, 8, 512, QuantType::Q8_0);
  return *b;
}

std::vector<float> input_row(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.01f * static_cast<float>(static_cast<int>(i % 23) - 11);
  return x;
}

// Posts the filled mailbox block as one step per iteration and waits for
// the worker's answer; `experts` is the step's count of expert products.
template <class Worker>
void time_worker_steps(benchmark::State& state, Worker& w, std::uint32_t* blk, double experts) {
  const MailboxWait wait{std::chrono::milliseconds(2), std::chrono::microseconds(50), std::chrono::seconds(60)};
  for (auto _ : state) {
    const std::uint32_t s = w.post_step();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t>(blk[0]).store(s);
    if (!wait_mailbox_done(blk, s, wait)) state.SkipWithError("the worker did not answer");
  }
  state.counters["experts/s"] =
      benchmark::Counter(experts * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WorkerLayer(benchmark::State& state) {
  Bench& b = bench_model();
  fixture::HostBackend backend;
  auto w = spawn_cpu_expert_worker(b.model, backend, {1}).value();
  const MoeMailboxLayout lay = w->layout();
  const std::vector<float> x = input_row(1024);
  std::uint32_t* blk = w->block(1);
  for (std::uint32_t j = 0; j < 8; ++j) {
    blk[32 + j] = 3 * j + 1;
    blk[32 + 8 + j] = std::bit_cast<std::uint32_t>(0.125f);
    blk[32 + 16 + j] = static_cast<std::uint32_t>(-1);
  }
  blk[1] = 1;
  std::memcpy(blk + lay.h_words, x.data(), 4 * x.size());
  time_worker_steps(state, *w, blk, 8);
}
BENCHMARK(BM_WorkerLayer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Four rows of one layer in one step, each with its 8 experts on the CPU
// (rows share some experts): the worker groups the rows of each expert.
void BM_WorkerLayerFourRows(benchmark::State& state) {
  Bench& b = bench_model();
  fixture::HostBackend backend;
  auto w = spawn_cpu_expert_worker(b.model, backend, {1}).value();
  const MoeMailboxLayout lay = w->layout();
  std::uint32_t* blk = w->block(1);
  constexpr std::uint32_t rows = 4, k = 8, m = rows * k;
  for (std::uint32_t t = 0; t < rows; ++t) {
    for (std::uint32_t j = 0; j < k; ++j) {
      blk[32 + t * k + j] = (3 * j + 5 * t) % 32;
      blk[32 + m + t * k + j] = std::bit_cast<std::uint32_t>(0.125f);
      blk[32 + 2 * m + t * k + j] = static_cast<std::uint32_t>(-1);
    }
    const std::vector<float> x = input_row(1024);
    std::memcpy(blk + lay.h_words + t * 1024, x.data(), 4 * x.size());
  }
  blk[1] = rows;
  time_worker_steps(state, *w, blk, 32);
}
BENCHMARK(BM_WorkerLayerFourRows)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CpuMoeLayer(benchmark::State& state) {
  Bench& b = bench_model();
  SequenceState s = alloc_layer_caches(*b.model, 16);
  const std::vector<float> x = input_row(1024);
  std::vector<float> out(1024);
  for (auto _ : state) {
    if (!moe_block_ffn(*b.model, 1, x, out, s.scratch)) state.SkipWithError("moe block failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["experts/s"] = benchmark::Counter(8.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpuMoeLayer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The expert mailbox's own round trip: one row with one CPU choice of a
// layer 64 wide with experts of 32 rows, whose product costs next to nothing,
// so the time is the post, the worker's wake-up and the done word.
void BM_ExpertMailboxRoundTrip(benchmark::State& state) {
  static Bench* tiny = write_bench_model(1, 64, 4, 1, 32, QuantType::F32);
  fixture::HostBackend backend;
  auto w = spawn_cpu_expert_worker(tiny->model, backend, {0}).value();
  const std::vector<float> x = input_row(64);
  std::uint32_t* blk = w->block(0);
  blk[32] = 2;
  blk[33] = std::bit_cast<std::uint32_t>(1.0f);
  blk[34] = static_cast<std::uint32_t>(-1);
  blk[1] = 1;
  std::memcpy(blk + w->layout().h_words, x.data(), 4 * x.size());
  time_worker_steps(state, *w, blk, 1);
}
BENCHMARK(BM_ExpertMailboxRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HostAttnMailboxRoundTrip(benchmark::State& state) {
  const std::vector<std::uint16_t> cache(32, 0x3c00);  // f16 ones
  std::vector<float> q(32, 0.5f), part(34);
  std::vector<std::uint8_t> slots(8, 0);
  HostAttnTask task{q.data(), slots.data(), part.data(), cache.data(), cache.data(), 1, 1, 32, 1, 0.17f, 0};
  HostAttnMailbox mb{};
  std::atomic<bool> stop{false};
  std::thread server([&] { host_attn_serve_until(&mb, stop, HostAttnWait{}); });
  std::uint32_t seq = 0;
  const HostAttnWait wait{std::chrono::milliseconds(2), std::chrono::microseconds(50), std::chrono::seconds(60)};
  for (auto _ : state)
    if (!host_attn_request(&mb, &task, ++seq, wait)) state.SkipWithError("no answer");
  stop = true;
  server.join();
}
BENCHMARK(BM_HostAttnMailboxRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_with_load(argc, argv); }
