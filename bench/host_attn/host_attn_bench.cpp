// Host attention speed against the machine's read bandwidth.
//
// - Read bandwidth: the cache buffer (over 2 GiB of random bytes) read by 1,
//   2, 4 and 8 threads of a pool of their own.
// - Requests of 32k and 128k positions: f16, q8 and q4 caches (q4 also on
//   the generic path that runs without AVX-512), 8 key/value heads, head
//   width 128 and 256, 1, 2, 4 or 8 query heads per key/value head, 1 or 4
//   query rows, on 1, 2, 4 and 8 threads. Each iteration serves the next
//   layer of caches laid over the buffer, so the keys and values come from
//   DRAM; GB/s counts the key and value bytes a request reads.
// - The overhead of a request of one position and of 1024 positions.
// - One thread's own speed, from its CPU time (so that time taken by other
//   processes on a loaded machine does not count): the read loop, and single
//   1024-position chunks through the route of each type, caches from DRAM.
// A summary table follows the runs, with the load average before and after.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/pool.hpp"
#include "common/memory.hpp"
#include "host_attn/chunks.hpp"

namespace {

using namespace torvex;

// Sizes here are binary MiB, while the reported rates divide by 1e9 and are decimal GB/s.
constexpr std::size_t kMiB = std::size_t{1} << 20;
// 2240 MiB in all. The read benchmarks stop 64 MiB short of the end, at 2176 MiB. Two caches of
// one shape must fit in it: at 512 bytes a row, 128k positions of 8 heads take 512 MiB a cache, so
// a K and V pair is 1 GiB and two layers fit. A longer or wider shape that no longer fits would
// make the layer count 0 and the layer modulo divide by zero.
constexpr std::size_t kBufferBytes = 2048 * kMiB + 192 * kMiB;
constexpr std::size_t kNkv = 8;
// The summary's last column is the 8-thread rate over the 1-thread rate, so it stays empty if
// either count is dropped from this list.
constexpr int kThreads[] = {1, 2, 4, 8};
constexpr std::size_t kLengths[] = {32 * 1024, 128 * 1024};
constexpr std::size_t kWidths[] = {128, 256};
constexpr std::size_t kGroups[] = {1, 2, 4, 8};
constexpr std::size_t kRows[] = {1, 4};
// Type and route: f16, q8, q4 on the detected route, q4 on the generic path.
constexpr const char* kForms[] = {"f16", "q8", "q4", "q4-generic"};

// Only the first line is read; if the file can't be opened the result is an empty string and the
// summary prints a blank load.
std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line;
}

// Pools are started on first use and kept in a static map until exit, so thread start-up falls
// outside the timed loops and the returned reference stays valid. The map has no lock: call this
// from the benchmark's main thread, not from pool workers.
WorkerPool& pool_of(int threads) {
  static std::map<int, std::unique_ptr<WorkerPool>> pools;
  auto& p = pools[threads];
  if (!p) {
    auto made = WorkerPool::start("bench-ha", static_cast<std::size_t>(threads));
    if (!made) invariant_broken(made.error().full());
    p = std::move(*made);
  }
  return *p;
}

// Random bytes in which no f16 value or scale is infinite or NaN.
const std::uint8_t* buffer() {
  // Filled once, on the first call, by the 8-thread pool. Benchmarks call buffer() before their
  // timed loop so that this fill is not measured.
  static std::unique_ptr<std::uint64_t[]> buf = torvex::bench::random_words(
      kBufferBytes / 8, [](std::size_t n, std::size_t grain, auto&& body) { pool_of(8).parallel_for(n, grain, body); });
  return reinterpret_cast<const std::uint8_t*>(buf.get());
}

using torvex::bench::read_range;

