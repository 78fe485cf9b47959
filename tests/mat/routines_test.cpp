// The device routines over host reference back ends, each against a plain
// scalar computation of its block (the matrices' products on the CPU road of
// the same Mat).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/half.hpp"
#include "device_fixture.hpp"
#include "mat/device.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "mat_fixture.hpp"

namespace torvex {
namespace {

using fixture::HybridSetup;
using fixture::OwnedMat;
using fixture::random_floats;
using fixture::random_mat;

// The bound is absolute near zero and relative for large values: with tol 1e-4 a wanted 0 allows
// 0.0001 and a wanted 9 allows 0.001. A failed ASSERT here leaves only this helper, so the calling
// test runs on to its next line.
void expect_close(std::span<const float> got, std::span<const float> want, float tol = 1e-4f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "value " << i;
}

// The matrix comes in by value, so dropping the handle touches this copy alone and the caller's
// block stays resident. Without the handle the product is computed on the CPU, which keeps the
// reference independent of the device under test. The input may be longer than a row; only the
// first m.cols values are used.
std::vector<float> cpu_product(Mat m, std::span<const float> x) {
  m.handle.reset();
  std::vector<float> y(m.rows);
  mat_vec(m, x.first(m.cols), y);
  return y;
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// F32 blocks resident on device 0 (kept alive by the owned bytes).
struct Blocks {
  std::vector<OwnedMat> owned;
  std::vector<Mat> mats;
};
// Block i is drawn from seed + i, so the blocks of a set differ and a result in the wrong block
// order shows up. Callers space their base seeds 100 apart, which keeps the gate, up and down sets
// from sharing a seed.
Blocks resident(HybridGpuContext& ctx, std::uint64_t n, std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  Blocks b;
  for (std::uint64_t i = 0; i < n; ++i) {
    b.owned.push_back(random_mat(QuantType::F32, rows, cols, seed + static_cast<std::uint32_t>(i)));
    // The handle is set before the copy into mats on the next line; a copy taken earlier would
    // lack it and count as a host matrix.
    b.owned.back().mat.handle = place_resident(ctx, b.owned.back().mat);
    b.mats.push_back(b.owned.back().mat);
  }
  return b;
}

TEST(KeyedRows, GrowingStoresUploadOnlyNewRowsAndOtherDevicesMiss) {
  HybridSetup s("0,1");
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  HybridLock held(*ctx);
  // Ten rows of eight 16-bit values, 16 bytes a row. Each value is its own index, so a row
  // uploaded to the wrong place fails the memcmp below.
  std::vector<std::uint16_t> store(10 * 8);
  for (std::size_t i = 0; i < store.size(); ++i) store[i] = static_cast<std::uint16_t>(i);
  // The arguments after the device and the key 7 are the count of leading rows unchanged since the
  // last call (0 here), the store, its length in bytes and the bytes of a row.
  const auto a = sync_keyed_rows(*ctx, 0, 7, 0, store.data(), 9 * 16, 16);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ctx->keyed_rows.at(7).buffer.len, 4096u * 16) << "at least 4096 rows";
  // One more row, the first nine unchanged: one upload of one row.
  s.backends[0]->ran.clear();
  // Nine unchanged rows of ten leave one to send. The address must stay the same, since the first
  // call already made room for 4096 rows and nothing has to move.
  const auto b = sync_keyed_rows(*ctx, 0, 7, 9, store.data(), 10 * 16, 16);
  EXPECT_EQ(b, a);
  EXPECT_EQ(s.backends[0]->ran, (std::vector<std::string>{"upload"}));
  // The reference back end's device addresses are readable host memory, so the buffer can be
  // compared in place; this covers the nine old rows as well as the new one.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(*b), store.data(), 10 * 16), 0);
  // A shrunk store already covered uploads nothing.
  s.backends[0]->ran.clear();
  EXPECT_EQ(sync_keyed_rows(*ctx, 0, 7, 10, store.data(), 5 * 16, 16), a);
  EXPECT_TRUE(s.backends[0]->ran.empty());
  // The same key on device 1 is a miss there: a buffer of device 1.
  const int allocs = s.backends[1]->allocs;
  // The call claims ten unchanged rows, yet device 1 holds none of them. The claim must be ignored
  // there and the whole store sent, which the memcmp below proves. The entry for key 7 then
  // belongs to device 1.
  const auto other = sync_keyed_rows(*ctx, 1, 7, 10, store.data(), 10 * 16, 16);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(s.backends[1]->allocs, allocs + 1);
  EXPECT_EQ(ctx->keyed_rows.at(7).device, 1u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(*other), store.data(), 10 * 16), 0);
  // A store of 4000 rows gets room for 5000.
  std::vector<std::uint8_t> big(4000 * 2);
  // 4000 rows plus a quarter is 5000, above the floor of 4096 that decided the size for the nine
  // rows of key 7.
  ASSERT_TRUE(sync_keyed_rows(*ctx, 0, 8, 0, big.data(), big.size(), 2).has_value());
  EXPECT_EQ(ctx->keyed_rows.at(8).buffer.len, 5000u * 2);
  // A failed upload leaves nothing counted as uploaded past the old rows.
  s.backends[0]->fail_upload = "injected";
  // The call declares no row unchanged, so after the failure the count must fall to 0. If it
  // stayed at 4000, a later call could skip rows whose device bytes are no longer known.
  EXPECT_FALSE(sync_keyed_rows(*ctx, 0, 8, 0, big.data(), big.size(), 2).has_value());
  EXPECT_EQ(ctx->keyed_rows.at(8).rows, 0u);
}

TEST(GroupedGemv, IdsFromTheGreatestCommonStrideAndRefusals) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  HybridLock held(*ctx);
  auto slab = s.backends[0]->alloc(16384);
  ASSERT_TRUE(slab.has_value());
  std::vector<DeviceMatrix> mats(3);
  // The greatest common divisor of the offsets is 2048, which gives the ids 0 / 2048 = 0, 6144 /
  // 2048 = 3 and 10240 / 2048 = 5. Each matrix takes 2 * 32 * 4 = 256 bytes, so none overlap and
  // the last ends inside the slab.
  const std::uint64_t offsets[] = {0, 6144, 10240};
  for (int i = 0; i < 3; ++i) {
    mats[i].rows = 2;
    mats[i].cols = 32;
    mats[i].type = QuantType::F32;
    mats[i].data = slab->addr + offsets[i];
  }
  auto x = s.backends[0]->alloc(32 * 4);
  auto y = s.backends[0]->alloc(6 * 4);
  s.backends[0]->ran.clear();
  ASSERT_TRUE(moe_gemv_on_device(*ctx, 0, mats, x->addr, 0, 3, y->addr));
  std::vector<std::int32_t> ids(3);
  const GpuBuffer& out = ctx->devices[0]->output;
  // The ids lie in the last 4096 bytes of the device's output buffer, counted back from its length
  // rounded down to a multiple of 4. Three ids of four bytes make the 12 bytes read.
  ASSERT_TRUE(s.backends[0]->download(out, out.len / 4 * 4 - 4096, ids.data(), 12).has_value());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 3, 5}));
  // One grouped launch needs the same scale in its matrices. The scale is put back afterwards so
  // that the next refusals have a cause of their own.
  mats[1].scale = 0.5f;
  EXPECT_FALSE(moe_gemv_on_device(*ctx, 0, mats, x->addr, 0, 3, y->addr));
  mats[1].scale = 1.0f;
  // One matrix more than the id area can list: 4096 bytes hold 1024 ids of four bytes.
  std::vector<DeviceMatrix> many(1025, mats[0]);
  EXPECT_FALSE(moe_gemv_on_device(*ctx, 0, many, x->addr, 0, 1, y->addr));
  s.backends[0]->profile = fixture::RefProfile::Vulkan;
  EXPECT_FALSE(moe_gemv_on_device(*ctx, 0, mats, x->addr, 0, 3, y->addr)) << "grouped only on CUDA";
  const Mat heads[] = {Mat{}, Mat{}};
  EXPECT_FALSE(moe_gemv_group(*ctx, heads, 5, x->addr, 32, y->addr));
}

