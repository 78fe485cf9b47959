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

// dot8_sequential of the same eight rows against C vectors at once, the one
// at xs[c] into out[8 c ..]: the C sums of a lane are independent, so they
// run side by side in registers; every lane's sum in the same order.
template <std::size_t C>
inline void dot8_sequential_block(const float* const rows[8], const float* const xs[C], std::size_t n, float* out,
                                  float start) {
  __m256 acc[C];
  for (std::size_t c = 0; c < C; ++c) acc[c] = _mm256_set1_ps(start);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v[8];
    for (std::size_t t = 0; t < 8; ++t) v[t] = _mm256_loadu_ps(rows[t] + k);
    transpose8(v);
    for (std::size_t j = 0; j < 8; ++j)
      for (std::size_t c = 0; c < C; ++c)
        acc[c] = _mm256_add_ps(acc[c], _mm256_mul_ps(v[j], _mm256_set1_ps(xs[c][k + j])));
  }
  for (std::size_t c = 0; c < C; ++c) _mm256_storeu_ps(out + 8 * c, acc[c]);
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t kk = k; kk < n; ++kk)
      for (std::size_t t = 0; t < 8; ++t) out[8 * c + t] += rows[t][kk] * xs[c][kk];
}

// dot8_sequential of the same eight rows against `count` vectors, the one at
// xs[i] into out[8 * i ..]: four vectors a pass, each block of the rows
// loaded and transposed once for them, every lane's sum in the same order.
inline void dot8_sequential_each(const float* const rows[8], const float* const* xs, std::size_t count,
                                 std::size_t n, float* out, float start = 0.0f) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) dot8_sequential_block<4>(rows, xs + i, n, out + 8 * i, start);
  switch (count - i) {
    case 3: dot8_sequential_block<3>(rows, xs + i, n, out + 8 * i, start); break;
    case 2: dot8_sequential_block<2>(rows, xs + i, n, out + 8 * i, start); break;
    case 1: dot8_sequential_block<1>(rows, xs + i, n, out + 8 * i, start); break;
    default: break;
  }
}

// dot8_sequential of the same eight rows against `count` vectors, the one
// at xs + i * x_stride into out[8 * i ..], as dot8_sequential_each.
inline void dot8_sequential_many(const float* const rows[8], const float* xs, std::size_t x_stride,
                                 std::size_t count, std::size_t n, float* out, float start = 0.0f) {
  for (std::size_t i = 0; i < count; i += 4) {
    const float* block[4];
    const std::size_t c = count - i < 4 ? count - i : 4;
    for (std::size_t j = 0; j < c; ++j) block[j] = xs + (i + j) * x_stride;
    dot8_sequential_each(rows, block, c, n, out + 8 * i, start);
  }
}

}  // namespace torvex