void BM_ReadBandwidth(benchmark::State& state) {
  // The pool has as many threads as the argument says, and the summary later compares attention
  // with the bandwidth at the same count.
  WorkerPool& pool = pool_of(static_cast<int>(state.range(0)));
  const std::uint8_t* buf = buffer();
  torvex::bench::run_read_bandwidth(state, buf, kBufferBytes - 64 * kMiB,
                                    [&](std::size_t n, std::size_t grain, auto&& body) { pool.parallel_for(n, grain, body); });
}

// One request shape with its query, positions and output; the caches move
// over the buffer from one iteration to the next.
struct Shape {
  // Holds raw pointers into the vectors below. Moving a Shape keeps them valid because the
  // vectors' storage moves along, but a copy's task would still point into the source, and
  // resizing a vector would leave its pointer dangling.
  HostAttnTask task{};
  std::vector<float> query, part;
  std::vector<std::uint8_t> slots;
  std::size_t cache_bytes = 0;  // one of K or V
  std::size_t layers = 0;
};

// Builds everything but the cache pointers: kc and vc stay null, and the caller must set them
// before serving the task.
Shape make_shape(std::uint32_t mode, std::size_t length, std::size_t hd, std::size_t group, std::size_t rows) {
  Shape s;
  const std::size_t nh = group * kNkv;
  s.cache_bytes = length * kNkv * kv_row_bytes(mode, hd);
  // How many K and V pairs fit in the buffer one after the other; the remainder is left unused.
  s.layers = kBufferBytes / (2 * s.cache_bytes);
  // The fixed seed gives equal shapes the same query in every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  s.query.resize(rows * nh * hd);
  for (float& x : s.query) x = normal(rng);
  // Each row and query head has hd + 2 output floats, two more than the head width.
  s.part.resize(rows * nh * (hd + 2));
  s.slots.assign(8 * rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    // The query rows take the last positions of the request: with 32768 positions and 4 rows they
    // are 32764 to 32767.
    const std::int32_t p = static_cast<std::int32_t>(length - rows + r);
    // Each row has an 8-byte slot whose first 4 bytes hold the position; the others stay zero. The
    // slots are a byte vector, hence memcpy instead of a store through an int32 pointer.
    std::memcpy(s.slots.data() + 8 * r, &p, 4);
  }
  s.task = HostAttnTask{s.query.data(), s.slots.data(), s.part.data(), nullptr, nullptr, nh, kNkv, hd, rows,
                        1.0f / std::sqrt(static_cast<float>(hd)), mode};
  return s;
}

// Works on a copy of the detected features, so the other forms still run on the detected route.
CpuFeatures generic_features() {
  CpuFeatures f = cpu_features();
  f.avx512f = f.avx512bw = f.avx512vnni = false;
  return f;
}

void BM_Attention(benchmark::State& state) {
  // The arguments are read in the order register_all passes them: form, length, head width, group,
  // rows, threads. A change there must be made here too.
  const int form = static_cast<int>(state.range(0));
  const std::size_t length = static_cast<std::size_t>(state.range(1));
  const std::size_t hd = static_cast<std::size_t>(state.range(2));
  const std::size_t group = static_cast<std::size_t>(state.range(3));
  const std::size_t rows = static_cast<std::size_t>(state.range(4));
  const int threads = static_cast<int>(state.range(5));
  // Forms 2 and 3 are both q4 and share mode 2; they differ only in the features passed on. Forms
  // 0 and 1 are their own mode.
  const std::uint32_t mode = form >= 2 ? 2u : static_cast<std::uint32_t>(form);
  const CpuFeatures features = form == 3 ? generic_features() : cpu_features();
  Shape s = make_shape(mode, length, hd, group, rows);
  WorkerPool& pool = pool_of(threads);
  const std::uint8_t* buf = buffer();
  std::size_t layer = 0;
  for (auto _ : state) {
    // A layer is its K cache directly followed by its V cache, so layer 1 starts at 2 *
    // cache_bytes.
    s.task.kc = buf + layer * 2 * s.cache_bytes;
    s.task.vc = buf + layer * 2 * s.cache_bytes + s.cache_bytes;
    serve_host_attention_on(s.task, pool, features);
    benchmark::DoNotOptimize(s.part.data());
    layer = (layer + 1) % s.layers;
  }
  // Keys and values count once per request, whatever the group and row counts, so GB/s falls when
  // more query heads or rows add work over the same bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * s.cache_bytes));
  // print_summary rebuilds this label letter by letter to find the result, for example "q4 32k
  // hd128 G1 r4 t8". Change both together.
  state.SetLabel(std::string(kForms[form]) + " " + std::to_string(length / 1024) + "k hd" + std::to_string(hd) + " G" +
                 std::to_string(group) + " r" + std::to_string(rows) + " t" + std::to_string(threads));
}