// Gate, up and down blocks with the clamped SwiGLU, on the scalar side.
std::vector<float> swiglu_blocks(const Blocks& g, const Blocks& u, const Blocks& d, std::span<const float> x,
                                 std::uint64_t c, float limit) {
  std::vector<float> out;
  // The output runs block by block, and row by row inside a block: two blocks and two rows give
  // b0r0, b0r1, b1r0, b1r1. The device result is compared in this order.
  for (std::size_t i = 0; i < g.mats.size(); ++i) {
    for (std::uint64_t r = 0; r < c; ++r) {
      const auto row = x.subspan(r * g.mats[i].cols, g.mats[i].cols);
      auto gate = cpu_product(g.mats[i], row);
      const auto up = cpu_product(u.mats[i], row);
      // The gate is capped from above only and before silu, while up is clamped on both sides.
      // With limit 0.7, a gate of 2 becomes silu(0.7), about 0.468, and an up of -3 becomes -0.7,
      // so the product is about -0.327. The gate vector is overwritten and then feeds the down
      // block.
      for (std::size_t j = 0; j < gate.size(); ++j)
        gate[j] = silu(std::min(gate[j], limit)) * std::clamp(up[j], -limit, limit);
      const auto o = cpu_product(d.mats[i], gate);
      out.insert(out.end(), o.begin(), o.end());
    }
  }
  return out;
}

