// Eight dot products against one vector, one per lane of an AVX2 register:
// lane t sums rows[t][k] * x[k] in index order from `start` (+0 unless
// given), the product rounded and then the sum at every step, so each lane
// gives the bits of the plain loop `s = start; for k: s += row[k] * x[k]`
// (without contraction) for its row.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "base/transpose8.hpp"

namespace torvex {

inline void dot8_sequential(const float* const rows[8], const float* x, std::size_t n, float out[8],
                            float start = 0.0f) {
  __m256 acc = _mm256_set1_ps(start);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v[8];
    for (std::size_t t = 0; t < 8; ++t) v[t] = _mm256_loadu_ps(rows[t] + k);
    transpose8(v);
    for (std::size_t j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[j], _mm256_set1_ps(x[k + j])));
  }
  _mm256_storeu_ps(out, acc);
  for (; k < n; ++k)
    for (std::size_t t = 0; t < 8; ++t) out[t] += rows[t][k] * x[k];
}

// dot8_sequential of the same eight rows against `count` vectors, the one
// at xs + i * x_stride into out[8 * i ..]: each block of the rows loaded and
// transposed once for all of them, every lane's sum in the same order.
inline void dot8_sequential_many(const float* const rows[8], const float* xs, std::size_t x_stride,
                                 std::size_t count, std::size_t n, float* out, float start = 0.0f) {
  for (std::size_t i = 0; i < count; ++i) _mm256_storeu_ps(out + 8 * i, _mm256_set1_ps(start));
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v[8];
    for (std::size_t t = 0; t < 8; ++t) v[t] = _mm256_loadu_ps(rows[t] + k);
    transpose8(v);
    for (std::size_t i = 0; i < count; ++i) {
      const float* x = xs + i * x_stride;
      __m256 acc = _mm256_loadu_ps(out + 8 * i);
      for (std::size_t j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[j], _mm256_set1_ps(x[k + j])));
      _mm256_storeu_ps(out + 8 * i, acc);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const float* x = xs + i * x_stride;
    for (std::size_t kk = k; kk < n; ++kk)
      for (std::size_t t = 0; t < 8; ++t) out[8 * i + t] += rows[t][kk] * x[kk];
  }
}

}  // namespace torvex
