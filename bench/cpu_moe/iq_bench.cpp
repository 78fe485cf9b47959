// Speed of the IQ types' own kernels and the trellis kernels.
//
// - Read bandwidth: a 2 GiB buffer of random bytes read by 1, 2, 4 and 8 pool threads.
// - Matrix-vector products per IQ type (14336 x 4096) on the same thread
//   counts, each iteration on the next of many distinct matrices laid over at
//   least 2 GiB of random weights, so the weights come from DRAM.
// - One thread on cache-resident rows: the scalar and AVX2 one-row kernels,
//   the integer set's SIMD kernel of the same type, and the four-column
//   kernels (AVX2, AVX-512 where the processor has it).
// - The trellis kernels on a stand-in codebook (the build carries none).
// After the runs a summary table is printed: GB/s of weights, ratios, and
// the products as a share of the read bandwidth at the same thread count.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "common/memory.hpp"
#include "cpu_moe/int_types.hpp"
#include "cpu_moe/iq_kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/trellis_kernels.hpp"
#include "quant/trellis.hpp"

namespace {

using torvex::QuantType;

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kReadBytes = 2 * kGiB;
// The 128 MiB on top of 2 GiB make up for rounding: BM_Matvec uses whole matrices only, so the
// tail of the buffer may go unused. As long as a matrix is no larger than 128 MiB, the matrices it
// cycles through still cover 2 GiB.
constexpr std::size_t kWeightBytes = 2 * kGiB + 128 * (std::size_t{1} << 20);

// One buffer of random bytes serves the bandwidth test and every weight matrix.
const std::uint8_t* random_buffer() {
  // Filled once, on the first call, and kept until the program ends. The fill sets the pool to 0
  // first, so a benchmark must take the buffer before it sets its own thread count; the other way
  // round, the first call would overwrite that count.
  static std::unique_ptr<std::uint64_t[]> buf = [] {
    torvex::set_pool_threads(0);
    return torvex::bench::random_words(kWeightBytes / 8, [](std::size_t n, std::size_t grain, auto&& body) {
      torvex::parallel_for(n, grain, body);
    });
  }();
  return reinterpret_cast<const std::uint8_t*>(buf.get());
}

void BM_ReadBandwidth(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::uint8_t* buf = random_buffer();
  torvex::set_pool_threads(threads);
  torvex::bench::run_read_bandwidth(state, buf, kReadBytes, [](std::size_t n, std::size_t grain, auto&& body) { torvex::parallel_for(n, grain, body); });
  torvex::set_pool_threads(0);
}

using torvex::bench::random_floats;

// The field order scalar, simd, int_simd, four, four512 is also the numbering 0 to 4 of the forms
// in kFormNames and in BM_Kernel's switch. four512 may be null; register_all then leaves that form
// out.
struct IqForms {
  QuantType type;
  torvex::RowKernel scalar, simd, int_simd;
  torvex::FourColumnKernel four, four512;
};
// Pastes n into the kernel names, so iq2_s gives dot_iq2_s_scalar, dot_iq2_s_avx2 and so on. IQ1M
// is written out by hand because its integer kernel is called dot_iq1_m_int, without the _simd
// ending that the macro adds.
#define TORVEX_FORMS(T, n, wide)                                                                             \
  {QuantType::T, torvex::dot_##n##_scalar, torvex::dot_##n##_avx2, torvex::dot_##n##_int_simd, torvex::dot4_##n##_avx2, \
   wide}
const IqForms kForms[] = {
    TORVEX_FORMS(IQ1S, iq1_s, torvex::dot4_iq1_s_avx512),
    {QuantType::IQ1M, torvex::dot_iq1_m_scalar, torvex::dot_iq1_m_avx2, torvex::dot_iq1_m_int, torvex::dot4_iq1_m_avx2,
     torvex::dot4_iq1_m_avx512},
    TORVEX_FORMS(IQ2XXS, iq2_xxs, torvex::dot4_iq2_xxs_avx512),
    TORVEX_FORMS(IQ2XS, iq2_xs, torvex::dot4_iq2_xs_avx512),
    TORVEX_FORMS(IQ2S, iq2_s, torvex::dot4_iq2_s_avx512),
    TORVEX_FORMS(IQ3XXS, iq3_xxs, torvex::dot4_iq3_xxs_avx512),
    TORVEX_FORMS(IQ3S, iq3_s, torvex::dot4_iq3_s_avx512),
    TORVEX_FORMS(IQ4XS, iq4_xs, nullptr),
    TORVEX_FORMS(IQ4NL, iq4_nl, torvex::dot4_iq4_nl_avx512),
};
#undef TORVEX_FORMS
// These words become part of the run labels, and print_summary looks results up by the same words.
// A name changed here must change there too, or its column shows 0.
const char* const kFormNames[] = {"scalar", "simd", "int_simd", "four", "four512"};

constexpr std::size_t kRows = 14336, kCols = 4096;

void BM_Matvec(benchmark::State& state) {
  const QuantType type = kForms[state.range(0)].type;
  const int threads = static_cast<int>(state.range(1));
  const std::size_t matrix = torvex::row_bytes(type, kCols) * kRows;
  // Whole matrices only. For a type with 2304 bytes a row, a matrix takes 2304 * 14336 =
  // 33,030,144 bytes, and 2,281,701,376 / 33,030,144 rounds down to 69 matrices, or 2,279,079,936
  // bytes, still above 2 GiB.
  const std::size_t count = kWeightBytes / matrix;  // at least 2 GiB of distinct weights
  const std::uint8_t* buf = random_buffer();
  // The activation is quantised and the kernel chosen before the loop, so the timed part is the
  // product itself plus the filling in of a small view.
  const auto act = torvex::quantize_q8k(random_floats(kCols, 1));
  const torvex::RowKernel kernel = torvex::select_row_kernel(torvex::quant_code(type));
  std::vector<float> out(kRows);
  torvex::set_pool_threads(threads);
  std::size_t next = 0;
  for (auto _ : state) {
    torvex::TensorView w;
    w.data = buf + (next++ % count) * matrix;
    w.len = matrix;
    w.ne0 = kCols;
    w.ne1 = kRows;
    w.quant = type;
    torvex::matvec_rows_parallel(w, act.data(), act.size(), out, kernel);
    benchmark::DoNotOptimize(out.data());
  }
  torvex::set_pool_threads(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * matrix));
  state.SetLabel(std::string(torvex::quant_type_name(type)) + " t" + std::to_string(threads));
}

