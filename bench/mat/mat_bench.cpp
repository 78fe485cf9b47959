// Matrix-layer products against the machine's read bandwidth and against
// the products they replace.
//
// - Read bandwidth: a 1 GiB buffer of random bytes read by the pool.
// - mat_vec on Q8_0 and Q4_K matrices laid over the buffer (each iteration on
//   the next matrix, so weights come from DRAM), beside matvec_rows_parallel
//   on the same weights.
// - cpu_mat_vec_multi over eight expert matrices (each with its own input)
//   against eight mat_vec calls.
// - mat_mul_rows with 8 rows against eight mat_vec calls.
// After the runs a summary table gives GB/s, shares of the read bandwidth and
// the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "common/memory.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/products.hpp"

namespace {

using torvex::Mat;
using torvex::QuantType;

// 1 << 30 bytes is 1 GiB in binary units, whereas the rates reported further down are in decimal
// GB (divided by 1e9).
constexpr std::size_t kBufferBytes = std::size_t{1} << 30;

// The function-local static is filled once, on the first call, and keeps ownership for the life of
// the process. Later calls return the same bytes, so every benchmark here reads the same memory
// and callers must not free the pointer.
const std::uint8_t* random_buffer() {
  static std::unique_ptr<std::uint64_t[]> buf = torvex::bench::random_words(
      kBufferBytes / 8, [](std::size_t n, std::size_t grain, auto&& body) { torvex::parallel_for(n, grain, body); });
  return reinterpret_cast<const std::uint8_t*>(buf.get());
}

using torvex::bench::random_floats;

// Matrix k of rows x cols laid over the buffer (k taken modulo the count that fits).
Mat buffer_mat(QuantType t, std::size_t rows, std::size_t cols, std::size_t k, bool experts = false) {
  // A matrix must fit in the buffer at least once: if bytes exceeded kBufferBytes, the count in
  // the modulo below would be zero. For a 2048 x 4096 Q4_K matrix a row takes 2304 bytes, so bytes
  // is 4718592 and 227 matrices fit; k = 227 wraps back to offset 0.
  const std::size_t bytes = torvex::row_bytes(t, cols) * rows;
  Mat m;
  m.data = random_buffer() + (k % (kBufferBytes / bytes)) * bytes;
  m.len = bytes;
  m.rows = rows;
  m.cols = cols;
  m.quant = t;
  m.experts = experts;
  m.name = "bench.weight";
  return m;
}

// Benchmark arguments index this array, and main registers indices 0 and 1 with a literal bound. A
// new type therefore needs that bound raised as well, while the summary loops follow the array by
// themselves.
constexpr QuantType kTypes[] = {QuantType::Q8_0, QuantType::Q4K};
constexpr std::size_t kRows = 14336, kCols = 4096;

void BM_ReadBandwidth(benchmark::State& state) {
  torvex::bench::run_read_bandwidth(state, random_buffer(), kBufferBytes, [](std::size_t n, std::size_t grain, auto&& body) { torvex::parallel_for(n, grain, body); });
}

// range(0): type; range(1): 0 mat_vec, 1 matvec_rows_parallel.
void BM_MatVec(benchmark::State& state) {
  const QuantType t = kTypes[state.range(0)];
  const bool plain = state.range(1) == 1;
  const std::vector<float> x = random_floats(kCols, 1);
  std::vector<float> y(kRows);
  std::size_t next = 0;
  // The kernel is chosen once, outside the timed loop; only the rows_parallel branch uses it.
  const torvex::RowKernel kernel = torvex::select_row_kernel(torvex::quant_code(t));
  for (auto _ : state) {
    const Mat m = buffer_mat(t, kRows, kCols, next++);
    if (plain) {
      // Quantizing the input sits inside the timed loop, so its cost counts towards the
      // rows_parallel figure.
      const auto act = torvex::quantize_q8k(x);
      torvex::matvec_rows_parallel(torvex::mat_view(m), act.data(), act.size(), y, kernel);
    } else {
      torvex::mat_vec(m, x, y);
    }
    benchmark::DoNotOptimize(y.data());
  }
  // Only weight bytes are counted, not the input or output vectors, which lets the rate be set
  // against the read bandwidth.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * torvex::row_bytes(t, kCols) * kRows));
  // The label doubles as the key under which the reporter stores this run. print_summary rebuilds
  // the same strings, so a change of wording here must be made there too, or the summary shows
  // zeros.
  state.SetLabel(std::string(plain ? "rows_parallel " : "mat_vec ") + torvex::quant_type_name(t));
}

// Eight expert matrices of 2048 x 4096 Q4_K, each with its own input.
// range(0): 0 cpu_mat_vec_multi, 1 eight mat_vec calls.
void BM_Experts(benchmark::State& state) {
  constexpr std::size_t kExpRows = 2048, kExperts = 8;
  const bool separate = state.range(0) == 1;
  std::vector<std::vector<float>> xs;
  for (unsigned i = 0; i < kExperts; ++i) xs.push_back(random_floats(kCols, 10 + i));
  // These spans point into the vectors held by xs, so xs must stay unchanged while they are in
  // use.
  const std::vector<std::span<const float>> inputs(xs.begin(), xs.end());
  std::vector<float> y(kExpRows * kExperts);
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<Mat> mats;
    // next advances by eight per iteration, so the experts of one product are neighbouring,
    // distinct matrices and the next iteration moves on to other weights.
    for (std::size_t i = 0; i < kExperts; ++i) mats.push_back(buffer_mat(QuantType::Q4K, kExpRows, kCols, next++, true));
    if (separate) {
      // Each expert writes its own slice of y: expert 3 fills elements 6144 to 8191.
      for (std::size_t i = 0; i < kExperts; ++i)
        torvex::mat_vec(mats[i], xs[i], std::span<float>(y).subspan(i * kExpRows, kExpRows));
    } else {
      const auto r = torvex::cpu_mat_vec_multi(mats, inputs);
      if (!r) state.SkipWithError("cpu_mat_vec_multi declined");
      benchmark::DoNotOptimize(r->data());
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kExperts * kExpRows * torvex::row_bytes(QuantType::Q4K, kCols)));
  state.SetLabel(separate ? "8 x mat_vec" : "cpu_mat_vec_multi");
}