// Requests of 1 and 1024 positions (q4, hd 128, G 1, one row, 8 threads).
void BM_Overhead(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  Shape s = make_shape(2, length, 128, 1, 1);
  const std::uint8_t* buf = buffer();
  // The caches stay at the start of the buffer in every iteration, so unlike BM_Attention this
  // does not force reads from DRAM.
  s.task.kc = buf;
  s.task.vc = buf + s.cache_bytes;
  WorkerPool& pool = pool_of(8);
  for (auto _ : state) {
    serve_host_attention_on(s.task, pool, cpu_features());
    benchmark::DoNotOptimize(s.part.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * s.cache_bytes));
}


// One thread, CPU time: the read loop over the buffer in 64 MiB pieces.
void BM_ReadCpu(benchmark::State& state) {
  const std::uint8_t* buf = buffer();
  constexpr std::size_t kPiece = 64 * kMiB;
  // 2176 MiB in pieces of 64 MiB make 34 pieces, read in turn so that a piece comes round again
  // only after the other 33.
  const std::size_t pieces = (kBufferBytes - 64 * kMiB) / kPiece;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_range(buf + i * kPiece, kPiece));
    i = (i + 1) % pieces;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

// One thread, CPU time: single 1024-position chunks of a 128k request.
void BM_ChunkCpu(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  const std::size_t hd = static_cast<std::size_t>(state.range(1));
  const std::size_t group = static_cast<std::size_t>(state.range(2));
  const std::size_t rows = static_cast<std::size_t>(state.range(3));
  const std::uint32_t mode = form >= 2 ? 2u : static_cast<std::uint32_t>(form);
  const CpuFeatures features = form == 3 ? generic_features() : cpu_features();
  constexpr std::size_t kLength = 128 * 1024;
  Shape s = make_shape(mode, kLength, hd, group, rows);
  // Every row sits at the last position, 131071, so no chunk of the request lies beyond a row's
  // position.
  const std::vector<std::uint64_t> positions(rows, kLength - 1);
  const std::uint8_t* buf = buffer();
  const std::size_t chunks = kLength / kHostAttnChunk;
  std::size_t layer = 0, chunk = 0;
  for (auto _ : state) {
    s.task.kc = buf + layer * 2 * s.cache_bytes;
    s.task.vc = buf + layer * 2 * s.cache_bytes + s.cache_bytes;
    ChunkPartial part = attend_chunk_dispatch(s.task, s.query, positions, chunk, features);
    benchmark::DoNotOptimize(part.acc.data());
    // With 1024-position chunks there are 128 of them. 37 shares no factor with 128, so the walk
    // 0, 37, 74, 111, 20 and so on meets each chunk once before it returns to 0, and only then
    // does the layer change. A step sharing a factor with the chunk count would skip chunks.
    chunk = (chunk + 37) % chunks;
    if (chunk == 0) layer = (layer + 1) % s.layers;
  }
  // One iteration reads one chunk's share of both caches, 1/128 of the pair.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * s.cache_bytes / chunks));
  state.SetLabel(std::string(kForms[form]) + " hd" + std::to_string(hd) + " G" + std::to_string(group) + " r" +
                 std::to_string(rows));
}

