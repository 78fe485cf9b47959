// The C library's expf on this target, written out so that eight lanes go
// at once with the bits it gives one at a time: x * 32 / ln 2 split into an
// integer k and a remainder r, 2^(k/32) from a table of 32 entries and the
// exponent bits, a cubic in r, all in double, rounded once to float. Only
// for |x| < 87 (below the library's own checks for overflow, underflow and
// NaN); callers take std::exp for the lanes outside.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include <immintrin.h>

namespace torvex {

namespace expf_detail {
inline constexpr std::uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
inline constexpr double kExpScale = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kExpShift = 0x1.8p+52;             // rounds to an integer in the low bits
inline constexpr double kExpC0 = 0x1.c6af84b912394p-20, kExpC1 = 0x1.ebfce50fac4f3p-13, kExpC2 = 0x1.62e42ff0c52d6p-6;

// Four lanes, in double before the rounding to float.
inline __m256d expf_lanes4(__m128 x) {
  const __m256d z = _mm256_mul_pd(_mm256_set1_pd(kExpScale), _mm256_cvtps_pd(x));
  const __m256d shift = _mm256_set1_pd(kExpShift);
  const __m256d kd = _mm256_add_pd(z, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  const __m256d r = _mm256_sub_pd(z, _mm256_sub_pd(kd, shift));
  const __m256i slot = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_add_epi64(
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table), slot, 8), _mm256_slli_epi64(ki, 47));
  const __m256d c = _mm256_fmadd_pd(_mm256_set1_pd(kExpC0), r, _mm256_set1_pd(kExpC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kExpC2), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(c, r2, y);
  return _mm256_mul_pd(y, _mm256_castsi256_pd(t));
}

}  // namespace expf_detail

// Largest |x| the forms below are for.
inline constexpr float kExpfLanesLimit = 87.0f;

// std::exp(x) for |x| < kExpfLanesLimit, one at a time.
inline float expf_table(float x) {
  using namespace expf_detail;
  const double z = kExpScale * static_cast<double>(x);
  double kd = z + kExpShift;
  const std::uint64_t ki = std::bit_cast<std::uint64_t>(kd);
  kd -= kExpShift;
  const double r = z - kd;
  const double s = std::bit_cast<double>(kExp2Table[ki % 32] + (ki << 47));
  const double c = std::fma(kExpC0, r, kExpC1);
  double y = std::fma(kExpC2, r, 1.0);
  y = std::fma(c, r * r, y);
  return static_cast<float>(y * s);
}

// Eight lanes of std::exp, each |x| < kExpfLanesLimit.
inline __m256 expf8(__m256 x) {
  const __m128 lo = _mm256_cvtpd_ps(expf_detail::expf_lanes4(_mm256_castps256_ps128(x)));
  const __m128 hi = _mm256_cvtpd_ps(expf_detail::expf_lanes4(_mm256_extractf128_ps(x, 1)));
  return _mm256_set_m128(hi, lo);
}

// The lanes of x inside the forms' range (a NaN is outside), as a mask of eight bits.
inline int expf8_inside(__m256 x) {
  const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  return _mm256_movemask_ps(_mm256_cmp_ps(abs, _mm256_set1_ps(kExpfLanesLimit), _CMP_LT_OQ));
}

// e[k] = std::exp(e[k] - m) for every k, eight at a time through expf8
// where all eight lanes are inside its range (the same bits), else one by
// one.
inline void expf_shifted(std::span<float> e, float m) {
  const __m256 m8 = _mm256_set1_ps(m);
  std::size_t k = 0;
  for (; k + 8 <= e.size(); k += 8) {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(e.data() + k), m8);
    if (expf8_inside(x) == 0xFF) {
      _mm256_storeu_ps(e.data() + k, expf8(x));
    } else {
      for (std::size_t t = k; t < k + 8; ++t) e[t] = std::exp(e[t] - m);
    }
  }
  for (; k < e.size(); ++k) e[k] = std::exp(e[k] - m);
}

}  // namespace torvex
