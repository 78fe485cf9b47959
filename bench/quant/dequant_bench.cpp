// Row dequantisation speed per encoding: the dispatching path and the scalar reference.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quant/dequant.hpp"

namespace {

using torvex::QuantType;

constexpr std::size_t kRow = 4096;

void run(benchmark::State& state, bool scalar) {
  const auto type = static_cast<QuantType>(state.range(0));
  state.SetLabel(torvex::quant_type_name(type));
  std::mt19937 rng(1);
  std::vector<std::uint8_t> src(torvex::row_bytes(type, kRow));
  // The mask clears the top two bits of each byte, so a float's exponent can never be all ones,
  // which would mean infinity or NaN. The largest half-precision value is 0x3F3F, about 1.81.
  for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 0x3F);  // finite scales
  std::vector<float> codebook(torvex::kTrellisCodebookSize, 0.5f);
  const torvex::TrellisCodebook cb(codebook.data(), codebook.size());
  std::vector<float> dst(kRow);
  for (auto _ : state) {
    if (scalar)
      torvex::dequantize_row_scalar(type, src.data(), src.size(), dst.data(), dst.size(), cb);
    else
      torvex::dequantize_row(type, src.data(), src.size(), dst.data(), dst.size(), cb);
    benchmark::DoNotOptimize(dst.data());
    // Makes the writes to dst count as observed, so the compiler cannot drop them.
    benchmark::ClobberMemory();
  }
  // Items are floats, 4096 per iteration, so encodings of different byte sizes compare directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRow));
}

void BM_Dequant(benchmark::State& state) { run(state, false); }
void BM_DequantScalar(benchmark::State& state) { run(state, true); }

// The upper end follows kQuantTypeCount, so raising it adds runs here and to the scalar twin
// below.
BENCHMARK(BM_Dequant)->DenseRange(1, static_cast<int>(torvex::kQuantTypeCount) - 1);
BENCHMARK(BM_DequantScalar)->DenseRange(1, static_cast<int>(torvex::kQuantTypeCount) - 1);

}  // namespace

BENCHMARK_MAIN();
