// The matrix layer's device roads on lavapipe: the context opened through the
// factory's open_backend as in production, products and routines against
// the CPU road of the same Mat.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "backend_factory/factory.hpp"
#include "base/half.hpp"
#include "mat/deltanet.hpp"
#include "mat/device.hpp"
#include "mat/experts.hpp"
#include "mat/mla.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "mat_fixture.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using fixture::random_floats;
using fixture::random_mat;
using fixture::ScopedEnv;

// The environment members are built before SetUp runs and destroyed after TearDown, so the
// switches hold for as long as the context is opened, used and reset.
class Lavapipe : public ::testing::Test {
 protected:
  ScopedEnv gpu_{"TORVEX_DS_GPU", "1"};
  ScopedEnv backend_{"TORVEX_DS_BACKEND", "vulkan"};
  ScopedEnv cpu_{"TORVEX_VK_ALLOW_CPU", "1"};
  ScopedEnv devices_{"TORVEX_DS_DEVICES", nullptr};
  ScopedEnv ref_{"TORVEX_CPU_REF", nullptr};
  HybridGpuContext* ctx = nullptr;

  void SetUp() override {
    // The reset comes first so that a context left by another test is not reused, and the opener
    // is set before the context is first asked for, since that request opens the back end.
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(&open_backend);
    ctx = hybrid_gpu_context();
    if (!ctx) GTEST_SKIP() << "no Vulkan device";
  }
  // GoogleTest calls this after a skipped SetUp as well. It also clears the host opener and
  // context that on_both leaves behind.
  void TearDown() override {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(nullptr);
  }
};

// Works on a copy of the Mat without its handle, so the caller's Mat stays on the device road.
std::vector<float> cpu_road(Mat m, std::span<const float> x) {
  m.handle.reset();
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

// The slack follows the largest wanted value, not each value by itself: with a maximum of 9 and
// tol 2e-2, every entry may be off by 0.2. Entries near zero thus get the same room as the large
// ones.
void expect_close(std::span<const float> got, std::span<const float> want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  float scale = 0;
  for (float w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * (1.0f + scale)) << "value " << i;
}

TEST_F(Lavapipe, ProductsThroughTheContextMatchTheCpuRoad) {
  EXPECT_EQ(hybrid_gpu_info()->backend, "vulkan");
  // Keeps the matrices alive past the loop, because the batch at the end uses the first two again.
  // The reference o is good only within its own pass, as the next emplace_back may move the
  // elements.
  std::vector<fixture::OwnedMat> kept;
  for (QuantType type : {QuantType::Q4K, QuantType::Q8_0, QuantType::F16}) {
    SCOPED_TRACE(quant_type_name(type));
    auto& o = kept.emplace_back(random_mat(type, 64, 256, 3, false, 0.5f));
    o.mat.handle = place_resident(*ctx, o.mat);
    ASSERT_TRUE(o.mat.handle.has_value());
    const auto x = random_floats(256, 4);
    std::vector<float> y(64);
    // The counter must rise by exactly one, which shows that the product went to the device.
    // Matching values alone would not, since the CPU road gives them too.
    const auto trips = gpu_round_trips.load();
    mat_vec(o.mat, x, y);
    EXPECT_EQ(gpu_round_trips.load(), trips + 1);
    expect_close(y, cpu_road(o.mat, x), 2e-2f);
    // The rows come back as one flat vector of n * 64 floats, so the result for run t starts at t
    // * 64.
    for (std::size_t n : {3u, 6u}) {
      std::vector<std::vector<float>> rows;
      for (std::size_t t = 0; t < n; ++t) rows.push_back(random_floats(256, 10 + t));
      const std::vector<std::span<const float>> runs(rows.begin(), rows.end());
      const auto got = mat_mul_rows(o.mat, runs);
      for (std::size_t t = 0; t < n; ++t)
        expect_close(std::span(got).subspan(t * 64, 64), cpu_road(o.mat, rows[t]), 2e-2f);
    }
  }
  // Two resident matrices and one streamed in one batch.
  auto streamed = random_mat(QuantType::Q4K, 32, 256, 9);
  streamed.mat.handle = kStreamedHandle;
  // The matrices have 64, 64 and 32 rows, so their results start at 0, 64 and 128. The offset
  // therefore advances by each result's own size, while the inputs sit at a fixed step of 256.
  const std::vector<Mat> mats{kept[0].mat, kept[1].mat, streamed.mat};
  const auto x = random_floats(3 * 256, 5);
  const auto got = gpu_mat_vec_multi(mats, x, 256);
  ASSERT_TRUE(got.has_value());
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto want = cpu_road(mats[i], std::span(x).subspan(i * 256, 256));
    expect_close(std::span(*got).subspan(at, want.size()), want, 2e-2f);
    at += want.size();
  }
}