TEST(FeedForward, SwigluClampMatchesTheCpuBlocksAndRefusesBadArguments) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  // The shapes must chain: 64 inputs go to 32 gate and up values, and those to 16 outputs per
  // block.
  const Blocks g = resident(*ctx, 2, 32, 64, 100), u = resident(*ctx, 2, 32, 64, 200), d = resident(*ctx, 2, 16, 32, 300);
  const auto x = random_floats(2 * 64, 9);
  for (std::uint64_t c : {1u, 2u}) {
    SCOPED_TRACE(c);
    // Cleared on each pass, so the count below covers this call alone: one row must go through two
    // grouped launches, two rows through none.
    s.backends[0]->ran.clear();
    const auto got = gpu_ffn_swiglu_clamp(g.mats, u.mats, d.mats, std::span(x).first(c * 64), c, 0.7f);
    ASSERT_TRUE(got.has_value());
    expect_close(*got, swiglu_blocks(g, u, d, x, c, 0.7f));
    const auto grouped = std::count(s.backends[0]->ran.begin(), s.backends[0]->ran.end(), "moe_gemv");
    EXPECT_EQ(grouped, c == 1 ? 2 : 0);
  }
  // Three refusals, each with one bad argument: five rows asked of an x that holds two, a limit of
  // zero, and one down block for two gates.
  EXPECT_FALSE(gpu_ffn_swiglu_clamp(g.mats, u.mats, d.mats, x, 5, 0.7f).has_value());
  EXPECT_FALSE(gpu_ffn_swiglu_clamp(g.mats, u.mats, d.mats, x, 1, 0.0f).has_value());
  EXPECT_FALSE(gpu_ffn_swiglu_clamp(g.mats, u.mats, std::span(d.mats).first(1), x, 1, 0.7f).has_value());
  // An injected launch failure: nothing, and the caller's CPU road decides.
  s.backends[0]->fail_ops.emplace("swiglu_clamp", Error("injected"));
  EXPECT_FALSE(gpu_ffn_swiglu_clamp(g.mats, u.mats, d.mats, x, 2, 0.7f).has_value());
}

// The scale is applied to both inputs first. The gate's tanh part stays within beta and is
// weighted by the sigmoid of the unbounded gate; up is bounded by lb only when lb is above zero,
// else it enters linearly. With scale 2, beta 3, lb 1.5, a gate of 3 and an up of 0.75, the
// factors are about 2.88 and 1.14.
float situ_value(float gv, float up, float scale, float beta, float lb) {
  gv *= scale;
  const float a = beta * std::tanh(gv / beta) * sigmoid(gv);
  return lb > 0 ? a * (lb * std::tanh(up * scale / lb)) : a * up * scale;
}