// 32 rows of 4096 values (cache-resident) against four activation rows; the
// rate counts weight bytes (a four-column call reads each weight once for
// four rows).
void BM_Kernel(benchmark::State& state) {
  const IqForms& k = kForms[state.range(0)];
  const int form = static_cast<int>(state.range(1));
  const std::size_t rb = torvex::row_bytes(k.type, kCols);
  const std::uint8_t* w = random_buffer();
  // rows refers to the blocks held in acts, so acts must stay alive and unchanged until the loop
  // ends. The seeds 10 to 13 give four different activation rows.
  std::vector<torvex::BlockQ8K> acts[4];
  torvex::ActRow rows[4];
  for (std::uint32_t c = 0; c < 4; ++c) {
    acts[c] = torvex::quantize_q8k(random_floats(kCols, 10 + c));
    rows[c] = {acts[c].data(), acts[c].size()};
  }
  float out[4];
  for (auto _ : state) {
    for (std::size_t r = 0; r < 32; ++r) {
      const std::uint8_t* row = w + r * rb;
      // Forms 0 to 2 take the first activation row and write out[0] only; forms 3 and 4 are given
      // all four rows. The default case needs a four512 that is not null and a processor that can
      // run it, and register_all passes form 4 only then.
      switch (form) {
        case 0: out[0] = k.scalar(row, rb, rows[0].blocks, rows[0].count); break;
        case 1: out[0] = k.simd(row, rb, rows[0].blocks, rows[0].count); break;
        case 2: out[0] = k.int_simd(row, rb, rows[0].blocks, rows[0].count); break;
        case 3: k.four(out, row, rb, rows); break;
        default: k.four512(out, row, rb, rows); break;
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32 * rb));
  state.SetLabel(std::string(torvex::quant_type_name(k.type)) + " " + kFormNames[form]);
}

// The field order gives the form numbers 0 to 2 of BM_Trellis. avx2 and avx512 work on quantised
// activations, f32 on plain floats, which is why BM_Trellis prepares both from the same values.
// avx512 is null for TQ2T.
struct TrellisForms {
  QuantType type;
  torvex::RowKernel avx2, avx512;
  torvex::FloatRowKernel f32;
};
const TrellisForms kTrellis[] = {
    {QuantType::TQ2T, torvex::dot_tq2_t_avx2, nullptr, torvex::dot_tq2_t_f32},
    {QuantType::TQK6, torvex::dot_tqk6_avx2, torvex::dot_tqk6_avx512, torvex::dot_tqk6_f32},
    {QuantType::TQK7, torvex::dot_tqk7_avx2, torvex::dot_tqk7_avx512, torvex::dot_tqk7_f32},
};
const char* const kTrellisNames[] = {"avx2", "avx512", "f32"};

void BM_Trellis(benchmark::State& state) {
  const TrellisForms& k = kTrellis[state.range(0)];
  const int form = static_cast<int>(state.range(1));
  const std::size_t rb = torvex::row_bytes(k.type, kCols);
  const std::uint8_t* w = random_buffer();
  const auto x = random_floats(kCols, 30);
  const auto act = torvex::quantize_q8k(x);
  float out = 0;
  for (auto _ : state) {
    for (std::size_t r = 0; r < 32; ++r) {
      const std::uint8_t* row = w + r * rb;
      switch (form) {
        case 0: out = k.avx2(row, rb, act.data(), act.size()); break;
        case 1: out = k.avx512(row, rb, act.data(), act.size()); break;
        default: out = k.f32(row, rb, x.data(), x.size()); break;
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32 * rb));
  state.SetLabel(std::string(torvex::quant_type_name(k.type)) + " " + kTrellisNames[form]);
}

// Decides which runs exist. The benchmarks call straight through the pointers in kForms and
// kTrellis, so an AVX-512 form without a kernel, or one the processor can't run, has to be dropped
// here. The trellis kernels have their own processor test, vbmi, apart from wide.
void register_all() {
  const bool wide = torvex::cpu_has_avx512_vnni();
  const bool vbmi = torvex::kernel_cpu_from(torvex::cpu_features()).trellis;
  // The work is spread over pool threads, so the rate must be taken over wall time. The library's
  // default, the CPU time of the calling thread, would not count what the other threads do.
  for (int t : {1, 2, 4, 8})
    benchmark::RegisterBenchmark("read_bandwidth", BM_ReadBandwidth)->Arg(t)->UseRealTime()->MinTime(1.0);
  for (int ty = 0; ty < static_cast<int>(std::size(kForms)); ++ty)
    for (int t : {1, 2, 4, 8})
      benchmark::RegisterBenchmark("iq_matvec", BM_Matvec)->Args({ty, t})->UseRealTime()->MinTime(0.5);
  for (int k = 0; k < static_cast<int>(std::size(kForms)); ++k)
    for (int f = 0; f < 5; ++f)
      if (f < 4 || (wide && kForms[k].four512))
        benchmark::RegisterBenchmark("iq_kernel", BM_Kernel)->Args({k, f})->MinTime(0.3);
  for (int k = 0; k < static_cast<int>(std::size(kTrellis)); ++k)
    for (int f = 0; f < 3; ++f)
      if (f != 1 || (vbmi && kTrellis[k].avx512))
        benchmark::RegisterBenchmark("trellis_kernel", BM_Trellis)->Args({k, f})->MinTime(0.3);
}

// Prints the usual console output and also keeps the rates, so that print_summary can set results
// of different benchmarks against each other. It has to be called after the runs, when ReportRuns
// has filled both maps.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as the mean; those and failed
      // runs are left out. Repeated plain runs share one key, so the last of them stays.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto bps = r.counters.find("bytes_per_second");
      const double gbs = bps != r.counters.end() ? bps->second.value / 1e9 : 0.0;
      const std::string name = r.run_name.function_name;
      if (name == "read_bandwidth")
        read_[std::stoi(r.run_name.args)] = gbs;
      else
        gbs_[r.report_label] = gbs;
    }
  }

  // 0 stands for a result that isn't there, for instance because a filter on the command line left
  // the benchmark out. The ratios in print_summary test for it before they divide.
  double get(const std::string& key) const {
    const auto it = gbs_.find(key);
    return it == gbs_.end() ? 0.0 : it->second;
  }

  void print_summary() const {
    double load[3] = {};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0;
      std::fclose(f);
    }
    std::printf("\n=== Summary (load average at the end: %.2f %.2f %.2f) ===\n\nRead bandwidth (2 GiB, pool threads)\n",
                load[0], load[1], load[2]);
    for (const auto& [t, g] : read_) std::printf("  %d thread%s  %7.2f GB/s\n", t, t == 1 ? " " : "s", g);
    std::printf("\nIQ kernels, one thread, cache-resident (GB/s of weights)\n");
    std::printf("  %-8s %8s %8s %6s %9s %7s %8s %6s %8s\n", "type", "scalar", "simd", "s/sc", "int_simd", "s/int",
                "four", "4c/1r", "four512");
    for (const IqForms& k : kForms) {
      const std::string n = torvex::quant_type_name(k.type);
      // The 4c/1r column multiplies by 4 because BM_Kernel counts a row's bytes once while the
      // four-column kernel computes four products from them. With simd at 10 GB/s and four at 6
      // GB/s it shows 4 * 6 / 10 = 2.4x.
      const double s = get(n + " scalar"), v = get(n + " simd"), i = get(n + " int_simd"), f = get(n + " four"),
                   f5 = get(n + " four512");
      // 4c/1r: dot products per second of the four-column kernel over the one-row SIMD kernel.
      std::printf("  %-8s %8.2f %8.2f %5.1fx %9.2f %6.2fx %8.2f %5.1fx %8.2f\n", n.c_str(), s, v, s > 0 ? v / s : 0.0,
                  i, i > 0 ? v / i : 0.0, f, v > 0 ? 4 * f / v : 0.0, f5);
    }
    std::printf("\nMatrix-vector products 14336x4096 (weights from DRAM): GB/s of weights and %% of read bandwidth\n");
    std::printf("  %-8s", "type");
    for (int t : {1, 2, 4, 8}) std::printf("   t%-2d GB/s    %%", t);
    std::printf("  t8/(8*t1)\n");
    for (const IqForms& k : kForms) {
      const std::string n = torvex::quant_type_name(k.type);
      std::printf("  %-8s", n.c_str());
      for (int t : {1, 2, 4, 8}) {
        const double g = get(n + " t" + std::to_string(t));
        const auto rb = read_.find(t);
        std::printf("  %9.2f %4.0f%%", g, rb != read_.end() && rb->second > 0 ? 100.0 * g / rb->second : 0.0);
      }
      // Scaling from one to eight threads, where 100% means eight times the speed of one. With 5
      // GB/s at t1 and 30 GB/s at t8 it prints 100 * 30 / (8 * 5) = 75%.
      const double t1 = get(n + " t1"), t8 = get(n + " t8");
      std::printf("  %8.0f%%\n", t1 > 0 ? 100.0 * t8 / (8 * t1) : 0.0);
    }
    std::printf("\nTrellis kernels, one thread, cache-resident (GB/s of weights; stand-in codebook)\n");
    for (const TrellisForms& k : kTrellis) {
      const std::string n = torvex::quant_type_name(k.type);
      std::printf("  %-6s avx2 %7.2f  avx512 %7.2f  f32 %7.2f\n", n.c_str(), get(n + " avx2"), get(n + " avx512"),
                  get(n + " f32"));
    }
  }

 private:
  std::map<int, double> read_;
  // Run label to GB/s, for the matrix, kernel and trellis runs alike. The keys stay apart because
  // a label ends in either a thread count such as t4 or a form name.
  std::map<std::string, double> gbs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The trellis tables need a codebook; this build carries none, so the
  // benchmark installs random values (the speed does not depend on them).
  std::vector<float> cb = random_floats(torvex::kTrellisCodebookSize, 99);
  torvex::install_trellis_codebook_for_tests(torvex::TrellisCodebook(cb.data(), cb.size()));
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
