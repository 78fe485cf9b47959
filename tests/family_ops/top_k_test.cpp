// select_top_k against a full sort under the same order: the kept set, the
// list order when k covers the list, ties and the total order's ends.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/argmax.hpp"
#include "family_ops/top_k.hpp"

namespace torvex {
namespace {

// The k best positions by sorting every pair, ascending.
std::vector<std::uint32_t> by_sort(std::vector<ScoredPosition> pairs, std::size_t k) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const ScoredPosition& a, const ScoredPosition& b) {
    const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.position < b.position;
  });
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < std::min(k, pairs.size()); ++i) out.push_back(pairs[i].position);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SelectTopK, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<ScoredPosition> pairs;
    std::size_t k;
    std::vector<std::uint32_t> want;  // as a set, except where k covers the list
  } cases[] = {
      {"best two", {{0.5f, 3}, {0.9f, 1}, {0.5f, 2}}, 2, {1, 2}},
      {"k equal to the length: list order", {{0.5f, 3}, {0.9f, 1}, {0.5f, 2}}, 3, {3, 1, 2}},
      {"k past the length: list order", {{0.5f, 3}, {0.9f, 1}, {0.5f, 2}}, 9, {3, 1, 2}},
      {"empty", {}, 4, {}},
      {"equal scores keep the lower positions", {{1.0f, 7}, {1.0f, 4}, {1.0f, 9}}, 2, {4, 7}},
      {"one: the lower position of a tie", {{2.0f, 8}, {2.0f, 5}, {1.0f, 0}}, 1, {5}},
      {"+NaN above +inf", {{inf, 1}, {nan, 5}, {2.0f, 0}}, 1, {5}},
      {"+0 above -0", {{-0.0f, 2}, {0.0f, 3}}, 1, {3}},
      {"-NaN below -inf", {{-nan, 0}, {-inf, 1}, {-inf, 2}}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint32_t> got = select_top_k(c.pairs, c.k);
    if (c.k >= c.pairs.size()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(sorted(got), sorted(c.want));
      EXPECT_EQ(sorted(got), by_sort(c.pairs, c.k));
    }
  }
}

// Many ties and special values: the kept set is the sort's for every k.
TEST(SelectTopK, AgreesWithASortOnTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float pool[] = {0.0f, -0.0f, 1.0f, 1.0f, -1.0f, inf, -inf, nan, -nan, 0.5f};
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    const std::size_t n = 1 + rng() % 60;
    std::vector<ScoredPosition> pairs(n);
    std::vector<std::uint32_t> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::uint32_t>(i * 3);
    std::shuffle(positions.begin(), positions.end(), rng);
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {pool[rng() % std::size(pool)], positions[i]};
    for (std::size_t k = 1; k < n; ++k) ASSERT_EQ(sorted(select_top_k(pairs, k)), by_sort(pairs, k)) << n << " " << k;
  }
}

}  // namespace
}  // namespace torvex
