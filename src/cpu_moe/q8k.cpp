// Activation quantiser (AVX2): 32 vectors of eight floats per block.

#include "cpu_moe/q8k.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvex {

namespace {

void quantize_block(const float* x, BlockQ8K& out) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  // Largest magnitude; max_ps returns its second operand when either is NaN,
  // so a NaN value never replaces the running maximum.
  __m256 vmax = _mm256_setzero_ps();
  for (int i = 0; i < 256; i += 8) vmax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), vmax);
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(vmax), _mm256_extractf128_ps(vmax, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
  const float amax = _mm_cvtss_f32(m4);
  if (amax == 0.0f) {
    std::memset(&out, 0, sizeof out);
    out.d = 0.0f;
    return;
  }

  // The first value, in index order, whose magnitude is the maximum.
  const __m256 vamax = _mm256_set1_ps(amax);
  float m = 0.0f;
  for (int i = 0; i < 256; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(v, abs_mask), vamax, _CMP_EQ_OQ));
    if (hit != 0) {
      m = x[i + std::countr_zero(static_cast<unsigned>(hit))];
      break;
    }
  }

  const float iscale = -127.0f / m;
  const __m256 vis = _mm256_set1_ps(iscale);
  const __m256 lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < 256; i += 32) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      __m256 p = _mm256_mul_ps(vis, _mm256_loadu_ps(x + i + 8 * k));
      p = _mm256_round_ps(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // min/max return their second operand on NaN: keep NaN so that the
      // conversion below turns it into INT_MIN, which saturates to -128.
      p = _mm256_max_ps(lo, _mm256_min_ps(hi, p));
      q[k] = _mm256_cvttps_epi32(p);
    }
    const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
    const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.qs + i), bytes);
  }

  // Sums of 16: byte pairs, then 4-sums per 32 bits, then two rounds of
  // horizontal adds; lane k of the results holds groups in the order below.
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  __m256i y[8];
  for (int i = 0; i < 8; ++i) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out.qs + 32 * i));
    y[i] = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, q), ones16);
  }
  // [G0 G2 G4 G6 | G1 G3 G5 G7] and [G8 G10 G12 G14 | G9 G11 G13 G15]
  const __m256i p = _mm256_hadd_epi32(_mm256_hadd_epi32(y[0], y[1]), _mm256_hadd_epi32(y[2], y[3]));
  const __m256i r = _mm256_hadd_epi32(_mm256_hadd_epi32(y[4], y[5]), _mm256_hadd_epi32(y[6], y[7]));
  const __m256i packed = _mm256_packs_epi32(p, r);  // exact: |sum| <= 2048
  const __m128i even = _mm256_castsi256_si128(packed), odd = _mm256_extracti128_si256(packed, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bsums), _mm_unpacklo_epi16(even, odd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bsums + 8), _mm_unpackhi_epi16(even, odd));
  out.d = 1.0f / iscale;
}

}  // namespace

void quantize_q8k_into(std::span<const float> x, std::span<BlockQ8K> out) {
  const std::size_t n = x.size(), nblocks = (n + 255) / 256;
  if (out.size() != nblocks) {
    std::fprintf(stderr, "internal error: %zu activation blocks for %zu values\n", out.size(), n);
    std::abort();
  }
  const std::size_t full = n / 256;
  for (std::size_t b = 0; b < full; ++b) quantize_block(x.data() + 256 * b, out[b]);
  if (full < nblocks) {
    float buf[256];
    std::fill(std::begin(buf), std::end(buf), 0.0f);
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(256 * full), x.end(), buf);
    quantize_block(buf, out[full]);
  }
}

std::vector<BlockQ8K> quantize_q8k(std::span<const float> x) {
  std::vector<BlockQ8K> out;
  if (x.empty()) return out;
  out.resize((x.size() + 255) / 256);
  quantize_q8k_into(x, out);
  return out;
}

}  // namespace torvex
