// Speed of image encoding: a mid-size CLIP tower (width 1024, 16 heads,
// feed-forward 4096, F16 matrices) on a 512 x 512 picture, 1024 patch tokens,
// and its pieces: the products against tensor_matmul on the same shapes, and
// the attention over 1024 tokens.

#include <benchmark/benchmark.h>

#include <vector>

#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"
#include "vision/clip_tower.hpp"
#include "vision/products.hpp"
#include "weights/products.hpp"

namespace {

using namespace torvex;

constexpr std::uint64_t kWidth = 1024, kTokens = 1024, kFf = 4096, kHeads = 16;

const VisionProjector& projector() {
  static fixture::TempDir dir;
  static const VisionProjector p = [] {
    fixture::TinyProjectorOptions o;
    o.n_embd = kWidth;
    o.n_head = kHeads;
    o.n_ff = kFf;
    o.n_block = 2;
    o.patch = 16;
    o.merge = 2;
    o.projection = 2048;
    o.pos_side = 48;
    o.matrix_type = QuantType::F16;
    return open_projector_gguf(fixture::write_tiny_projector(dir, o)).value();
  }();
  return p;
}

// Per image, with the tower's two blocks (a full tower runs its block count
// of them: scale the block share).
void BM_ClipTower1024Tokens(benchmark::State& state) {
  const VisionProjector& p = projector();
  PreparedImage img{fixture::random_floats(512 * 512 * 3, 1), 512, 512};
  for (auto _ : state) benchmark::DoNotOptimize(clip_tower(p, img).value().size());
}
BENCHMARK(BM_ClipTower1024Tokens)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

std::vector<std::uint8_t> f16_matrix(std::uint64_t cols, std::uint64_t rows) {
  return fixture::encode_rows(QuantType::F16, fixture::random_floats(cols * rows, 2, -0.1f, 0.1f), cols);
}

// The feed-forward up product of one block: 1024 rows through 1024 x 4096.
void BM_VisionMatmul(benchmark::State& state) {
  static const auto w = f16_matrix(kWidth, kFf);
  const TensorView v{w.data(), w.size(), kWidth, kFf, 1.0f, QuantType::F16};
  const auto x = fixture::random_floats(kTokens * kWidth, 3);
  std::vector<float> y(kTokens * kFf);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vision_matmul(v, x, kTokens, y).has_value());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTokens * kWidth * kFf);
}
BENCHMARK(BM_VisionMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TensorMatmul(benchmark::State& state) {
  static const auto w = f16_matrix(kWidth, kFf);
  const TensorView v{w.data(), w.size(), kWidth, kFf, 1.0f, QuantType::F16};
  const auto x = fixture::random_floats(kTokens * kWidth, 3);
  std::vector<float> y(kTokens * kFf);
  for (auto _ : state) {
    tensor_matmul(v, x, kTokens, y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTokens * kWidth * kFf);
}
BENCHMARK(BM_TensorMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();

// Items: multiply-adds of the scores and the weighted sum.
void BM_VisionAttention(benchmark::State& state) {
  const auto q = fixture::random_floats(kTokens * kWidth, 4), k = fixture::random_floats(kTokens * kWidth, 5),
             v = fixture::random_floats(kTokens * kWidth, 6);
  for (auto _ : state)
    benchmark::DoNotOptimize(vision_attention(q, k, v, kTokens, kHeads, kWidth / kHeads, 0.125f).value().data());
  state.SetItemsProcessed(state.iterations() * 2 * kTokens * kTokens * kWidth);
}
BENCHMARK(BM_VisionAttention)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