TEST_F(Lavapipe, FeedForwardAndAttentionRoutinesRunOnTheDevice) {
  std::vector<fixture::OwnedMat> owned;
  std::vector<Mat> g, u, d;
  // Each pass makes one set of gate, up and down matrices, with a seed taken from the size of
  // owned so that all six differ. The handle is set before the Mat is copied into its list.
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (auto [list, rows, cols] : {std::tuple(&g, 64u, 256u), std::tuple(&u, 64u, 256u), std::tuple(&d, 32u, 64u)}) {
      owned.push_back(random_mat(QuantType::Q8_0, rows, cols, 100 + static_cast<std::uint32_t>(owned.size())));
      owned.back().mat.handle = place_resident(*ctx, owned.back().mat);
      list->push_back(owned.back().mat);
    }
  }
  const auto x = random_floats(2 * 256, 6);
  const auto got = gpu_ffn_swiglu_clamp(g, u, d, x, 2, 1.5f);
  ASSERT_TRUE(got.has_value());
  // Results are ordered by matrix set first and input row second: set 1, row 0 starts at (1 * 2 +
  // 0) * 32 = 64.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t r = 0; r < 2; ++r) {
      auto gate = cpu_road(g[i], std::span(x).subspan(r * 256, 256));
      const auto up = cpu_road(u[i], std::span(x).subspan(r * 256, 256));
      for (std::size_t j = 0; j < 64; ++j) {
        // Only the upper side of the gate is capped, but up is held on both sides. A gate of 2.0
        // and an up of -2.0 give 1.226 * -1.5 = -1.84.
        const float a = std::min(gate[j], 1.5f);
        gate[j] = a / (1.0f + std::exp(-a)) * std::clamp(up[j], -1.5f, 1.5f);
      }
      expect_close(std::span(*got).subspan((i * 2 + r) * 32, 32), cpu_road(d[i], gate), 3e-2f);
    }

  // Sparse attention over f16 caches: one query row over two listed rows
  // must equal the prompt attention restricted to the same rows.
  constexpr std::uint64_t nh = 2, nkv = 1, hd = 64;
  // One query row holds two heads of 64 floats, while the caches hold four rows of a single key
  // and value head that both query heads share.
  const auto q = random_floats(nh * hd, 7);
  const auto kf = random_floats(4 * hd, 8), vf = random_floats(4 * hd, 9);
  std::vector<std::uint16_t> k(kf.size()), v(vf.size());
  // Both attention calls take the caches as half floats, so they read identically rounded keys and
  // values.
  for (std::size_t i = 0; i < kf.size(); ++i) {
    k[i] = f32_to_f16(kf[i]);
    v[i] = f32_to_f16(vf[i]);
  }
  // The selection lists all four cache rows in order, and the single count belongs to the single
  // query row. The comparison with the prefill result rests on both calls attending to these same
  // rows.
  const std::vector<std::uint32_t> sel{0, 1, 2, 3};
  const std::vector<std::int32_t> counts{4};
  const auto s = gpu_attention_select(q, k, v, sel, counts, 1, nh, nkv, hd);
  ASSERT_TRUE(s.has_value());
  const auto p = gpu_attention_prefill(q, k, v, 3, 1, nh, nkv, hd, 0);
  ASSERT_TRUE(p.has_value());
  expect_close(*s, *p, 1e-3f);
}

