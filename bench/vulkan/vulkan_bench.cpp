// Host cost of the Vulkan back end's recording: one dispatch recorded into
// the open batch, and one replay of a captured graph (the graph's command
// buffer of one dispatch queued behind the batch), in microseconds per call, with the heap
// allocations per call (zero once warm). Runs on the first Vulkan device, or
// on Mesa's lavapipe when no GPU is there (the manifest found at configure
// time; CPU devices are admitted for the run). The device work itself is
// drained every 1,024 calls outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/run_env.hpp"
#include "support/alloc_counter.hpp"
#include "vulkan/device.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace {

using namespace torvex;

struct Device {
  std::unique_ptr<Backend> backend;
  GpuBuffer x, y;
};

Device* device() {
  static Device* d = [] {
    if (!std::getenv("VK_ICD_FILENAMES") && std::string_view(TORVEX_LVP_ICD) != "")
      ::setenv("VK_ICD_FILENAMES", TORVEX_LVP_ICD, 0);
    if (!std::getenv("LP_NUM_THREADS")) ::setenv("LP_NUM_THREADS", "2", 0);
    set_run_switch("TORVEX_VK_ALLOW_CPU", "");
    auto b = vulkan::vk_open(0, {});
    if (!b) return static_cast<Device*>(nullptr);
    auto* dev = new Device{std::move(*b), {}, {}};
    dev->x = *dev->backend->alloc(4096);
    dev->y = *dev->backend->alloc(4096);
    return dev;
  }();
  return d;
}

// Times `call` after one warm-up call, draining the device every 1,024 calls
// outside the timing, and counts the heap allocations per call.
template <class Call>
void time_calls(benchmark::State& state, Backend& b, const Call& call) {
  (void)call();
  (void)b.sync();
  std::uint64_t calls = 0, allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = fixture::allocation_count();
    benchmark::DoNotOptimize(call());
    allocs += fixture::allocation_count() - before;
    if (++calls % 1024 == 0) {
      state.PauseTiming();
      (void)b.sync();
      state.ResumeTiming();
    }
  }
  (void)b.sync();
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_RecordDispatch(benchmark::State& state) {
  Device* d = device();
  if (!d) return state.SkipWithError("no Vulkan device");
  Backend& b = *d->backend;
  time_calls(state, b, [&] { return b.add(d->x.addr, d->y.addr, 1024); });
}

void BM_GraphReplay(benchmark::State& state) {
  Device* d = device();
  if (!d) return state.SkipWithError("no Vulkan device");
  Backend& b = *d->backend;
  const WorkFn work = [&]() -> Result<void> {
    return b.add(d->x.addr, d->y.addr, 1024);
  };
  time_calls(state, b, [&] { return b.graph(1, work); });
}

// Fixed counts: the device work drained between the timed stretches costs
// far more than the recording itself on a CPU device.
BENCHMARK(BM_RecordDispatch)->Unit(benchmark::kMicrosecond)->Iterations(50000);
BENCHMARK(BM_GraphReplay)->Unit(benchmark::kMicrosecond)->Iterations(50000);

}  // namespace

BENCHMARK_MAIN();