TEST(FeedForward, SituFusedAndSplitMatchTheCpuBlocks) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  // The fused matrix has 64 rows: the first 32 give the gate and the last 32 the up values, which
  // is why the scalar side reads both[j] and both[32 + j].
  const Blocks gu = resident(*ctx, 2, 64, 64, 400), d = resident(*ctx, 2, 16, 32, 500);
  const auto x = random_floats(64, 10);
  // Unequal scales, so that a scale applied to the wrong block changes the result.
  const std::vector<float> scales{2.0f, 1.0f};
  for (float lb : {1.5f, 0.0f}) {
    SCOPED_TRACE(lb);
    std::vector<float> want;
    for (std::size_t i = 0; i < 2; ++i) {
      const auto both = cpu_product(gu.mats[i], x);
      std::vector<float> act(32);
      for (std::size_t j = 0; j < 32; ++j) act[j] = situ_value(both[j], both[32 + j], scales[i], 3.0f, lb);
      const auto o = cpu_product(d.mats[i], act);
      want.insert(want.end(), o.begin(), o.end());
    }
    const auto got = gpu_ffn_situ(gu.mats, d.mats, scales, x, 3.0f, lb);
    ASSERT_TRUE(got.has_value());
    expect_close(*got, want);
  }
  const Blocks g = resident(*ctx, 2, 32, 64, 600), u = resident(*ctx, 2, 32, 64, 700);
  std::vector<float> want;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto gv = cpu_product(g.mats[i], x), uv = cpu_product(u.mats[i], x);
    std::vector<float> act(32);
    // The split call takes no scales, so the scalar side uses 1 for both blocks.
    for (std::size_t j = 0; j < 32; ++j) act[j] = situ_value(gv[j], uv[j], 1.0f, 3.0f, 1.5f);
    const auto o = cpu_product(d.mats[i], act);
    want.insert(want.end(), o.begin(), o.end());
  }
  const auto got = gpu_ffn_situ_split(g.mats, u.mats, d.mats, x, 3.0f, 1.5f);
  ASSERT_TRUE(got.has_value());
  expect_close(*got, want);
  // A single gate block without a handle is enough to refuse the whole call; no partial result
  // comes back.
  Mat host = g.mats[1];
  host.handle.reset();
  const Mat gates[] = {g.mats[0], host};
  EXPECT_FALSE(gpu_ffn_situ_split(gates, u.mats, d.mats, x, 3.0f, 1.5f).has_value());
}

// Softmax attention of one query head over the listed rows of f16 caches.
std::vector<float> attend(std::span<const float> q, std::span<const std::uint16_t> k,
                          std::span<const std::uint16_t> v, std::span<const std::uint32_t> rows, std::uint64_t kvh,
                          std::uint64_t nkv, std::uint64_t hd) {
  std::vector<double> scores;
  double top = -1e300;
  for (std::uint32_t r : rows) {
    double dot = 0;
    // A cache row holds nkv heads of hd values. With nkv 2 and hd 64, head 1 of row 3 starts at (3
    // * 2 + 1) * 64 = 448.
    for (std::uint64_t i = 0; i < hd; ++i) dot += q[i] * f16_to_f32(k[(r * nkv + kvh) * hd + i]);
    scores.push_back(dot / std::sqrt(static_cast<double>(hd)));
    top = std::max(top, scores.back());
  }
  double sum = 0;
  // Taking off the largest score makes the largest weight exactly 1, so exp cannot overflow and
  // the sum cannot be zero once a row is listed. A row listed twice is weighed twice.
  for (double& sc : scores) sum += (sc = std::exp(sc - top));
  std::vector<float> out(hd, 0.0f);
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (std::uint64_t i = 0; i < hd; ++i)
      out[i] += static_cast<float>(scores[j] / sum * f16_to_f32(v[(rows[j] * nkv + kvh) * hd + i]));
  return out;
}

std::vector<std::uint16_t> random_halves(std::size_t n, std::uint32_t seed) {
  const auto f = random_floats(n, seed);
  std::vector<std::uint16_t> h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = f32_to_f16(f[i]);
  return h;
}

