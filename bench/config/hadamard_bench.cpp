// The activation rotation that runs before every product with a rotated
// matrix: the blockwise transform alone, the rotation with signs, and the
// grouped in-place rotation of a delta layer's output-projection input.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "config/hadamard.hpp"

namespace {

using namespace torvex;

std::vector<float> random_vector(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

Hadamard record(std::size_t width, std::uint64_t block, bool grouped) {
  Hadamard h;
  h.block = block;
  h.grouped = grouped;
  std::vector<float> signs(width, 1.0f);
  for (std::size_t i = 0; i < width; i += 3) signs[i] = -1.0f;
  h.signs.push_back(std::move(signs));
  return h;
}

// Arguments: width, block.
void BM_HadamardBlocks(benchmark::State& state) {
  std::vector<float> x = random_vector(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    hadamard_blocks(x, static_cast<std::uint64_t>(state.range(1)));
    benchmark::DoNotOptimize(x.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_HadamardBlocks)->Args({4096, 128})->Args({4096, 4096})->Args({16384, 256});

void BM_HadamardRotate(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Hadamard h = record(n, 128, false);
  const std::vector<float> x = random_vector(n);
  for (auto _ : state) benchmark::DoNotOptimize(hadamard_rotate(h, x));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_HadamardRotate)->Arg(4096)->Arg(16384);

// A 4096-wide delta output with 16 key groups and 32 value heads.
void BM_HadamardRotateInPlaceGrouped(benchmark::State& state) {
  const Hadamard h = record(4096, 128, true);
  std::vector<float> x = random_vector(4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hadamard_rotate_in_place(h, x, 16, 32));
    benchmark::DoNotOptimize(x.data());
  }
  state.SetBytesProcessed(state.iterations() * 4096 * 4);
}
BENCHMARK(BM_HadamardRotateInPlaceGrouped);

}  // namespace
BENCHMARK_MAIN();
