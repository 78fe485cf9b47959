// The reference road's rounding of one 32-value Q8_0 input block in vectors,
// shared by the matrix layer and the callers that round blocks of their own.
#pragma once

#include <immintrin.h>

#include "base/half.hpp"

namespace torvex {

// The block held in four vectors of eight values, every value a finite
// number, d = its largest magnitude / 127 and not 0: each value rounded to
// the nearest multiple of d (halves away from zero, as std::round) and
// scaled by d through half precision, into out. Every quotient lies within
// about 127 of zero, so truncating and stepping away from zero from a half
// on gives std::round's value and sign without its branches.
inline void round_q8_0_block_lanes(const __m256 (&v)[4], float d, float* out) {
  const __m256 sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f),
               minus_half = _mm256_set1_ps(-0.5f);
  const __m256 dv = _mm256_set1_ps(d), hv = _mm256_set1_ps(f16_to_f32(f32_to_f16(d)));
  for (int k = 0; k < 4; ++k) {
    const __m256 q = _mm256_div_ps(v[k], dv);
    const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(q));
    const __m256 f = _mm256_sub_ps(q, t);
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(f, half, _CMP_GE_OQ), one);
    const __m256 down = _mm256_and_ps(_mm256_cmp_ps(f, minus_half, _CMP_LE_OQ), one);
    const __m256 r = _mm256_sub_ps(_mm256_add_ps(t, up), down);
    _mm256_storeu_ps(out + 8 * k, _mm256_mul_ps(_mm256_or_ps(_mm256_andnot_ps(sign, r), _mm256_and_ps(sign, q)), hv));
  }
}

}  // namespace torvex
