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

}  // namespace torvex
