/*
 * Checks the Q8_K quantiser against a scalar reference that handles one value at a time. Input is
 * cut into blocks of 256, and in a block the first value of largest magnitude, with its sign, sets
 * the scale so that it maps to -127. Codes, sums over sixteen codes and the inverse scale follow
 * from that. Random rows are compared through reference and expect_same, while hand-made rows pin
 * down ties, NaN, infinities, short last blocks and rounding modes.
 */
#include "cpu_moe/q8k.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace torvex {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The quantiser written out per element, the oracle of the vector code.
BlockQ8K reference_block(const float* x) {
  // Starts zeroed, so the early return below for a block without a nonzero number gives zero
  // codes, zero sums and a scale of +0.
  BlockQ8K b{};
  float amax = 0.0f;
  for (int k = 0; k < 256; ++k)
    if (std::fabs(x[k]) > amax) amax = std::fabs(x[k]);  // NaN compares false
  if (amax == 0.0f) return b;
  float m = 0.0f;
  for (int k = 0; k < 256; ++k)
    if (std::fabs(x[k]) == amax) {
      // Keeps the sign that amax lost and stops at the first match, which settles ties between x
      // and -x.
      m = x[k];
      break;
    }
  // Maps m to -127 whatever its sign, so a positive m gives a negative scale.
  const float iscale = -127.0f / m;
  for (int k = 0; k < 256; ++k) {
    const float p = iscale * x[k];
    int q;
    if (std::isnan(p)) {
      q = -128;
    } else {
      // Round half to even by hand, independent of the rounding mode.
      const double fl = std::floor(static_cast<double>(p));
      const double frac = static_cast<double>(p) - fl;
      // On a tie the even neighbour wins: 2.5 has floor 2 and stays 2, 1.5 has floor 1 and goes to
      // 2, -3.5 has floor -4 and stays -4.
      double r = frac > 0.5 ? fl + 1 : frac < 0.5 ? fl : (std::fmod(fl, 2.0) == 0.0 ? fl : fl + 1);
      // An infinite product has a NaN fraction, passes through the tie branch still infinite and
      // is clamped here, before the cast to int would be undefined.
      r = std::min(127.0, std::max(-128.0, r));
      q = static_cast<int>(r);
    }
    b.qs[k] = static_cast<std::int8_t>(q);
  }
  for (int j = 0; j < 16; ++j) {
    int s = 0;
    for (int i = 0; i < 16; ++i) s += b.qs[16 * j + i];
    // Sixteen codes add up to between -2048 and 2032, so the sum fits 16 bits.
    b.bsums[j] = static_cast<std::int16_t>(s);
  }
  b.d = 1.0f / iscale;
  return b;
}

// Takes its own copy because it pads the row with zeros up to whole blocks: 1000 values become
// four blocks, 1024 values.
std::vector<BlockQ8K> reference(std::vector<float> x) {
  std::vector<BlockQ8K> out((x.size() + 255) / 256);
  x.resize(out.size() * 256, 0.0f);
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = reference_block(x.data() + 256 * b);
  return out;
}

// The ASSERTs leave only this helper, so a caller carries on after a mismatch. The scale is
// compared by bits, which tells -0 from +0.
void expect_same(const std::vector<BlockQ8K>& got, const std::vector<BlockQ8K>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t b = 0; b < got.size(); ++b) {
    for (int k = 0; k < 256; ++k) ASSERT_EQ(got[b].qs[k], want[b].qs[k]) << "block " << b << " value " << k;
    for (int j = 0; j < 16; ++j) ASSERT_EQ(got[b].bsums[j], want[b].bsums[j]) << "block " << b << " sum " << j;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[b].d), std::bit_cast<std::uint32_t>(want[b].d)) << "block " << b;
  }
}

TEST(QuantizeQ8K, LayoutIsQsThenSumsThenScale) {
  EXPECT_EQ(offsetof(BlockQ8K, qs), 0u);
  EXPECT_EQ(offsetof(BlockQ8K, bsums), 256u);
  EXPECT_EQ(offsetof(BlockQ8K, d), 288u);
}

TEST(QuantizeQ8K, RowLengthsGiveCeilBlocks) {
  EXPECT_TRUE(quantize_q8k({}).empty());
  EXPECT_EQ(quantize_q8k(std::vector<float>(1, 1.0f)).size(), 1u);
  EXPECT_EQ(quantize_q8k(std::vector<float>(256, 1.0f)).size(), 1u);
  EXPECT_EQ(quantize_q8k(std::vector<float>(257, 1.0f)).size(), 2u);
}

TEST(QuantizeQ8K, MatchesPerElementReferenceOnRandomRows) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (std::size_t n : {1u, 31u, 256u, 257u, 1000u, 4096u}) {
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    expect_same(quantize_q8k(x), reference(x));
  }
}

TEST(QuantizeQ8K, PartialLastBlockQuantisesMissingValuesAsZero) {
  // The 0.25 values fill the first block. The second has its own maximum, -5, so its scale is 1 /
  // 25.4 and the first block has no effect on it.
  std::vector<float> x(257, 0.25f);
  x[256] = -5.0f;
  const auto q = quantize_q8k(x);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].qs[0], -127);  // the maximum itself always becomes -127
  for (int k = 1; k < 256; ++k) EXPECT_EQ(q[1].qs[k], 0);
  EXPECT_EQ(q[1].bsums[0], q[1].qs[0]);
  for (int j = 1; j < 16; ++j) EXPECT_EQ(q[1].bsums[j], 0);
  EXPECT_GT(q[1].d, 0.0f);
}

