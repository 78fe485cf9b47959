#include "base/expf.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace torvex {
namespace {

// One lane and eight lanes give std::exp's bits over the whole range they
// are for: every 4093rd float of [0, 87) of either sign, the range's ends,
// zeros and subnormals (the model's activations take it far from the
// sampler's weights' [-21, 0]).
TEST(Expf, LanesMatchTheLibraryOverTheirRange) {
  std::vector<float> in = {0.0f, -0.0f, 1e-45f, -1e-45f, 0x1p-126f, -0x1p-126f, 1.0f, -1.0f,
                           std::nextafter(kExpfLanesLimit, 0.0f), -std::nextafter(kExpfLanesLimit, 0.0f)};
  const std::uint32_t limit = std::bit_cast<std::uint32_t>(kExpfLanesLimit);
  for (std::uint32_t b = 0; b < limit; b += 4093) {
    in.push_back(std::bit_cast<float>(b));
    in.push_back(-std::bit_cast<float>(b));
  }
  while (in.size() % 8 != 0) in.push_back(0.5f);
  for (std::size_t i = 0; i < in.size(); i += 8) {
    alignas(32) float out[8];
    _mm256_store_ps(out, expf8(_mm256_loadu_ps(in.data() + i)));
    for (std::size_t l = 0; l < 8; ++l) {
      const float x = in[i + l];
      const std::uint32_t want = std::bit_cast<std::uint32_t>(std::exp(x));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(expf_table(x)), want) << std::hexfloat << x;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[l]), want) << std::hexfloat << x;
    }
  }
}

TEST(Expf, InsideMarksTheLanesTheFormsAreFor) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  alignas(32) const float x[8] = {0.0f, -86.5f, kExpfLanesLimit, -kExpfLanesLimit, inf, -inf, nan, 3.0f};
  EXPECT_EQ(expf8_inside(_mm256_load_ps(x)), 0b10000011);
}

}  // namespace
}  // namespace torvex
