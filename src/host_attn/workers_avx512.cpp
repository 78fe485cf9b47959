// The q4 chunk workers built for AVX-512 F/BW (the wide score kernels also
// use VNNI). Reached only through route_chunk on processors that have them.

// g++ 12 warns inside its own AVX-512 headers (their "undefined" register
// values), wherever the 512-bit conversions are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "host_attn/workers.hpp"

namespace torvex {

namespace {

// Supplies the vector type, the integer type and the operations on which worker_body.inc is built,
// so it has to stand before that include. One F holds 16 float lanes; loads and stores accept
// unaligned pointers.
struct Ops {
  using F = __m512;
  using I = __m512i;
  static F zero() { return _mm512_setzero_ps(); }
  static F set1(float x) { return _mm512_set1_ps(x); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F fmsub(F a, F b, F c) { return _mm512_fmsub_ps(a, b, c); }
  // Widens 16 unsigned bytes to integers and takes off the offset of 8: code 0 becomes -8.0, 8
  // becomes 0.0 and 15 becomes 7.0.
  static F nibbles_to_float(__m128i nib) {
    return _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(nib), _mm512_set1_epi32(8)));
  }
  static F codes_lo(const std::uint8_t* p) {
    return nibbles_to_float(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(15)));
  }
  static F codes_hi(const std::uint8_t* p) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The shift works on 16-bit units, so bits of the neighbouring byte slide in and the mask must
    // follow: bytes 0x21 0x43 shift to 0x32 0x04, and the mask leaves 2 and 4.
    return nibbles_to_float(_mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(15)));
  }
  // Turns 32 bytes into 64 codes, ordered as low then high nibbles of the first 16 bytes, then the
  // same for the second 16. The codes stay 0..15, without the offset of 8 removed, because dpbusd
  // takes its first operand as unsigned.
  static I unpack_codes(const std::uint8_t* p) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i m = _mm256_set1_epi8(15);
    const __m256i lo = _mm256_and_si256(y, m);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(y, 4), m);
    const __m256i first = _mm256_permute2x128_si256(lo, hi, 0x20);   // block 0: low, high
    const __m256i second = _mm256_permute2x128_si256(lo, hi, 0x31);  // block 1: low, high
    return _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
  }
  static I load_i8(const std::int8_t* p) { return _mm512_loadu_si512(p); }
  // Operand order matters: u is read as unsigned bytes, s as signed. Each 32-bit lane sums four
  // neighbouring products from zero; with codes up to 15 that is at most 4 * 15 * 128 = 7680 in
  // size.
  static I dpbusd(I u, I s) { return _mm512_dpbusd_epi32(_mm512_setzero_si512(), u, s); }
  static F cvt(I n) { return _mm512_cvtepi32_ps(n); }
  // Mask bits 8 to 15 select b, so lanes 0 to 7 hold a and lanes 8 to 15 hold b.
  static F halves(float a, float b) { return _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(a), _mm512_set1_ps(b)); }
  static float f16(std::uint16_t h) { return _cvtsh_ss(h); }
  // Folds 16 lanes to 8, 4, 2 and 1, first adding lane i to lane i + 8. Float addition rounds, so
  // another order can change the last bits. The upper half is taken through the double cast
  // because that extract needs only AVX-512 F.
  static float hsum(F v) {
    const __m256 lo = _mm512_castps512_ps256(v);
    const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    const __m256 s8 = _mm256_add_ps(lo, hi);
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
  }
};

#include "host_attn/worker_body.inc"

}  // namespace

void attend_chunk_avx512_call(const WorkerCall& call) { run_worker(call); }

}  // namespace torvex