TEST(QuantizeQ8K, ZeroAndNaNOnlyBlocksHaveZeroScale) {
  std::vector<float> zeros(256, 0.0f);
  zeros[3] = -0.0f;
  std::vector<float> with_nan = zeros;
  // A NaN normally becomes -128, but with no nonzero number in the block the zero result is
  // returned before any code is computed.
  with_nan[5] = kNaN;
  for (const auto& x : {zeros, with_nan}) {
    const auto q = quantize_q8k(x);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q[0].d), 0u);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(q[0].qs[k], 0);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(q[0].bsums[j], 0);
  }
}

TEST(QuantizeQ8K, TiesForTheMaximumTakeTheFirstValue) {
  std::vector<float> x(256, 0.0f);
  x[0] = -3.0f;
  x[1] = 3.0f;
  auto q = quantize_q8k(x);
  EXPECT_EQ(q[0].qs[0], -127);
  EXPECT_EQ(q[0].qs[1], 127);
  EXPECT_GT(q[0].d, 0.0f);
  x[0] = 3.0f;
  x[1] = -3.0f;
  q = quantize_q8k(x);
  EXPECT_EQ(q[0].qs[0], -127);
  EXPECT_EQ(q[0].qs[1], 127);
  EXPECT_LT(q[0].d, 0.0f);
  EXPECT_EQ(q[0].d, 1.0f / (-127.0f / 3.0f));  // 1 / iscale, not m / -127
}

TEST(QuantizeQ8K, HalfwayProductsRoundToEvenInEveryRoundingMode) {
  // m = 127 gives iscale = -1, so the products are exactly -x.
  std::vector<float> x(256, 0.0f);
  x[0] = 127.0f;
  x[1] = -2.5f;  // 2.5 -> 2
  x[2] = 3.5f;   // -3.5 -> -4
  x[3] = -1.5f;  // 1.5 -> 2
  x[4] = 0.5f;   // -0.5 -> 0
  const int old = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    const auto q = quantize_q8k(x);
    // The old mode is restored before the checks, so a failure cannot leave later tests rounding
    // differently.
    std::fesetround(old);
    EXPECT_EQ(q[0].qs[0], -127) << mode;
    EXPECT_EQ(q[0].qs[1], 2) << mode;
    EXPECT_EQ(q[0].qs[2], -4) << mode;
    EXPECT_EQ(q[0].qs[3], 2) << mode;
    EXPECT_EQ(q[0].qs[4], 0) << mode;
  }
}

TEST(QuantizeQ8K, PositiveMaximumGivesNegativeScaleThatRestoresInputs) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(256);
  for (auto& v : x) v = dist(rng);
  x[100] = 2.0f;
  const auto q = quantize_q8k(x);
  EXPECT_LT(q[0].d, 0.0f);
  // The step is 2 / 127, since 2.0 is the largest value, and rounding is off by at most half a
  // step. The small extra term allows for float error.
  for (int k = 0; k < 256; ++k) EXPECT_NEAR(q[0].d * q[0].qs[k], x[k], 2.0f / 127.0f * 0.5f + 1e-6f);
}

TEST(QuantizeQ8K, NaNIsSkippedForTheMaximumAndQuantisesToMinus128) {
  std::vector<float> x(256, 0.5f);
  x[0] = kNaN;
  x[17] = -1.0f;
  const auto q = quantize_q8k(x);
  EXPECT_EQ(q[0].qs[0], -128);
  EXPECT_EQ(q[0].qs[17], -127);
  EXPECT_EQ(q[0].qs[1], 64);  // -127 / -1 * 0.5 = 63.5 -> 64
  // Value 0 falls in the first group of sixteen and value 17 in the second, so the sums are 832
  // and 833.
  EXPECT_EQ(q[0].bsums[0], -128 + 15 * 64);
  EXPECT_EQ(q[0].bsums[1], -127 + 15 * 64);
  expect_same(q, reference(x));
}

TEST(QuantizeQ8K, InfinitiesAndExtremesFollowTheSameSteps) {
  std::vector<float> x(512, 1.0f);
  x[7] = kInf;                                     // block 0: iscale = -0, finite products -0 -> 0, inf -> NaN
  x[300] = std::numeric_limits<float>::max();      // block 1: huge scale
  x[301] = std::numeric_limits<float>::denorm_min();
  expect_same(quantize_q8k(x), reference(x));
  std::vector<float> tiny(256, 0.0f);
  // The maximum's own product is also infinite and clamps to -128, so here it does not become
  // -127.
  tiny[9] = 1e-40f;  // -127 / m overflows to infinity; zeros then give NaN products
  expect_same(quantize_q8k(tiny), reference(tiny));
}

TEST(QuantizeQ8K, WriteIntoFormGivesTheSameBitsOverStaleBlocks) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  for (std::size_t n : {1u, 255u, 256u, 700u, 1024u}) {
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    // For n = 1 this leaves only a NaN, so the all-zero result must also overwrite the stale
    // bytes.
    x[n / 2] = kNaN;
    // Blocks left over from another row must not leak into the result.
    std::vector<BlockQ8K> out((n + 255) / 256);
    std::memset(out.data(), 0x5a, out.size() * sizeof(BlockQ8K));
    quantize_q8k_into(x, out);
    expect_same(out, reference(x));
    expect_same(out, quantize_q8k(x));
  }
  std::vector<BlockQ8K> none;
  quantize_q8k_into({}, none);  // no values, no blocks: nothing to write
}

}  // namespace
}  // namespace torvex
