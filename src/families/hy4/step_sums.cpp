#include "families/hy4/step_sums.hpp"

#include <algorithm>
#include <immintrin.h>
#include <span>

#include "mat/products.hpp"
#include "mat/q8_0_round.hpp"

namespace torvex {

// The sum of the squares of v in order, eight values a vector (rms_norm's
// sum: the squares side by side, the adds one after another), added to s.
float add_squares(float s, const float* v, std::size_t n) {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 a = _mm256_loadu_ps(v + j);
    alignas(32) float sq[8];
    _mm256_store_ps(sq, _mm256_mul_ps(a, a));
    for (std::size_t t = 0; t < 8; ++t) s += sq[t];
  }
  for (; j < n; ++j) s += v[j] * v[j];
  return s;
}

// out = x times r, each block of 32 then rounded as round_reference_input
// rounds it for Q8_0 (its bits, value by value), four blocks side by side;
// a block holding a value that is not a finite number through
// round_reference_input itself. n a multiple of 32.
void scaled_round_blocks(const float* x, float r, float* out, std::size_t n) {
  const __m256 rv = _mm256_set1_ps(r), sign = _mm256_set1_ps(-0.0f), huge = _mm256_set1_ps(3.4028235e38f);
  constexpr std::size_t kSide = 4;
  for (std::size_t b0 = 0; b0 < n; b0 += 32 * kSide) {
    const std::size_t nb = std::min<std::size_t>(kSide, (n - b0) / 32);
    __m256 v[kSide][4];
    float amax[kSide];
    bool odd[kSide];
    for (std::size_t k = 0; k < nb; ++k) {
      __m256 mx = _mm256_setzero_ps(), od = _mm256_setzero_ps();
      for (std::size_t t = 0; t < 4; ++t) {
        v[k][t] = _mm256_mul_ps(rv, _mm256_loadu_ps(x + b0 + 32 * k + 8 * t));
        const __m256 a = _mm256_andnot_ps(sign, v[k][t]);
        mx = _mm256_max_ps(mx, a);
        od = _mm256_or_ps(od, _mm256_cmp_ps(a, huge, _CMP_NLE_UQ));
      }
      odd[k] = _mm256_movemask_ps(od) != 0;
      // The largest of the eight lanes (max of values that are numbers
      // does not depend on the order).
      __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
      m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
      m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
      amax[k] = _mm_cvtss_f32(m4);
    }
    for (std::size_t k = 0; k < nb; ++k) {
      float* o = out + b0 + 32 * k;
      if (odd[k]) {
        for (std::size_t t = 0; t < 4; ++t) _mm256_storeu_ps(o + 8 * t, v[k][t]);
        round_reference_input(QuantType::Q8_0, false, std::span<float>(o, 32));
        continue;
      }
      const float d = amax[k] / 127.0f;
      if (d == 0.0f) {
        for (std::size_t t = 0; t < 4; ++t) _mm256_storeu_ps(o + 8 * t, v[k][t]);
        continue;
      }
      round_q8_0_block_lanes(v[k], d, o);
    }
  }
}

}  // namespace torvex
