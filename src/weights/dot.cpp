/*
 * Computes float dot products with AVX in fixed summation orders, since float addition rounds
 * differently when regrouped. dot_f32_many repeats dot_f32's arithmetic for four rows at a time
 * and hands the remaining rows to dot_f32 itself, so a change to the order in one must be made in
 * the other.
 */
#include "weights/dot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace torvex {

namespace {

// Adds the 8 lanes in lane order starting from the first lane.
float lane_sum(__m256 v) {
  // _mm256_store_ps requires a 32-byte aligned address.
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  float s = l[0];
  for (int i = 1; i < 8; ++i) s += l[i];
  return s;
}

}  // namespace

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t groups = n / 16;
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  const float* pa = a.data();
  const float* pb = b.data();
  for (std::size_t g = 0; g < groups; ++g) {
    const float* xa = pa + 16 * g;
    const float* xb = pb + 16 * g;
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(xa), _mm256_loadu_ps(xb)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(xa + 8), _mm256_loadu_ps(xb + 8)));
  }
  // Adding to -0.0 leaves every value unchanged, even -0.0, which +0.0 would turn positive. For n
  // = 37, two groups cover 0 to 31 and this loop 32 to 36.
  float tail = -0.0f;
  for (std::size_t i = 16 * groups; i < n; ++i) tail += pa[i] * pb[i];
  const float lanes0 = lane_sum(acc0);
  const float lanes1 = lane_sum(acc1);
  return tail + (lanes0 + lanes1);
}

void dot_f32_many(std::span<const float> x, const float* a, std::size_t stride, std::span<float> out) {
  const std::size_t n = x.size(), groups = n / 16, count = out.size();
  const float* px = x.data();
  std::size_t h = 0;
  for (; h + 4 <= count; h += 4) {
    // Nothing checks a's length: it must reach (count - 1) * stride + n floats.
    const float* r[4] = {a + h * stride, a + (h + 1) * stride, a + (h + 2) * stride, a + (h + 3) * stride};
    __m256 acc0[4], acc1[4];
    for (int i = 0; i < 4; ++i) acc0[i] = acc1[i] = _mm256_setzero_ps();
    for (std::size_t g = 0; g < groups; ++g) {
      const __m256 x0 = _mm256_loadu_ps(px + 16 * g), x1 = _mm256_loadu_ps(px + 16 * g + 8);
      for (int i = 0; i < 4; ++i) {
        acc0[i] = _mm256_add_ps(acc0[i], _mm256_mul_ps(_mm256_loadu_ps(r[i] + 16 * g), x0));
        acc1[i] = _mm256_add_ps(acc1[i], _mm256_mul_ps(_mm256_loadu_ps(r[i] + 16 * g + 8), x1));
      }
    }
    for (int i = 0; i < 4; ++i) {
      float tail = -0.0f;
      for (std::size_t j = 16 * groups; j < n; ++j) tail += r[i][j] * px[j];
      const float lanes0 = lane_sum(acc0[i]);
      const float lanes1 = lane_sum(acc1[i]);
      out[h + i] = tail + (lanes0 + lanes1);
    }
  }
  // With 10 rows, the blocks above take 8 and this loop the last 2.
  for (; h < count; ++h) out[h] = dot_f32(std::span<const float>(a + h * stride, n), x);
}

float dot_f32_sequential(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Empty input returns -0.0 here, while dot_f32 returns +0.0.
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace torvex
