// Speed of the float tensor products and dequantised copies over a Q8_0
// matrix of 4096 x 1024, and of the dot products and the PTQ1_0 repack.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gguf/writer.hpp"
#include "support/random.hpp"
#include "weights/dot.hpp"
#include "weights/products.hpp"
#include "weights/repack.hpp"

namespace {

using namespace torvex;

using fixture::random_floats;

// Times each kernel on fixed-seed random input prepared before the timed loop, so setup stays out
// of the figures. The matrix benchmarks share one quantised matrix through q8_view, and the vector
// ones draw their own floats. Rates count matrix or vector elements, except for the repack, which
// counts input bytes. kCols must stay a multiple of 32, the Q8_0 block length, so that a row is
// whole blocks: 4096 / 32 = 128.
constexpr std::uint64_t kCols = 4096, kRows = 1024;

// Built on the first call and kept until exit, so the benchmarks that use it pay for quantising
// once. 4096 * 1024 floats make 131072 blocks of 32.
const std::vector<std::uint8_t>& q8_matrix() {
  static const std::vector<std::uint8_t> bytes = [] {
    const auto values = random_floats(kCols * kRows, 1);
    std::vector<std::uint8_t> src(values.size() * 4);
    std::memcpy(src.data(), values.data(), src.size());
    return quantize_blocks_q8_0_q4_0(src, "F32", values.size() / 32, 8);
  }();
  return bytes;
}

// The view points into the static bytes; binding them by reference matters, because a local copy
// would die on return.
TensorView q8_view() {
  const auto& b = q8_matrix();
  return TensorView{b.data(), b.size(), kCols, kRows, 1.0f, QuantType::Q8_0};
}

void BM_Dot16(benchmark::State& state) {
  const auto a = random_floats(kCols, 2), b = random_floats(kCols, 3);
  for (auto _ : state) benchmark::DoNotOptimize(dot_f32(a, b));
  state.SetItemsProcessed(state.iterations() * kCols);
}
BENCHMARK(BM_Dot16);

void BM_DotSequential(benchmark::State& state) {
  const auto a = random_floats(kCols, 2), b = random_floats(kCols, 3);
  for (auto _ : state) benchmark::DoNotOptimize(dot_f32_sequential(a, b));
  state.SetItemsProcessed(state.iterations() * kCols);
}
BENCHMARK(BM_DotSequential);

void BM_Matvec(benchmark::State& state) {
  const TensorView w = q8_view();
  const auto x = random_floats(kCols, 4);
  std::vector<float> y(kRows);
  for (auto _ : state) {
    tensor_matvec(w, x, y);
    // Makes the compiler assume memory is read here, so the writes to y cannot be dropped as
    // unused.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_Matvec)->Unit(benchmark::kMillisecond);

// The argument is the batch size: 32 reads 32 * 4096 floats and writes 32 * 1024. Items scale with
// it, so rates compare across batch sizes.
void BM_Matmul(benchmark::State& state) {
  const std::uint64_t b = static_cast<std::uint64_t>(state.range(0));
  const TensorView w = q8_view();
  const auto x = random_floats(b * kCols, 5);
  std::vector<float> y(b * kRows);
  for (auto _ : state) {
    tensor_matmul(w, x, b, y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * b * kCols * kRows);
}
BENCHMARK(BM_Matmul)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_DequantizeRowsPar(benchmark::State& state) {
  const TensorView w = q8_view();
  // The returned copy is destroyed at the end of this statement, so its release is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(dequantize_rows_par(w).data());
  state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_DequantizeRowsPar)->Unit(benchmark::kMillisecond);

void BM_Ptq1Repack(benchmark::State& state) {
  const std::size_t blocks = 32768;
  std::mt19937 rng(6);
  std::vector<std::uint8_t> in(blocks * kPtq1BlockBytes);
  // Keeps every input byte within 0 to 242.
  for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 243);
  std::vector<std::uint8_t> out(blocks * kPtq1rBlockBytes);
  for (auto _ : state) {
    repack_ptq1_blocks(in, out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Ptq1Repack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