// Eight input rows. range(0): type; range(1): 0 mat_mul_rows, 1 eight mat_vec.
void BM_Rows(benchmark::State& state) {
  constexpr std::size_t kN = 8, kR = 4096;
  const QuantType t = kTypes[state.range(0)];
  const bool separate = state.range(1) == 1;
  std::vector<std::vector<float>> xs;
  for (unsigned i = 0; i < kN; ++i) xs.push_back(random_floats(kCols, 20 + i));
  const std::vector<std::span<const float>> rows(xs.begin(), xs.end());
  std::vector<float> y(kN * kR);
  std::size_t next = 0;
  for (auto _ : state) {
    // All eight input rows go through the same matrix; only the next iteration moves to another.
    const Mat m = buffer_mat(t, kR, kCols, next++);
    if (separate) {
      for (std::size_t i = 0; i < kN; ++i) torvex::mat_vec(m, xs[i], std::span<float>(y).subspan(i * kR, kR));
      benchmark::DoNotOptimize(y.data());
    } else {
      // The result comes back as a new vector, so its allocation is part of the measured time.
      const std::vector<float> r = torvex::mat_mul_rows(m, rows);
      benchmark::DoNotOptimize(r.data());
    }
  }
  // The matrix is counted once per iteration although eight rows pass through it, so this rate is
  // per matrix. The summary compares the two variants by time instead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * torvex::row_bytes(t, kCols) * kR));
  // The type suffix keeps "8 x mat_vec Q8_0" apart from the bare "8 x mat_vec" of BM_Experts,
  // which shares the same maps.
  state.SetLabel(std::string(separate ? "8 x mat_vec " : "mat_mul_rows ") + torvex::quant_type_name(t));
}

