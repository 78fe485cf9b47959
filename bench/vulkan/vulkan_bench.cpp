// Host cost of the Vulkan back end's recording: one dispatch recorded into
// the open batch, one replay of a captured graph (the graph's command
// buffer of one dispatch queued behind the batch) and one recorded GEMV, in
// microseconds per call, with the heap allocations per call; and the
// device's GEMV throughput against its own `add` bandwidth. Runs on the first Vulkan device, or
// on Mesa's lavapipe when no GPU is there (the manifest found at configure
// time; CPU devices are admitted for the run). The device work itself is
// drained every 1,024 calls outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/run_env.hpp"
#include "quant/quant_type.hpp"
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

// Host cost of recording a one-row product (its input quantisation and the
// product, under the shared xq buffer's lock).
DeviceMatrix zero_matrix(Backend& b, QuantType t, std::uint64_t rows, std::uint64_t cols) {
  DeviceMatrix m;
  m.type = t;
  m.rows = rows;
  m.cols = cols;
  m.scale = 1.0f;
  m.buffer = *b.alloc(row_bytes(t, cols) * rows);
  (void)b.zero(m.buffer);
  m.data = m.buffer.addr;
  return m;
}

void BM_RecordGemv(benchmark::State& state) {
  Device* d = device();
  if (!d) return state.SkipWithError("no Vulkan device");
  Backend& b = *d->backend;
  const DeviceMatrix m = zero_matrix(b, QuantType::Q4K, 256, 1024);
  time_calls(state, b, [&] { return b.gemv(m, d->x.addr, d->y.addr); });
}

// Device throughput, each call waited for: a Q4_K GEMV's weight bytes per
// second against the bytes `add` moves per second (two reads, one write),
// the bandwidth the device shows for the simplest kernel.
void BM_GemvQ4K(benchmark::State& state) {
  Device* d = device();
  if (!d) return state.SkipWithError("no Vulkan device");
  Backend& b = *d->backend;
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0)), cols = 4096;
  const DeviceMatrix m = zero_matrix(b, QuantType::Q4K, rows, cols);
  GpuBuffer x = *b.alloc(cols * 4), y = *b.alloc(rows * 4);
  (void)b.zero(x);
  for (auto _ : state) {
    (void)b.gemv(m, x.addr, y.addr);
    (void)b.sync();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * row_bytes(QuantType::Q4K, cols) * rows));
}

void BM_AddBandwidth(benchmark::State& state) {
  Device* d = device();
  if (!d) return state.SkipWithError("no Vulkan device");
  Backend& b = *d->backend;
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  GpuBuffer x = *b.alloc(n * 4), y = *b.alloc(n * 4);
  (void)b.zero(x);
  (void)b.zero(y);
  for (auto _ : state) {
    (void)b.add(x.addr, y.addr, n);
    (void)b.sync();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 12));
}

// Fixed counts: the device work drained between the timed stretches costs
// far more than the recording itself on a CPU device.
BENCHMARK(BM_RecordDispatch)->Unit(benchmark::kMicrosecond)->Iterations(50000);
BENCHMARK(BM_GraphReplay)->Unit(benchmark::kMicrosecond)->Iterations(50000);
BENCHMARK(BM_RecordGemv)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_GemvQ4K)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AddBandwidth)->Arg(1 << 22)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
