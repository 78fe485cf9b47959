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

// Offsets of the f16 scale fields per block for the standard types (F32 for Q8_K).
inline std::vector<std::size_t> half_fields(QuantType t) {
  switch (t) {
    case QuantType::Q4_0: case QuantType::Q5_0: case QuantType::Q8_0: return {0};
    case QuantType::Q4_1: case QuantType::Q5_1: case QuantType::Q8_1: return {0, 2};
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
    for (std::size_t at : half_fields(t)) {
      float v = scale(rng);
      if (at == 2 && rng() % 4 == 0) v = (rng() & 1) ? 0.0f : -0.0f;  // minimum zero: no bias term
      const std::uint16_t h = f32_to_f16(v);
      std::memcpy(p + at, &h, 2);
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
