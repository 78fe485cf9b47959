/*
 * Compares host_argmax with a one-element-at-a-time reference on short rows full of ties, NaNs,
 * infinities and signed zeros, then on fixed rows with known answers. Both must return the first
 * index of the largest value under totalOrder.
 */
#include "base/argmax.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace torvex {
namespace {

// The first maximum under totalOrder, one element at a time: -NaN below
// -inf, -0 below +0, +NaN above +inf.
std::size_t plain_argmax(const std::vector<float>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const float a = v[i], b = v[best];
    const bool a_neg = std::signbit(a), b_neg = std::signbit(b);
    bool above;
    if (a_neg != b_neg) {
      above = b_neg;
    } else {
      const auto ua = std::bit_cast<std::uint32_t>(a), ub = std::bit_cast<std::uint32_t>(b);
      // With equal signs the bit patterns order the values, reversed for negatives: -1 is
      // 0xbf800000 and -3 is 0xc0400000, so the smaller pattern is the larger number.
      above = a_neg ? ua < ub : ua > ub;
    }
    // Strictly above, so a tie keeps the earlier index.
    if (above) best = i;
  }
  return best;
}

TEST(HostArgmax, FirstMaximumUnderTotalOrderForEveryLengthAndPlace) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float specials[] = {nan, -nan, inf, -inf, 0.0f, -0.0f, 1.0f, -1.0f};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-3, 3);
  for (std::size_t n = 1; n <= 41; ++n) {
    for (int round = 0; round < 40; ++round) {
      // Few distinct values, so ties are common; a special at a random place.
      std::vector<float> v(n);
      for (float& x : v) x = static_cast<float>(small(rng));
      if (round % 2 == 0) v[rng() % n] = specials[rng() % std::size(specials)];
      if (round % 5 == 0) v[rng() % n] = specials[rng() % std::size(specials)];
      ASSERT_EQ(host_argmax(v), plain_argmax(v)) << "n " << n << " round " << round;
    }
  }
  // An empty row gives 0, which is not a valid index into it.
  EXPECT_EQ(host_argmax({}), 0u);
}

TEST(HostArgmax, LongRowWithTheMaximumLateAndRepeated) {
  std::vector<float> v(151936, -5.0f);
  v[151935] = 2.0f;
  EXPECT_EQ(host_argmax(v), 151935u);
  v[70001] = 2.0f;
  // The equal value placed earlier takes over from the one at the end.
  EXPECT_EQ(host_argmax(v), 70001u);
  v[3] = -0.0f;
  v[4] = 0.0f;
  std::vector<float> zeros(100, -0.0f);
  zeros[67] = 0.0f;
  EXPECT_EQ(host_argmax(zeros), 67u);
}

}  // namespace
}  // namespace torvex
