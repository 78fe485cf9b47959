// Integer kernels of the low-bit, FP4 and IQ types, SIMD form (AVX2): the
// shared decoders and block terms of int_block.hpp with the decoders'
// expansion steps and the exact integer dot products in 256-bit vectors.
// Signed 16-bit values meet the sign-extended activation bytes through the
// 16-bit multiply-add into 32-bit lanes (exact for every byte, -128
// included); the unsigned 2-bit codes through the unsigned-by-signed byte
// multiply-add into 16-bit pair sums (at most 2 * 3 * 128, no saturation).
// The float steps are those of the scalar form, so the bits are the same.

#include <immintrin.h>

#include "cpu_moe/int_block.hpp"
#include "cpu_moe/int_types.hpp"

namespace torvex {

namespace {

using namespace int_block;

inline __m128i ld128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i ld256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void st128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline void st256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

inline std::int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Lane t holds 1 << t (t = 0..7), as 16-bit lanes.
inline __m128i bit_lanes() { return _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128); }
// All ones in 16-bit lane t where bit t of `byte` is set.
inline __m128i bit_mask(unsigned byte) {
  const __m128i b = bit_lanes();
  return _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(static_cast<short>(byte)), b), b);
}

// Lane k of the result: the sum of the eight lanes of v[k].
inline __m256i reduce8(const __m256i* v) {
  const __m256i t0 = _mm256_hadd_epi32(v[0], v[1]), t1 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i t2 = _mm256_hadd_epi32(v[4], v[5]), t3 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_hadd_epi32(t0, t1), u1 = _mm256_hadd_epi32(t2, t3);
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

struct SimdOps {
  // isum[j]: the dot of values N*j .. N*j+N-1, for G groups (N = 16 or 32,
  // G * N = 256), eight group sums reduced at a time.
  template <int N, int G>
  static void group_sums(const std::int16_t* q, const std::int8_t* a, std::int32_t* isum) {
    static_assert(N * G == 256 && (N == 16 || N == 32));
    for (int h = 0; h < G; h += 8) {
      __m256i v[8];
      for (int j = 0; j < 8; ++j) {
        const int at = N * (h + j);
        v[j] = _mm256_madd_epi16(ld256(q + at), _mm256_cvtepi8_epi16(ld128(a + at)));
        if constexpr (N == 32)
          v[j] = _mm256_add_epi32(v[j], _mm256_madd_epi16(ld256(q + at + 16), _mm256_cvtepi8_epi16(ld128(a + at + 16))));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(isum + h), reduce8(v));
    }
  }
  static std::int32_t dot_s16(const std::int16_t* q, const std::int8_t* a, std::size_t n) {
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t e = 0; e < n; e += 16)
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(ld256(q + e), _mm256_cvtepi8_epi16(ld128(a + e))));
    return hsum(acc);
  }
  static std::int32_t dot_u8(const std::uint8_t* u, const std::int8_t* a, std::size_t n) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t e = 0; e < n; e += 32)
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(ld256(u + e), ld256(a + e)), ones));
    return hsum(acc);
  }
  // Sixteen values from two sign bytes at a time: lane t tests bit t of the
  // 16-bit word; a set bit gives all ones m, and -(m | 1) is +1 or -1.
  static void signs_pm1(const std::uint8_t* bits, int nbytes, std::int16_t* out) {
    const __m256i lanes = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                            static_cast<short>(0x8000));
    const __m256i one = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
    for (int i = 0; i < nbytes; i += 2) {
      const __m256i w = _mm256_set1_epi16(static_cast<short>(rd16(bits + i)));
      const __m256i m = _mm256_cmpeq_epi16(_mm256_and_si256(w, lanes), lanes);
      st256(out + 8 * i, _mm256_sub_epi16(zero, _mm256_or_si256(m, one)));
    }
  }
  static void codes_m1(const std::uint8_t* codes, int nbytes, std::int16_t* out) {
    const __m128i three = _mm_set1_epi8(3), one = _mm_set1_epi8(1);
    for (int i = 0; i < nbytes; i += 16) {
      const __m128i x = ld128(codes + i);
      const __m128i c0 = _mm_and_si128(x, three), c1 = _mm_and_si128(_mm_srli_epi16(x, 2), three);
      const __m128i c2 = _mm_and_si128(_mm_srli_epi16(x, 4), three), c3 = _mm_and_si128(_mm_srli_epi16(x, 6), three);
      // Interleave so that byte 4k + p holds code p of byte k.
      const __m128i a0 = _mm_unpacklo_epi8(c0, c1), a1 = _mm_unpackhi_epi8(c0, c1);
      const __m128i b0 = _mm_unpacklo_epi8(c2, c3), b1 = _mm_unpackhi_epi8(c2, c3);
      const __m128i v[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0), _mm_unpacklo_epi16(a1, b1),
                            _mm_unpackhi_epi16(a1, b1)};
      for (int j = 0; j < 4; ++j) st256(out + 4 * i + 16 * j, _mm256_cvtepi8_epi16(_mm_sub_epi8(v[j], one)));
    }
  }
  static void ternary_m1(const std::uint8_t* bytes, int count, unsigned n, std::int16_t* out) {
    static constexpr short kPow3[5] = {1, 3, 9, 27, 81};
    const __m256i pow = _mm256_set1_epi16(kPow3[n]), low = _mm256_set1_epi16(255), three = _mm256_set1_epi16(3);
    const __m256i one = _mm256_set1_epi16(1);
    for (int i = 0; i < count; i += 16) {
      const __m256i v = _mm256_and_si256(_mm256_mullo_epi16(_mm256_cvtepu8_epi16(ld128(bytes + i)), pow), low);
      st256(out + i, _mm256_sub_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(v, three), 8), one));
    }
  }
  static void spread_codes(const std::uint8_t* codes, std::uint8_t* out) {
    const __m256i x = ld256(codes), three = _mm256_set1_epi8(3);
    for (int s = 0; s < 4; ++s) st256(out + 32 * s, _mm256_and_si256(_mm256_srli_epi16(x, 2 * s), three));
  }
  static void nibble_lookup(const std::int8_t* table, const std::uint8_t* qs, int nbytes, std::int16_t* out) {
    const __m128i t = ld128(table), fifteen = _mm_set1_epi8(15);
    const __m128i x = nbytes == 16 ? ld128(qs) : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs));
    const __m128i lo = _mm_shuffle_epi8(t, _mm_and_si128(x, fifteen));
    const __m128i hi = _mm_shuffle_epi8(t, _mm_and_si128(_mm_srli_epi16(x, 4), fifteen));
    if (nbytes == 16) {
      st256(out, _mm256_cvtepi8_epi16(lo));
      st256(out + 16, _mm256_cvtepi8_epi16(hi));
    } else {
      st256(out, _mm256_cvtepi8_epi16(_mm_unpacklo_epi64(lo, hi)));
    }
  }
  static void signed_run(std::uint64_t mags, std::uint8_t signs, std::int16_t* out) {
    const __m128i v = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(mags)));
    const __m128i m = bit_mask(signs);
    st128(out, _mm_sub_epi16(_mm_xor_si128(v, m), m));
  }
  static void iq1_run(std::uint64_t grid, int delta, std::int16_t* out) {
    const __m128i v = _mm_cvtepi8_epi16(_mm_cvtsi64_si128(static_cast<long long>(grid)));
    st128(out, _mm_add_epi16(_mm_slli_epi16(v, 3), _mm_set1_epi16(static_cast<short>(delta))));
  }
};

}  // namespace

