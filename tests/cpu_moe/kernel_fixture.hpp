// Random valid weight rows and activation rows for the kernel tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/half.hpp"
#include "cpu_moe/q8k.hpp"
#include "quant/quant_type.hpp"

namespace torvex::kernel_test {

// Offsets of the f16 scale fields per block (the second one, where there
// are two, is a minimum); none for Q8_K (f32), MXFP4 (an exponent byte),
// NVFP4 (scale bytes, all finite) and IQ1_M (its scale is spread over four
// words, see random_row).
inline std::vector<std::size_t> half_fields(QuantType t) {
  switch (t) {
    case QuantType::Q4_0: case QuantType::Q5_0: case QuantType::Q8_0: case QuantType::Q1_0:
    case QuantType::Q2_0: case QuantType::PQ2_0: case QuantType::IQ1S: case QuantType::IQ2XXS:
    case QuantType::IQ2XS: case QuantType::IQ2S: case QuantType::IQ3XXS: case QuantType::IQ3S:
    case QuantType::IQ4XS: case QuantType::IQ4NL:
      return {0};
    case QuantType::Q4_1: case QuantType::Q5_1: case QuantType::Q8_1: case QuantType::Q4K: case QuantType::Q5K:
      return {0, 2};
    case QuantType::TQ1_0: return {52};
    case QuantType::TQ2_0: return {64};
    case QuantType::PTQ1_0: return {26};
    case QuantType::PTQ1R: return {32};
    case QuantType::Q2K: return {80, 82};
    case QuantType::Q3K: return {108};
    case QuantType::Q6K: return {208};
    default: return {};
  }
}

// `blocks` random blocks of t with finite scales (some zero minimums).
inline std::vector<std::uint8_t> random_row(QuantType t, std::size_t blocks, std::mt19937& rng) {
  const std::size_t bb = block_bytes(t);
  std::vector<std::uint8_t> row(bb * blocks);
  for (auto& b : row) b = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint8_t* p = row.data() + i * bb;
    if (t == QuantType::Q8K) {
      const float d = scale(rng);
      std::memcpy(p, &d, 4);
      continue;
    }
    if (t == QuantType::MXFP4) p[0] = static_cast<std::uint8_t>(118 + rng() % 17);  // exponents 118..134
    if (t == QuantType::IQ1M) {
      // The f16 scale's four nibbles go to the top nibbles of the four scale words.
      const std::uint16_t h = f32_to_f16(scale(rng));
      for (int w = 0; w < 4; ++w) p[48 + 2 * w + 1] = static_cast<std::uint8_t>((p[48 + 2 * w + 1] & 0x0F) | (((h >> (4 * w)) & 15) << 4));
    }
    const auto fields = half_fields(t);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      float v = scale(rng);
      if (f == 1 && rng() % 4 == 0) v = (rng() & 1) ? 0.0f : -0.0f;  // minimum zero: no bias term
      const std::uint16_t h = f32_to_f16(v);
      std::memcpy(p + fields[f], &h, 2);
    }
  }
  return row;
}

inline std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(rng);
  return x;
}

inline std::vector<BlockQ8K> random_act(std::size_t values, std::mt19937& rng) {
  return quantize_q8k(random_floats(values, rng));
}

}  // namespace torvex::kernel_test