// A routine run twice from a fresh context: on lavapipe and on the host
// reference back end, the oracle of device operations. The body places its
// matrices in the context it is given.
using Routine = std::function<std::optional<std::vector<float>>(HybridGpuContext&)>;
// The host side answers as the Vulkan back end does, or (for operations its
// Vulkan profile still refuses) as the CUDA one.
std::pair<std::optional<std::vector<float>>, std::optional<std::vector<float>>> on_both(
    const Routine& body, fixture::RefProfile profile = fixture::RefProfile::Vulkan) {
  // The first result is lavapipe's and the second the host's; a context that does not open leaves
  // its side empty. Each run begins with a reset, so the body must place its matrices anew, and
  // the fixture's ctx should not be used after this call.
  std::pair<std::optional<std::vector<float>>, std::optional<std::vector<float>>> out;
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener(&open_backend);
  if (HybridGpuContext* ctx = hybrid_gpu_context()) out.first = body(*ctx);
  reset_hybrid_gpu_context();
  // The profile is captured by value because the opener stays installed after this function
  // returns, when a reference to the parameter would dangle.
  set_hybrid_backend_opener([profile](std::optional<std::string_view>, std::uint32_t) -> Result<std::unique_ptr<Backend>> {
    return std::unique_ptr<Backend>(std::make_unique<fixture::HostBackend>(profile));
  });
  if (HybridGpuContext* ctx = hybrid_gpu_context()) out.second = body(*ctx);
  return out;
}

void expect_same(const std::pair<std::optional<std::vector<float>>, std::optional<std::vector<float>>>& r,
                 float tol) {
  // Both sides must hold a value before they are dereferenced. The host is checked first, so if
  // both decline, the message names the reference.
  ASSERT_TRUE(r.second.has_value()) << "the host reference back end declined";
  ASSERT_TRUE(r.first.has_value()) << "lavapipe declined";
  expect_close(*r.first, *r.second, tol);
}

TEST_F(Lavapipe, DeltanetStepsMatchTheHostReference) {
  constexpr std::uint64_t nk = 1, dk = 32, nv = 2, dv = 32, kw = 4, cols = 64, H = 64;
  constexpr std::uint64_t Z = 2 * nk * dk + nv * dv;
  const auto conv_w = random_floats(Z * kw, 1), dtb = random_floats(nv, 2), dscale = random_floats(nv, 3),
             norm_w = random_floats(dv, 4);
  // A kernel of width 4 carries three earlier steps in its state, so 2 tokens are fewer than the
  // state holds and 5 are more.
  for (std::uint64_t t : {2u, 5u}) {
    SCOPED_TRACE(t);
    const auto input = random_floats(t * cols, 5);
    expect_same(on_both([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
                  std::vector<fixture::OwnedMat> owned;
                  std::vector<Mat> mats;
                  // Z is 2 * 32 + 2 * 32 = 128. The first four matrices read the input of width
                  // cols, and the fifth takes nv * dv = 64 values to H outputs.
                  const std::uint64_t rows[] = {Z, nv * dv, nv, nv, H};
                  for (int i = 0; i < 5; ++i) {
                    owned.push_back(random_mat(QuantType::Q8_0, rows[i], i == 4 ? nv * dv : cols, 10 + i));
                    owned.back().mat.handle = place_resident(ctx, owned.back().mat);
                    mats.push_back(owned.back().mat);
                  }
                  // Both states are made inside the body from fixed seeds, because the step is
                  // asked to copy its state back. Shared buffers would let the first run alter the
                  // start of the second.
                  auto conv = random_floats((kw - 1) * Z, 6), rec = random_floats(nv * dv * dk, 7);
                  auto r = gpu_deltanet_step(DeltanetStep{.key = 1, .reload = true, .copy_back = true,
                                                          .mats = mats, .input = input, .conv_weights = conv_w,
                                                          .dt_bias = dtb, .decay_scale = dscale,
                                                          .norm_weight = norm_w, .conv_state = conv,
                                                          .recurrent_state = rec, .nk = nk, .dk = dk});
                  // Appends the 2 * 32 * 32 = 2048 floats of recurrent state to the output, so the
                  // comparison covers the state as well as the step's result.
                  if (r) r->insert(r->end(), rec.begin(), rec.end());
                  return r;
                }),
                2e-2f);
  }
}