#define TORVEX_DEFINE_SIMD_ROW(name, T)                                                                           \
  float dot_##name##_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) { \
    return dot_row<T, SimdOps>(row, row_len, act, n);                                                             \
  }
#define TORVEX_DEFINE_SIMD_FOUR(name, T)                                                                       \
  void dot4_##name##_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) { \
    dot_four<T, SimdOps>(out, row, row_len, rows);                                                             \
  }
#define TORVEX_DEFINE_SIMD(name, T) TORVEX_DEFINE_SIMD_ROW(name, T) TORVEX_DEFINE_SIMD_FOUR(name, T)

TORVEX_DEFINE_SIMD(q1_0, Q1_0)
TORVEX_DEFINE_SIMD(q2_0, Q2_0)
TORVEX_DEFINE_SIMD(pq2_0, PQ2_0)
TORVEX_DEFINE_SIMD(tq1_0, TQ1_0)
TORVEX_DEFINE_SIMD(tq2_0, TQ2_0)
TORVEX_DEFINE_SIMD(ptq1_0, PTQ1_0)
TORVEX_DEFINE_SIMD(ptq1_0r, PTQ1_0R)
TORVEX_DEFINE_SIMD(mxfp4, MXFP4)
TORVEX_DEFINE_SIMD_ROW(nvfp4, NVFP4)
TORVEX_DEFINE_SIMD(iq1_s, IQ1_S)
TORVEX_DEFINE_SIMD(iq2_xxs, IQ2_XXS)
TORVEX_DEFINE_SIMD(iq2_xs, IQ2_XS)
TORVEX_DEFINE_SIMD(iq2_s, IQ2_S)
TORVEX_DEFINE_SIMD(iq3_xxs, IQ3_XXS)
TORVEX_DEFINE_SIMD(iq3_s, IQ3_S)
TORVEX_DEFINE_SIMD(iq4_xs, IQ4_XS)
TORVEX_DEFINE_SIMD(iq4_nl, IQ4_NL)

#undef TORVEX_DEFINE_SIMD_ROW
#undef TORVEX_DEFINE_SIMD_FOUR
#undef TORVEX_DEFINE_SIMD

}  // namespace torvex