// The names given here are the ones ReportRuns compares with. Runs on a pool use real time, since
// the calling thread's CPU time would miss the workers; read_cpu and chunk_cpu leave that out and
// are rated by CPU time.
void register_all() {
  for (int t : kThreads)
    benchmark::RegisterBenchmark("read_bandwidth", BM_ReadBandwidth)->Arg(t)->UseRealTime()->MinTime(0.5);
  // 2 lengths, 4 forms, 2 widths, 4 groups, 2 row counts and 4 thread counts make 512 attention
  // runs.
  for (std::size_t len : kLengths)
    for (int form = 0; form < 4; ++form)
      for (std::size_t hd : kWidths)
        for (std::size_t g : kGroups)
          for (std::size_t rows : kRows)
            for (int t : kThreads)
              benchmark::RegisterBenchmark("attention", BM_Attention)
                  ->Args({form, static_cast<std::int64_t>(len), static_cast<std::int64_t>(hd),
                          static_cast<std::int64_t>(g), static_cast<std::int64_t>(rows), t})
                  ->UseRealTime()
                  ->MinTime(0.1);
  for (int len : {1, 1024})
    benchmark::RegisterBenchmark("request_overhead", BM_Overhead)->Arg(len)->UseRealTime()->MinTime(0.3);
  benchmark::RegisterBenchmark("read_cpu", BM_ReadCpu)->MinTime(0.5);
  for (int form = 0; form < 4; ++form)
    for (std::size_t hd : kWidths)
      for (std::size_t g : kGroups)
        for (std::size_t rows : kRows)
          benchmark::RegisterBenchmark("chunk_cpu", BM_ChunkCpu)
              ->Args({form, static_cast<std::int64_t>(hd), static_cast<std::int64_t>(g), static_cast<std::int64_t>(rows)})
              ->MinTime(0.2);
}

