// The engine loop of `serve --parallel`:
//
// - EngineLoopStep: the host cost of one batched step of four slots: four
//   step jobs sent over the engine channel as the request threads send them,
//   filed by poll_slot_queue, run by batch_decode_step against a scripted
//   slot engine that computes nothing, and the four replies received. The
//   figure is the time per batched step.
// - RowsPass/n: the aggregate decode rate (tokens per second over all slots)
//   of n busy slots stepping together through the rows pass on the first
//   Vulkan device (lavapipe with TORVEX_VK_ALLOW_CPU=1), a tiny dense model.
//   Skipped without a Vulkan device.
// The machine is shared: read the figures with the load average.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "backend_factory/factory.hpp"
#include "gguf/model_file.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/step_rows.hpp"
#include "model/model.hpp"
#include "slot/scheduler.hpp"
#include "support/gguf_fixture.hpp"
#include "support/script_slots.hpp"
#include "support/tiny_model.hpp"

namespace {

using namespace torvex;
using namespace std::chrono_literals;

void EngineLoopStep(benchmark::State& state) {
  constexpr std::uint64_t kSlots = 4;
  ScriptSlots engine(kSlots);
  SlotScheduler s = make_slot_scheduler(kSlots);
  s.decoding.assign(kSlots, 1);
  auto [tx, inbox] = make_job_channel();
  for (auto _ : state) {
    std::vector<ReplyReceiver<Result<StepAnswer>>> replies;
    for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
      auto [reply, rx] = make_reply<Result<StepAnswer>>();
      (void)tx.send(StepJob{slot, 1, false, std::move(reply)});
      replies.push_back(std::move(rx));
    }
    poll_slot_queue(s, engine, inbox, 0ns);
    batch_decode_step(s, engine);
    for (auto& rx : replies) benchmark::DoNotOptimize(rx.wait());
    engine.log.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EngineLoopStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Rows {
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file;
  std::shared_ptr<const Model> model;
};

Rows& rows_model() {
  static Rows* r = [] {
    auto* x = new Rows();
    fixture::TinyModelOptions o;
    o.arch = "qwen3";
    o.hybrid = false;
    o.vocabulary = false;
    o.n_vocab = 96;
    o.n_layer = 3;
    o.n_embd = 64;
    o.n_head = 4;
    o.n_head_kv = 2;
    o.head_dim = 64;
    o.n_ff = 96;
    x->file = std::make_unique<GgufFile>(open_model_gguf(fixture::write_tiny_model(x->dir, o)).value());
    x->model = std::make_shared<const Model>(load_model(*x->file, false).value());
    return x;
  }();
  return *r;
}

void RowsPass(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto backend = open_backend("vulkan", 0);
  if (!backend) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  GpuLoadArgs a;
  a.ctx = 4096;
  a.parallel = 4;
  auto g = load_gpu_model(rows_model().model, std::move(*backend), a);
  if (!g) {
    state.SkipWithError(g.error().message().c_str());
    return;
  }
  std::vector<StepRow> rows;
  for (std::uint64_t slot = 0; slot < n; ++slot) rows.push_back(StepRow{slot, static_cast<std::uint32_t>(slot + 1), false});
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    if (g->position + 1 >= a.ctx) {
      state.PauseTiming();
      for (std::uint64_t slot = 0; slot < 4; ++slot) {
        switch_slot(*g, slot);
        (void)reset_slot_sequence(*g);
      }
      state.ResumeTiming();
    }
    switch_slot(*g, 0);
    if (n == 1) {
      benchmark::DoNotOptimize(gpu_step_argmax(*g, 1));
    } else {
      auto r = step_rows(*g, rows);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    tokens += n;
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(RowsPass)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Shutdown();
  return 0;
}