// Prints the usual console output while collecting each run's rate and time by label, then derives
// the comparison tables from them once all runs are over.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs and aggregates such as means are left out. With repetitions the entries are
      // overwritten, so the last one reported stands.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The adjusted time is per iteration in the run's own unit; dividing by the unit's
      // multiplier gives seconds, e.g. 250 us / 1e6 = 0.00025 s.
      const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const auto it = r.counters.find("bytes_per_second");
      const double gbs = it == r.counters.end() ? 0.0 : it->second.value / 1e9;
      const std::string name = r.run_name.function_name;
      // Matched by function name, which carries no argument suffix, rather than by label.
      if (name == "BM_ReadBandwidth") read_ = gbs;
      gbs_[r.report_label] = gbs;
      seconds_[r.report_label] = seconds;
    }
  }

  void print_summary() const {
    std::printf("\n=== Summary (pool of %zu threads) ===\n\nRead bandwidth (1 GiB): %.2f GB/s\n",
                torvex::pool_threads(), read_);
    // A label with no stored run, for instance one excluded by a filter flag, yields 0; the
    // divisions below test for that before dividing.
    const auto rate = [&](const std::string& k) {
      const auto it = gbs_.find(k);
      return it == gbs_.end() ? 0.0 : it->second;
    };
    const auto time = [&](const std::string& k) {
      const auto it = seconds_.find(k);
      return it == seconds_.end() ? 0.0 : it->second;
    };
    const auto share = [&](double g) { return read_ > 0 ? 100.0 * g / read_ : 0.0; };
    std::printf("\nmat_vec, weights from DRAM (%zu x %zu): GB/s, share of read bandwidth, against matvec_rows_parallel\n",
                kRows, kCols);
    for (QuantType t : kTypes) {
      const std::string n = torvex::quant_type_name(t);
      const double a = rate("mat_vec " + n), b = rate("rows_parallel " + n);
      std::printf("  %-5s mat_vec %7.2f GB/s (%3.0f%%)  rows_parallel %7.2f GB/s (%3.0f%%)  ratio %.3f\n", n.c_str(), a,
                  share(a), b, share(b), b > 0 ? a / b : 0.0);
    }
    // The final ratio is the time of eight calls over that of the joint call, so above 1 the joint
    // call wins: 800 us against 500 us prints 1.60x.
    const double multi = time("cpu_mat_vec_multi"), eight = time("8 x mat_vec");
    std::printf("\nEight Q4_K experts of 2048 x %zu: cpu_mat_vec_multi %.1f us (%.2f GB/s, %.0f%%), 8 x mat_vec %.1f us: %.2fx\n",
                kCols, multi * 1e6, rate("cpu_mat_vec_multi"), share(rate("cpu_mat_vec_multi")), eight * 1e6,
                multi > 0 ? eight / multi : 0.0);
    std::printf("\nEight rows of 4096 x %zu: mat_mul_rows against eight mat_vec\n", kCols);
    for (QuantType t : kTypes) {
      const std::string n = torvex::quant_type_name(t);
      const double a = time("mat_mul_rows " + n), b = time("8 x mat_vec " + n);
      std::printf("  %-5s mat_mul_rows %8.1f us  8 x mat_vec %8.1f us  %.2fx\n", n.c_str(), a * 1e6, b * 1e6,
                  a > 0 ? b / a : 0.0);
    }
  }

 private:
  double read_ = 0.0;
  std::map<std::string, double> gbs_, seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it recognises from argv, so whatever remains is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Wall-clock time is used because the work is spread over pool threads, whose processor time the
  // main thread's clock would not include.
  benchmark::RegisterBenchmark("BM_ReadBandwidth", BM_ReadBandwidth)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int t = 0; t < 2; ++t)
    for (int road = 0; road < 2; ++road)
      benchmark::RegisterBenchmark("BM_MatVec", BM_MatVec)->Args({t, road})->UseRealTime()->Unit(benchmark::kMicrosecond);
  for (int road = 0; road < 2; ++road)
    benchmark::RegisterBenchmark("BM_Experts", BM_Experts)->Arg(road)->UseRealTime()->Unit(benchmark::kMicrosecond);
  for (int t = 0; t < 2; ++t)
    for (int road = 0; road < 2; ++road)
      benchmark::RegisterBenchmark("BM_Rows", BM_Rows)->Args({t, road})->UseRealTime()->Unit(benchmark::kMicrosecond);
  SummaryReporter reporter;
  // Passing a reporter replaces the default console one, which is why ReportRuns forwards to its
  // base class. The summary has to come after this call, when the maps are filled.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