TEST_F(Lavapipe, RoutedExpertsMatchTheHostReferenceAndLatentAttentionDeclines) {
  constexpr std::uint64_t W = 64, F = 64, H = 64, T = 3, C = 2;
  const auto x = random_floats(T * W, 8);
  // Experts of F32 weights (the tiled products' float road).
  expect_same(on_both([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
                std::vector<fixture::OwnedMat> owned;
                std::vector<Mat> gate, up, down;
                // Experts 0 and 1 are resident and expert 2 is streamed, so one call has to handle
                // both kinds. The seeds do not depend on the context, which gives both runs equal
                // weights.
                for (std::uint32_t i = 0; i < 3; ++i)
                  for (auto [list, rows, cols] :
                       {std::tuple(&gate, F, W), std::tuple(&up, F, W), std::tuple(&down, H, F)}) {
                    owned.push_back(random_mat(QuantType::F32, rows, cols, 30 + static_cast<std::uint32_t>(owned.size())));
                    owned.back().mat.handle = i == 2 ? std::optional(kStreamedHandle) : place_resident(ctx, owned.back().mat);
                    list->push_back(owned.back().mat);
                  }
                std::vector<std::vector<TokenRoute>> routes(3);
                // Token 0 goes to experts 0 and 1, token 1 to 1 and 2, and token 2 to 2 and 0, so
                // the streamed expert serves two of the three tokens.
                for (std::uint64_t t = 0; t < T; ++t)
                  for (std::uint64_t s = 0; s < C; ++s) routes[(t + s) % 3].push_back(TokenRoute{t, s, s ? 0.25f : 0.75f});
                const std::vector<std::span<const TokenRoute>> spans(routes.begin(), routes.end());
                return gpu_moe_experts(gate, up, down, spans, x, C, 0.8f);
              }),
              2e-2f);
  // Latent attention over absorbed queries.
  constexpr std::uint64_t heads = 4, f = 96, g = 64;
  std::vector<std::uint16_t> latent(10 * f);
  const auto lf = random_floats(latent.size(), 9);
  for (std::size_t i = 0; i < latent.size(); ++i) latent[i] = f32_to_f16(lf[i]);
  const auto q = random_floats(2 * heads * f, 10);
  // One count for each of the two query rows; the larger equals the ten latent rows, so it stays
  // within the cache.
  const std::vector<std::int32_t> counts{3, 10};
  // The Vulkan back end has no latent attention (CUDA alone offers it): the
  // routine declines there and the engine's CPU road runs.
  const auto mla = on_both(
      [&](HybridGpuContext&) {
        return gpu_mla_decode(MlaRows{.key = 2, .unchanged = 0, .latent = latent, .selection = {}, .counts = counts},
                              q, heads, f, g);
      },
      fixture::RefProfile::Cuda);
  // The host run under the CUDA profile gets the same arguments and must succeed, which shows that
  // they are acceptable and that the empty first result is not owed to bad input.
  EXPECT_FALSE(mla.first.has_value());
  EXPECT_TRUE(mla.second.has_value());
}

}  // namespace
}  // namespace torvex
