// Worker pool costs: the round trip of an empty parallel loop (publish, wake,
// claim, finish, return) and the memory read bandwidth that a parallel sum over
// a large buffer reaches, each for 1, 2, 4 and 8 threads. Ends with a summary.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/pool.hpp"

namespace {

using torvex::parallel_for;

constexpr std::size_t kBufferBytes = std::size_t{1} << 30;  // 1 GiB
// The buffer divides evenly into 256 pieces (1 GiB / 4 MiB), so loops over piece indices cover it
// with no remainder. A piece must stay a multiple of 64 bytes, the step of sum_bytes.
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;   // per chunk

// An empty loop with one chunk per thread: the pure dispatch and barrier cost.
void BM_EmptyLoop(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  torvex::set_pool_threads(threads);
  parallel_for(threads, 1, [](std::size_t, std::size_t) {});  // start the workers
  // The index is passed to DoNotOptimize so that the compiler keeps the body; what remains to time
  // is the pool's own work.
  for (auto _ : state) parallel_for(threads, 1, [](std::size_t b, std::size_t) { benchmark::DoNotOptimize(b); });
}

// An empty loop of 128 chunks, the shape of a row-parallel product of 4096
// rows in chunks of 32.
void BM_EmptyLoop128(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  torvex::set_pool_threads(threads);
  // The chunk count stays at 128 for every thread count, so at 8 threads each thread claims 16
  // chunks on average, against one in BM_EmptyLoop.
  for (auto _ : state) parallel_for(128, 1, [](std::size_t b, std::size_t) { benchmark::DoNotOptimize(b); });
}

// Owns memory from std::aligned_alloc, which std::free releases.
struct Buffer {
  std::uint8_t* data = nullptr;
  ~Buffer() { std::free(data); }
};

// The static is filled on the first call and shared by all later runs, so the 1 GiB fill happens
// once. That first call also changes the pool's thread count, so a caller must set its own count
// afterwards.
const std::uint8_t* random_buffer() {
  static Buffer buf = [] {
    Buffer b;
    b.data = static_cast<std::uint8_t*>(std::aligned_alloc(64, kBufferBytes));
    torvex::set_pool_threads(0);
    parallel_for(kBufferBytes / kPieceBytes, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        // Each piece has its own seed, taken from its index, so the contents do not depend on
        // which thread fills it. The + 1 keeps piece 0 from seeding with zero, a state the
        // xorshift steps below would never leave.
        std::uint64_t x = 0x9E3779B97F4A7C15ull * (p + 1);
        auto* words = reinterpret_cast<std::uint64_t*>(b.data + p * kPieceBytes);
        for (std::size_t i = 0; i < kPieceBytes / 8; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          words[i] = x;
        }
      }
    });
    return b;
  }();
  return buf.data;
}

// Needs p aligned to 32 bytes and n a multiple of 64. The SAD against zero adds each group of 8
// bytes into a 64-bit lane, at most 2040 a step, so a piece cannot overflow it. For 64 bytes of
// value 1, each lane of both accumulators gets 8, the merged lanes hold 16 and the result is 64.
std::uint64_t sum_bytes(const std::uint8_t* p, std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t i = 0; i < n; i += 64) {
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)), zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Sums every byte of a 1 GiB buffer of random bytes in 4 MiB chunks.
void BM_ReadBandwidth(benchmark::State& state) {
  // Must come before set_pool_threads below, because the first call resizes the pool for its fill.
  const std::uint8_t* data = random_buffer();
  const auto threads = static_cast<std::size_t>(state.range(0));
  torvex::set_pool_threads(threads);
  std::uint64_t expected = 0;
  // The reference sum is taken on the calling thread, outside the timed loop.
  for (std::size_t off = 0; off < kBufferBytes; off += kPieceBytes) expected += sum_bytes(data + off, kPieceBytes);
  for (auto _ : state) {
    std::atomic<std::uint64_t> total{0};
    parallel_for(kBufferBytes / kPieceBytes, 1, [&](std::size_t first, std::size_t last) {
      std::uint64_t s = 0;
      for (std::size_t p = first; p < last; ++p) s += sum_bytes(data + p * kPieceBytes, kPieceBytes);
      // Relaxed order is enough: only the sum matters, and it is read after the loop has returned.
      // Adding once per claimed range keeps the shared counter out of the inner loop.
      total.fetch_add(s, std::memory_order_relaxed);
    });
    if (total.load() != expected) state.SkipWithError("wrong sum");
  }
  // This yields the bytes_per_second counter that SummaryReporter looks up by name.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

// Real time is used because the work is spread over pool threads, which the main thread's CPU time
// would miss. The unit must match the summary's microsecond columns.
BENCHMARK(BM_EmptyLoop)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyLoop128)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBandwidth)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps the figures for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    // -1 marks a figure that was not measured, for example when a filter left that benchmark out;
    // figure() prints it as a dash.
    double empty_us = -1, empty128_us = -1, gbps = -1;
  };
  std::map<int, Row> rows;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs and aggregates such as mean or median are skipped. With repetitions, the last
      // one overwrites the earlier figures.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string& args = r.run_name.args;
      // For "threads:8" the text after the colon is "8". Without a colon, npos + 1 wraps to 0 and
      // the whole string is parsed.
      const int threads = std::atoi(args.substr(args.find(':') + 1).c_str());
      Row& row = rows[threads];
      const std::string& fn = r.run_name.function_name;
      if (fn == "BM_EmptyLoop") row.empty_us = r.GetAdjustedRealTime();
      if (fn == "BM_EmptyLoop128") row.empty128_us = r.GetAdjustedRealTime();
      if (fn == "BM_ReadBandwidth") {
        auto it = r.counters.find("bytes_per_second");
        // Decimal gigabytes: 1 GiB read in 50 ms gives 21.5, not 20.
        if (it != r.counters.end()) row.gbps = it->second.value / 1e9;
      }
    }
  }
};

// fmt::runtime is needed because the format string is a parameter, not a compile-time constant.
std::string figure(double v, const char* f) { return v < 0 ? std::string("-") : fmt::format(fmt::runtime(f), v); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fmt::print("\nworker pool summary\n");
  fmt::print("{:>7}  {:>17}  {:>20}  {:>17}\n", "threads", "empty loop (us)", "128-chunk loop (us)", "read (GB/s)");
  for (const auto& [threads, row] : reporter.rows)
    fmt::print("{:>7}  {:>17}  {:>20}  {:>17}\n", threads, figure(row.empty_us, "{:.2f}"), figure(row.empty128_us, "{:.2f}"),
               figure(row.gbps, "{:.1f}"));
  return 0;
}