// Prints the usual console lines and also keeps each run's figure, so that print_summary can
// relate runs to each other once all have finished.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs and aggregates such as means are left out. With repetitions, a later one
      // overwrites the earlier under the same key.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto bps = r.counters.find("bytes_per_second");
      const double gbs = bps != r.counters.end() ? bps->second.value / 1e9 : 0.0;
      const std::string name = r.run_name.function_name;
      if (name == "read_bandwidth") {
        // These benchmarks take a single argument, so the argument string is a plain number that
        // stoi can parse, here the thread count.
        read_[std::stoi(r.run_name.args)] = gbs;
      } else if (name == "attention") {
        attention_[r.report_label] = gbs;
      } else if (name == "read_cpu") {
        read_cpu_ = gbs;
      } else if (name == "chunk_cpu") {
        chunk_cpu_[r.report_label] = gbs;
      } else if (name == "request_overhead") {
        // The adjusted time is per iteration in the benchmark's time unit, nanoseconds by default,
        // so 1e3 gives microseconds. Setting another unit on request_overhead would falsify this
        // column.
        overhead_us_[std::stoi(r.run_name.args)] = r.GetAdjustedRealTime() / 1e3;
      }
    }
  }

  void print_summary(const std::string& load_before, const std::string& load_after) const {
    std::printf("\n=== Summary ===\n\nLoad average before: %s\nLoad average after:  %s\n", load_before.c_str(),
                load_after.c_str());
    std::printf("\nRead bandwidth (%zu MiB, pool threads)\n", (kBufferBytes - 64 * kMiB) / kMiB);
    for (const auto& [t, g] : read_) std::printf("  %d thread%s  %7.2f GB/s\n", t, t == 1 ? " " : "s", g);
    std::printf("\nAttention requests (8 key/value heads): GB/s of keys and values, %% of read bandwidth at the "
                "same thread count, t8/t1\n");
    std::printf("  %-11s %-5s %-6s %-3s %-3s", "type", "len", "hd", "G", "rows");
    for (int t : kThreads) std::printf("   t%-2d GB/s    %%", t);
    std::printf("   t8/t1\n");
    for (std::size_t len : kLengths)
      for (int form = 0; form < 4; ++form)
        for (std::size_t hd : kWidths)
          for (std::size_t g : kGroups)
            for (std::size_t rows : kRows) {
              const std::string key = std::string(kForms[form]) + " " + std::to_string(len / 1024) + "k hd" +
                                      std::to_string(hd) + " G" + std::to_string(g) + " r" + std::to_string(rows);
              // Labels sort as strings and "t" comes just before "u", so the two bounds are equal
              // exactly when no label starts with the key and " t". A shape left out by a filter
              // then gets no row.
              if (attention_.lower_bound(key + " t") == attention_.lower_bound(key + " u")) continue;  // not run
              std::printf("  %-11s %-5s %-6zu %-3zu %-4zu", kForms[form], (std::to_string(len / 1024) + "k").c_str(), hd,
                          g, rows);
              // Zero means not measured; the ratio is printed only when both the 1-thread and the
              // 8-thread run exist.
              double g1 = 0, g8 = 0;
              for (int t : kThreads) {
                const auto it = attention_.find(key + " t" + std::to_string(t));
                const auto rb = read_.find(t);
                if (it == attention_.end()) {
                  std::printf("  %9s %5s", "-", "-");
                  continue;
                }
                if (t == 1) g1 = it->second;
                if (t == 8) g8 = it->second;
                // For example, 45 GB/s of attention against 60 GB/s of reading is 75%. Without a
                // read result for this thread count it shows 0%.
                const double pct = rb != read_.end() && rb->second > 0 ? 100.0 * it->second / rb->second : 0.0;
                std::printf("  %9.2f %4.0f%%", it->second, pct);
              }
              if (g1 > 0 && g8 > 0)
                std::printf("   %5.2fx\n", g8 / g1);
              else
                std::printf("   %6s\n", "-");
            }
    std::printf("\nOne thread by its CPU time: read loop %.2f GB/s; 1024-position chunks of keys and values from "
                "DRAM, GB/s and %% of the read loop\n",
                read_cpu_);
    std::printf("  %-11s %-6s %-3s %-4s %9s %6s\n", "type", "hd", "G", "rows", "GB/s", "%");
    for (int form = 0; form < 4; ++form)
      for (std::size_t hd : kWidths)
        for (std::size_t g : kGroups)
          for (std::size_t rows : kRows) {
            // Must match the label set in BM_ChunkCpu, which has no length or thread part.
            const std::string key = std::string(kForms[form]) + " hd" + std::to_string(hd) + " G" + std::to_string(g) +
                                    " r" + std::to_string(rows);
            const auto it = chunk_cpu_.find(key);
            if (it == chunk_cpu_.end()) continue;
            std::printf("  %-11s %-6zu %-3zu %-4zu %9.2f %5.0f%%\n", kForms[form], hd, g, rows, it->second,
                        read_cpu_ > 0 ? 100.0 * it->second / read_cpu_ : 0.0);
          }
    std::printf("\nRequest overhead (q4, hd 128, G 1, one row, 8 threads)\n");
    for (const auto& [len, us] : overhead_us_) std::printf("  %4d position%s  %9.1f us/request\n", len, len == 1 ? " " : "s", us);
  }

 private:
  // Thread count to GB/s.
  std::map<int, double> read_;
  // Full run label, thread count included, to GB/s.
  std::map<std::string, double> attention_;
  // Number of positions to microseconds per request.
  std::map<int, double> overhead_us_;
  double read_cpu_ = 0.0;
  std::map<std::string, double> chunk_cpu_;
};

}  // namespace

// Initialize takes the library's own flags out of argv, so whatever is left is unknown and ends
// the program with 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const CpuFeatures& f = cpu_features();
  std::printf("processors %u, AVX-512 F %d BW %d VNNI %d\n", processor_count(), f.avx512f, f.avx512bw, f.avx512vnni);
  // Read before the runs, since they raise the load themselves; the second reading is taken once
  // they are over.
  const std::string before = loadavg();
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary(before, loadavg());
  benchmark::Shutdown();
  return 0;
}
