#include "base/dot8.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/random.hpp"

namespace torvex {
namespace {

// The plain loop every lane must match: s = start; for k: s += row[k] * x[k].
float plain_dot(const float* row, const float* x, std::size_t n, float start) {
  float s = start;
  for (std::size_t k = 0; k < n; ++k) s += row[k] * x[k];
  return s;
}

// Every vector count a pass can leave (1 .. 9) and lengths with and without
// a partial block of eight, from +0 and from -0: each lane gives the plain
// loop's bits, whichever form runs it.
TEST(Dot8, SeveralVectorsGiveThePlainLoopsBits) {
  for (const std::size_t n : {1u, 7u, 8u, 19u, 64u, 515u})
    for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 8u, 9u})
      for (const float start : {0.0f, -0.0f}) {
        const std::vector<float> w = fixture::random_floats(8 * n, static_cast<std::uint32_t>(n), -2.0f, 2.0f);
        const std::vector<float> x =
            fixture::random_floats(count * (n + 3), static_cast<std::uint32_t>(count + 100), -2.0f, 2.0f);
        const float* rows[8];
        for (std::size_t t = 0; t < 8; ++t) rows[t] = w.data() + t * n;
        std::vector<const float*> xs(count);
        for (std::size_t i = 0; i < count; ++i) xs[i] = x.data() + i * (n + 3);
        std::vector<float> each(8 * count), many(8 * count);
        dot8_sequential_each(rows, xs.data(), count, n, each.data(), start);
        dot8_sequential_many(rows, x.data(), n + 3, count, n, many.data(), start);
        for (std::size_t i = 0; i < count; ++i) {
          float one[8];
          dot8_sequential(rows, xs[i], n, one, start);
          for (std::size_t t = 0; t < 8; ++t) {
            const std::uint32_t want = std::bit_cast<std::uint32_t>(plain_dot(rows[t], xs[i], n, start));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(one[t]), want) << n << " " << count << " " << i << " " << t;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(each[8 * i + t]), want) << n << " " << count << " " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(many[8 * i + t]), want) << n << " " << count << " " << i;
          }
        }
      }
}

}  // namespace
}  // namespace torvex
