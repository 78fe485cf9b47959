// The f16 attention kernels: every head count and width gives the bits of
// the plain loops, and the plain loops are the products summed in double
// within f32 rounding.
#include "family_ops/attention_f16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/half.hpp"
#include "support/random.hpp"

namespace torvex {
namespace {

std::vector<std::uint16_t> f16_rows(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint16_t> out;
  for (float x : fixture::random_floats(count, seed, -2.0f, 2.0f)) out.push_back(f32_to_f16(x));
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AttentionF16, KernelsGiveThePlainLoopsBits) {
  struct Case {
    std::size_t h, d, n;
  };
  // Widths with and without the 32-wide kernels, one to sixteen heads (more
  // than three go three at a time, with one or two left over), one key.
  for (const Case c : {Case{1, 128, 37}, Case{2, 64, 5}, Case{3, 128, 200}, Case{3, 32, 1}, Case{4, 64, 9},
                       Case{5, 32, 7}, Case{16, 64, 33}, Case{6, 96, 2}, Case{3, 48, 11}, Case{1, 16, 3},
                       Case{2, 96, 64}}) {
    SCOPED_TRACE(testing::Message() << "h=" << c.h << " d=" << c.d << " n=" << c.n);
    const auto q = fixture::random_floats(c.h * c.d, 3, -1.0f, 1.0f);
    const auto keys = f16_rows(c.n * c.d, 4), values = f16_rows(c.n * c.d, 5);
    std::vector<float> s(c.h * c.n, 0.0f), plain = s;
    attn_scores_f16(s, 0.125f, keys, c.n, q);
    attention_f16_detail::scores_plain(plain, 0.125f, keys, c.n, q);
    EXPECT_TRUE(same_bits(s, plain));
    for (std::size_t i = 0; i < c.h; ++i)
      for (std::size_t k = 0; k < c.n; ++k) {
        double want = 0;
        for (std::size_t x = 0; x < c.d; ++x)
          want += static_cast<double>(q[i * c.d + x]) * f16_to_f32(keys[k * c.d + x]);
        EXPECT_NEAR(s[i * c.n + k], 0.125 * want, 1e-5 * (1.0 + std::abs(want))) << i << "," << k;
      }

    const auto probs = fixture::random_floats(c.h * c.n, 6, 0.0f, 1.0f);
    std::vector<float> out = fixture::random_floats(c.h * c.d, 7, -1.0f, 1.0f), base = out;
    std::vector<float> out_plain = out;
    attn_values_f16(out, probs, values, c.n);
    attention_f16_detail::values_plain(out_plain, probs, values, c.n);
    EXPECT_TRUE(same_bits(out, out_plain));
    for (std::size_t i = 0; i < c.h; ++i)
      for (std::size_t x = 0; x < c.d; ++x) {
        double want = base[i * c.d + x];
        for (std::size_t k = 0; k < c.n; ++k)
          want += static_cast<double>(probs[i * c.n + k]) * f16_to_f32(values[k * c.d + x]);
        EXPECT_NEAR(out[i * c.d + x], want, 1e-5 * (1.0 + std::abs(want))) << i << "," << x;
      }
  }
}

// Rows read in place at listed positions (repeats and any order allowed)
// give the bits of the same rows copied out in list order, on the kernels'
// widths and the plain loops' ones.
TEST(AttentionF16, ListedRowsGiveTheBitsOfTheirCopies) {
  struct Case {
    std::size_t h, d;
    std::vector<std::uint32_t> at;
  };
  for (const Case& c : {Case{1, 544, {0, 3, 4, 9, 11}}, Case{4, 64, {7, 2, 2, 0}}, Case{3, 48, {1, 10, 5}},
                        Case{2, 32, {11}}}) {
    SCOPED_TRACE(testing::Message() << "h=" << c.h << " d=" << c.d << " keys=" << c.at.size());
    const std::size_t rows = 12, n = c.at.size();
    const auto cache = f16_rows(rows * c.d, 11);
    std::vector<std::uint16_t> copied;
    for (const std::uint32_t p : c.at) copied.insert(copied.end(), cache.begin() + p * c.d, cache.begin() + (p + 1) * c.d);
    const auto q = fixture::random_floats(c.h * c.d, 12, -1.0f, 1.0f);
    std::vector<float> s(c.h * n, 0.0f), want = s;
    attn_scores_f16_at(s, 0.3f, cache, c.d, c.at, q);
    attn_scores_f16(want, 0.3f, copied, n, q);
    EXPECT_TRUE(same_bits(s, want));
    const auto probs = fixture::random_floats(c.h * n, 13, 0.0f, 1.0f);
    std::vector<float> out = fixture::random_floats(c.h * c.d, 14, -1.0f, 1.0f), out_want = out;
    attn_values_f16_at(out, probs, cache, c.d, c.at);
    attn_values_f16(out_want, probs, copied, n);
    EXPECT_TRUE(same_bits(out, out_want));
  }
}

// Infinite and NaN inputs travel the same way through kernel and loop.
TEST(AttentionF16, SpecialValuesKeepTheirBits) {
  const std::size_t d = 64, n = 4;
  std::vector<float> q(3 * d, 0.5f);
  std::vector<std::uint16_t> keys = f16_rows(n * d, 9);
  keys[d + 3] = 0x7C00;                                  // +inf in row 1
  q[2 * d + 5] = std::numeric_limits<float>::quiet_NaN();  // head 2
  std::vector<float> s(3 * n, 0.0f), plain = s;
  attn_scores_f16(s, 1.0f, keys, n, q);
  attention_f16_detail::scores_plain(plain, 1.0f, keys, n, q);
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(std::isnan(s[i]), std::isnan(plain[i])) << i;
    if (!std::isnan(s[i])) {
      EXPECT_EQ(s[i], plain[i]) << i;
    }
  }
  EXPECT_TRUE(std::isinf(s[1]));
  EXPECT_TRUE(std::isnan(s[2 * n]));
}

}  // namespace
}  // namespace torvex
