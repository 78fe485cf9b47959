/*
 * Checks the 16-bit float conversions against known bit patterns, by a round trip through every
 * half, and by comparing the row versions with the scalar ones. Rounding is to nearest, with ties
 * to the even pattern.
 */
#include "base/half.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace torvex {
namespace {

TEST(Half, KnownValues) {
  EXPECT_EQ(f16_to_f32(0x3c00), 1.0f);
  EXPECT_EQ(f16_to_f32(0xc000), -2.0f);
  EXPECT_EQ(f16_to_f32(0x7bff), 65504.0f);
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_to_f32(0x0400), std::ldexp(1.0f, -14));
  EXPECT_TRUE(std::isinf(f16_to_f32(0x7c00)));
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7e00)));
  EXPECT_EQ(std::signbit(f16_to_f32(0x8000)), true);
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7c00);       // rounds to infinity
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7bff);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)), 0);  // tie to even: zero
  // This is 0.75 of the smallest half, 2^-24, so it rounds up to pattern 1.
  EXPECT_EQ(f32_to_f16(std::ldexp(1.5f, -25)), 1);
  EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(1.0f, -11)), 0x3c00);  // tie to even
  // Halfway between 0x3c01 and 0x3c02, so the even one wins.
  EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(3.0f, -11)), 0x3c02);
}

TEST(Half, EveryHalfRoundTrips) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16_to_f32(static_cast<uint16_t>(h));
    // NaNs are left out because their payload bits need not survive the trip.
    if (std::isnan(f)) continue;
    EXPECT_EQ(f32_to_f16(f), h) << h;
  }
}

TEST(Half, RowPathsMatchScalar) {
  std::mt19937 rng(1);
  // 1027 is 128 * 8 + 3, so a path working in eights also has a remainder to handle.
  std::vector<uint16_t> h(1027);
  for (auto& v : h) v = static_cast<uint16_t>(rng());
  std::vector<float> a(h.size()), b(h.size());
  f16_to_f32_row(h.data(), a.data(), h.size());
  for (size_t i = 0; i < h.size(); ++i) {
    b[i] = f16_to_f32(h[i]);
    if (!std::isnan(b[i])) {
      EXPECT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << i;
    }
  }
  std::uniform_real_distribution<float> dist(-70000.f, 70000.f);
  std::vector<float> f(1031);
  // Dividing by up to 2^39 spreads the inputs from overflow through the subnormal halves down to
  // zero.
  for (size_t i = 0; i < f.size(); ++i) f[i] = dist(rng) * std::ldexp(1.0f, -static_cast<int>(i % 40));
  std::vector<uint16_t> r(f.size());
  f32_to_f16_row(f.data(), r.data(), f.size());
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(r[i], f32_to_f16(f[i])) << f[i];
  bf16_to_f32_row(h.data(), a.data(), h.size());
  for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(a[i]), uint32_t(h[i]) << 16);
}

TEST(BFloat16, RoundingAndNan) {
  EXPECT_EQ(f32_to_bf16(1.0f), 0x3f80);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3f808000u)), 0x3f80);  // tie to even
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3f818000u)), 0x3f82);
  // This NaN's only payload bit lies in the low half, so plain truncation would leave 0x7f80, an
  // infinity.
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::bit_cast<float>(0x7f800001u)))));
}

}  // namespace
}  // namespace torvex
