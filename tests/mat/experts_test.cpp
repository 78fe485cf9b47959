// Routed experts on a host reference back end against the experts computed
// token by token on the CPU road of the same Mats and combined by weight.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device_fixture.hpp"
#include "mat/device.hpp"
#include "mat/experts.hpp"
#include "mat/products.hpp"
#include "mat_fixture.hpp"

namespace torvex {
namespace {

using fixture::HybridSetup;
using fixture::random_floats;
using fixture::random_mat;

// The gate and up matrices are F by W and the down matrix is H by F, for T tokens with C route
// slots each.
constexpr std::uint64_t W = 64, F = 64, H = 64, T = 3, C = 2;

// Takes the Mat by value, so clearing the handle sends only this copy down the CPU road and the
// caller's Mat keeps its place on the device.
std::vector<float> cpu_product(Mat m, std::span<const float> x) {
  m.handle.reset();
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

// Computes v times sigmoid(v), so 0 gives 0 and 1 gives about 0.731.
float silu(float v) { return v / (1.0f + std::exp(-v)); }

// Builds the experts and their routes once, so the device routine and the scalar reference read
// the same weights. The lists hold copies of the Mats in owned, which must live as long as they
// do.
struct Experts {
  std::vector<fixture::OwnedMat> owned;
  std::vector<Mat> gate, up, down;
  std::vector<std::vector<TokenRoute>> routes;

  // n experts; `streamed` marks the ones whose weights stay on the host.
  Experts(HybridGpuContext& ctx, std::size_t n, const std::vector<bool>& streamed) {
    // Seeds follow the size of owned, giving 10, 11, 12 for the first expert and 13, 14, 15 for
    // the second, so no two matrices share one. The handle is set before the Mat is copied into
    // its list, or the copy would lack it.
    for (std::size_t i = 0; i < n; ++i) {
      for (auto [list, rows, cols] : {std::tuple(&gate, F, W), std::tuple(&up, F, W), std::tuple(&down, H, F)}) {
        owned.push_back(random_mat(QuantType::F32, rows, cols, 10 + static_cast<std::uint32_t>(owned.size())));
        owned.back().mat.handle = streamed[i] ? std::optional(kStreamedHandle) : place_resident(ctx, owned.back().mat);
        list->push_back(owned.back().mat);
      }
    }
    // Token t goes to experts (t + i) % n in its slots, with weights 0.75 and 0.25.
    routes.resize(n);
    // With three experts, token 0 goes to experts 0 and 1, token 1 to 1 and 2, and token 2 to 2
    // and 0. A token's weights add up to 1.
    for (std::uint64_t t = 0; t < T; ++t)
      for (std::uint64_t s = 0; s < C; ++s)
        routes[(t + s) % n].push_back(TokenRoute{t, s, s == 0 ? 0.75f : 0.25f});
  }

  // The spans point into routes, so they hold only while this object lives and its routes are not
  // resized.
  std::vector<std::span<const TokenRoute>> route_spans() const { return {routes.begin(), routes.end()}; }

  // A token's row in the output collects the weighted result of every expert it is routed to,
  // hence the zero start and the addition.
  std::vector<float> scalar(std::span<const float> x, float limit) const {
    std::vector<float> out(T * H, 0.0f);
    for (std::size_t i = 0; i < routes.size(); ++i)
      for (const TokenRoute& r : routes[i]) {
        const auto in = x.subspan(r.token * W, W);
        auto g = cpu_product(gate[i], in);
        const auto u = cpu_product(up[i], in);
        // The gate is capped only from above, before silu, while up is bounded on both sides. With
        // limit 0.8, a gate of 2.0 and an up of -1.5 give 0.552 * -0.8 = -0.442. A limit of 0
        // means no clamp.
        for (std::size_t j = 0; j < F; ++j)
          g[j] = limit > 0 ? silu(std::min(g[j], limit)) * std::clamp(u[j], -limit, limit) : silu(g[j]) * u[j];
        const auto d = cpu_product(down[i], g);
        for (std::size_t j = 0; j < H; ++j) out[r.token * H + j] += r.weight * d[j];
      }
    return out;
  }
};

// The slack grows with the wanted value: at 3 it is 2e-4 * 4 = 8e-4. Sizes are checked first
// because the loop indexes both spans.
void expect_close(std::span<const float> got, std::span<const float> want, float tol = 2e-4f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "value " << i;
}

TEST(RoutedExperts, ResidentStagedAndRingRoadsMatchTheCpuExperts) {
  const auto x = random_floats(T * W, 3);
  struct Case {
    const char* what;
    fixture::RefProfile profile;
    std::vector<bool> streamed;
    float limit;
  } cases[] = {
      {"resident, clamped", fixture::RefProfile::Cuda, {false, false, false}, 0.8f},
      {"resident, fused SwiGLU", fixture::RefProfile::Cuda, {false, false, false}, 0.0f},
      {"ring", fixture::RefProfile::Cuda, {true, false, true, true}, 0.8f},
      {"staged (no overlap)", fixture::RefProfile::Vulkan, {true, false, true}, 0.0f},
      {"staged, clamped", fixture::RefProfile::Vulkan, {false, false, true}, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HybridSetup s;
    HybridGpuContext* ctx = hybrid_gpu_context();
    ASSERT_NE(ctx, nullptr);
    // The profile is chosen before any matrix is placed or routine run, so the whole case sees one
    // kind of back end.
    s.backends[0]->profile = c.profile;
    const Experts e(*ctx, c.streamed.size(), c.streamed);
    s.backends[0]->ran.clear();
    const auto got = gpu_moe_experts(e.gate, e.up, e.down, e.route_spans(), x, C, c.limit);
    ASSERT_TRUE(got.has_value());
    expect_close(*got, e.scalar(x, c.limit));
    // A ring is expected only where the CUDA profile meets at least one streamed expert. The
    // staged cases stream too, but under the Vulkan profile, and must leave its length at 0.
    const bool ring = c.profile == fixture::RefProfile::Cuda &&
                      std::find(c.streamed.begin(), c.streamed.end(), true) != c.streamed.end();
    EXPECT_EQ(ctx->devices[0]->ring.len, ring ? 0xC000000u : 0u);
  }
}

TEST(RoutedExperts, Refusals) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Experts e(*ctx, 2, {false, false});
  const auto x = random_floats(T * W, 4);
  // Changes a copy, so the later calls still get the unscaled gates.
  std::vector<Mat> scaled = e.gate;
  scaled[1].scale = 1.5f;
  EXPECT_FALSE(gpu_moe_experts(scaled, e.up, e.down, e.route_spans(), x, C, 0.0f).has_value());
  // Tokens run from 0 to T - 1, so T is the first index out of range.
  std::vector<TokenRoute> bad{{T, 0, 1.0f}};
  std::vector<std::span<const TokenRoute>> routes{bad, e.routes[1]};
  EXPECT_FALSE(gpu_moe_experts(e.gate, e.up, e.down, routes, x, C, 0.0f).has_value()) << "token past the run";
  // Injected last, so the two refusals above cannot come from it.
  s.backends[0]->fail_ops.emplace("moe_combine_seq", Error("injected"));
  EXPECT_FALSE(gpu_moe_experts(e.gate, e.up, e.down, e.route_spans(), x, C, 0.0f).has_value());
}

TEST(RoutedExperts, SituExpertsWithScalesPerExpert) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<fixture::OwnedMat> owned;
  std::vector<Mat> gu, down;
  for (std::uint32_t i = 0; i < 2; ++i) {
    // One matrix holds both halves: its first F rows give the gate and the next F rows give up,
    // which is why the reference reads both[j] and both[F + j].
    owned.push_back(random_mat(QuantType::F32, 2 * F, H, 30 + i));
    owned.back().mat.handle = i == 1 ? std::optional(kStreamedHandle) : place_resident(*ctx, owned.back().mat);
    gu.push_back(owned.back().mat);
    owned.push_back(random_mat(QuantType::F32, H, F, 40 + i));
    owned.back().mat.handle = place_resident(*ctx, owned.back().mat);
    down.push_back(owned.back().mat);
  }
  const std::vector<float> scales{2.0f, 1.0f};
  std::vector<std::vector<TokenRoute>> routes(2);
  // Tokens 0 and 2 go to expert 0 and token 1 to expert 1, with weights 0.5, 2.5 and 1.5. Each
  // token uses a single slot, so the call passes 1 for the slots.
  for (std::uint64_t t = 0; t < T; ++t) routes[t % 2].push_back(TokenRoute{t, 0, 0.5f + static_cast<float>(t)});
  const std::vector<std::span<const TokenRoute>> spans(routes.begin(), routes.end());
  const auto x = random_floats(T * H, 5);
  const auto got = gpu_moe_experts_situ(gu, down, scales, spans, x, 1, 3.0f, 1.5f);
  ASSERT_TRUE(got.has_value());
  std::vector<float> want(T * H, 0.0f);
  for (std::size_t i = 0; i < 2; ++i)
    for (const TokenRoute& r : routes[i]) {
      const auto both = cpu_product(gu[i], std::span(x).subspan(r.token * H, H));
      std::vector<float> act(F);
      for (std::size_t j = 0; j < F; ++j) {
        // The expert's scale applies to both halves before the activation, whose tanh terms keep
        // them within 3 and 1.5. For g = 3 and u = 1.5 the result is about 2.18 * 1.14 = 2.49.
        const float g = both[j] * scales[i], u = both[F + j] * scales[i];
        act[j] = 3.0f * std::tanh(g / 3.0f) / (1.0f + std::exp(-g)) * (1.5f * std::tanh(u / 1.5f));
      }
      const auto d = cpu_product(down[i], act);
      for (std::size_t j = 0; j < H; ++j) want[r.token * H + j] += r.weight * d[j];
    }
  expect_close(*got, want);
}

TEST(ExpertSplit, FixedShareFromTheSwitches) {
  struct Case {
    const char* share;
    const char* fixed;
    bool want_fixed;
    float want_share;
  } cases[] = {{"0.25", nullptr, true, 0.25f}, {"lots", "1", true, 0.0f}, {nullptr, nullptr, false, 0.0f}};
  // Either switch alone fixes the split, and a share that is no number counts as 0. Each case
  // needs a new cell, since a used one would repeat its earlier answer.
  for (const Case& c : cases) {
    fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", c.share);
    fixture::ScopedEnv fixed("TORVEX_FIXED_EXPERTS", c.fixed);
    ExpertSplitCell cell;
    const ExpertSplit got = expert_split_switch(cell);
    EXPECT_EQ(got.fixed, c.want_fixed);
    EXPECT_EQ(got.share, c.want_share);
  }
  // The cell keeps its first answer.
  ExpertSplitCell cell;
  {
    fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", "0.5");
    EXPECT_TRUE(expert_split_switch(cell).fixed);
  }
  // The inner ScopedEnv has ended here, so 0.5 comes from the cell and not from a new reading.
  EXPECT_EQ(expert_split_switch(cell).share, 0.5f);
}

}  // namespace
}  // namespace torvex
