// Element-wise activations of the family engines eight values at a time: the
// exponential through expf8 where all eight lanes are inside its range (the
// C library's bits), one value at a time through std::exp elsewhere, and
// every other step the same single roundings as the one-value formulas.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <span>

#include "base/expf.hpp"

namespace torvex {

// y[i] = y[i] * (f * (1 / (1 + e^-g[i]))) for i < y.size(); g holds as many.
// With f = 1 this is y[i] * sigmoid(g[i]).
inline void scale_by_sigmoid(std::span<float> y, const float* g, float f) {
  const __m256 one = _mm256_set1_ps(1.0f), f8 = _mm256_set1_ps(f), sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= y.size(); i += 8) {
    const __m256 neg = _mm256_xor_ps(_mm256_loadu_ps(g + i), sign);
    if (expf8_inside(neg) != 0xFF) {
      for (std::size_t t = i; t < i + 8; ++t) y[t] = y[t] * (f * (1.0f / (1.0f + std::exp(-g[t]))));
      continue;
    }
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, expf8(neg)));
    _mm256_storeu_ps(y.data() + i, _mm256_mul_ps(_mm256_loadu_ps(y.data() + i), _mm256_mul_ps(f8, s)));
  }
  for (; i < y.size(); ++i) y[i] = y[i] * (f * (1.0f / (1.0f + std::exp(-g[i]))));
}

// x[i] = x[i] / (1 + e^-x[i]) for every i.
inline void silu_in_place(std::span<float> x) {
  const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= x.size(); i += 8) {
    const __m256 v = _mm256_loadu_ps(x.data() + i);
    const __m256 neg = _mm256_xor_ps(v, sign);
    if (expf8_inside(neg) != 0xFF) {
      for (std::size_t t = i; t < i + 8; ++t) x[t] = x[t] / (1.0f + std::exp(-x[t]));
      continue;
    }
    _mm256_storeu_ps(x.data() + i, _mm256_div_ps(v, _mm256_add_ps(one, expf8(neg))));
  }
  for (; i < x.size(); ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

}  // namespace torvex