TEST(DeviceAttention, SelectedRowsAndCausalWindowsMatchAScalarSoftmax) {
  HybridSetup s;
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  // Four query heads over two key heads: query heads 0 and 1 read key head 0, and 2 and 3 read key
  // head 1, hence h / 2 below.
  constexpr std::uint64_t nh = 4, nkv = 2, hd = 64, rows = 12, t = 2;
  const auto q = random_floats(t * nh * hd, 20);
  const auto k = random_halves(rows * nkv * hd, 21), v = random_halves(rows * nkv * hd, 22);
  // Eight slots per query row. The first row uses three of them (3, 0, 7) and the rest must be
  // ignored; the second uses all eight, with cache row 0 listed twice, so duplicates must count
  // twice on the device as well.
  const std::vector<std::uint32_t> sel{3, 0, 7, 9, 9, 9, 1, 2, 4, 6, 8, 11, 5, 10, 0, 0};  // ns = 8
  const std::vector<std::int32_t> counts{3, 8};
  const auto got = gpu_attention_select(q, k, v, sel, counts, t, nh, nkv, hd);
  ASSERT_TRUE(got.has_value());
  for (std::uint64_t r = 0; r < t; ++r)
    for (std::uint64_t h = 0; h < nh; ++h) {
      const auto want = attend(std::span(q).subspan((r * nh + h) * hd, hd), k, v,
                               std::span(sel).subspan(r * 8, static_cast<std::size_t>(counts[r])), h / 2, nkv, hd);
      expect_close(std::span(*got).subspan((r * nh + h) * hd, hd), want, 2e-3f);
    }
  // The caches hold rows 0 to 11, so index 12 in a slot that is in use must refuse the call
  // instead of reading past the end.
  const std::vector<std::uint32_t> past{12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(gpu_attention_select(q, k, v, past, counts, t, nh, nkv, hd).has_value()) << "row 12 is not cached";

  // Prompt rows at positions 10 and 11 with a window of 4: keys 7..10 and 8..11.
  const auto p = gpu_attention_prefill(q, k, v, 10, t, nh, nkv, hd, 4);
  ASSERT_TRUE(p.has_value());
  for (std::uint64_t r = 0; r < t; ++r) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t kk = static_cast<std::uint32_t>(7 + r); kk <= 10 + r; ++kk) keys.push_back(kk);
    for (std::uint64_t h = 0; h < nh; ++h)
      expect_close(std::span(*p).subspan((r * nh + h) * hd, hd),
                   attend(std::span(q).subspan((r * nh + h) * hd, hd), k, v, keys, h / 2, nkv, hd), 2e-3f);
  }
  // A window of 0 means no window: the row at position 10 attends to all 11 keys from 0 to 10.
  // Only its first head is compared.
  const auto all = gpu_attention_prefill(q, k, v, 10, t, nh, nkv, hd, 0);
  ASSERT_TRUE(all.has_value());
  std::vector<std::uint32_t> first(11);
  for (std::uint32_t i = 0; i < 11; ++i) first[i] = i;
  expect_close(std::span(*all).first(hd), attend(std::span(q).first(hd), k, v, first, 0, nkv, hd), 2e-3f);
  EXPECT_FALSE(gpu_attention_prefill(q, k, v, 11, t, nh, nkv, hd, 0).has_value()) << "position 12 is not cached";
}

TEST(DeviceAttention, QuantisedKeyCachesDecline) {
  fixture::ScopedEnv kv("TORVEX_KV_K", "q8");
  HybridSetup s;
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  // Cleared after the setup, so the check at the end sees only what the two declined calls ran.
  // Their sizes are otherwise consistent: one row, one head of 64 values, one cached row.
  s.backends[0]->ran.clear();
  const auto q = random_floats(64, 1);
  const auto k = random_halves(64, 2);
  const std::vector<std::uint32_t> sel{0};
  const std::vector<std::int32_t> counts{1};
  EXPECT_FALSE(gpu_attention_select(q, k, k, sel, counts, 1, 1, 1, 64).has_value());
  EXPECT_FALSE(gpu_attention_prefill(q, k, k, 0, 1, 1, 1, 64, 0).has_value());
  EXPECT_TRUE(s.backends[0]->ran.empty()) << "nothing uploaded";
}

}  // namespace
}  // namespace torvex
