// AVX-512 trellis kernels of TQK6 and TQK7: sixteen group states at a time
// from a byte permutation of the stream, per-lane shifts and a 15-bit mask;
// the table entries fetched by gathers of eight states; 32 weights against
// 32 sign-extended activation bytes per 16-bit dot product and accumulate,
// whose sixteen lanes fold into the eight of the AVX2 form (lane t plus lane
// t + 8). The integer lanes and every f32 step are those of the AVX2 form, so
// both give the same bits. Reached only through the kernel tables on
// processors with AVX512F, BW, VL, VNNI and VBMI.

// g++ 12 warns inside its own AVX-512 headers (their "undefined" register
// values) wherever the 512-bit operations are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/trellis_kernels.hpp"

namespace torvex {

namespace {

// For states 16h .. 16h + 15 of a stream of L bytes with b bits per group:
// the bytes (j, j + 1, j + 2, j + 3) mod L into lane k, j the byte of the
// state's first bit, and that bit's position within the byte.
struct StateSteps {
  alignas(64) std::uint8_t bytes[2][64];
  alignas(64) std::uint32_t shifts[2][16];
};
constexpr StateSteps make_steps(unsigned L) {
  StateSteps s{};
  const unsigned b = L / 4;
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned k = 0; k < 16; ++k) {
      const unsigned at = b * (31 - (16 * h + k));
      for (unsigned t = 0; t < 4; ++t) s.bytes[h][4 * k + t] = static_cast<std::uint8_t>((at / 8 + t) % L);
      s.shifts[h][k] = at % 8;
    }
  return s;
}
constexpr StateSteps kSteps6 = make_steps(24);
constexpr StateSteps kSteps7 = make_steps(28);

float half_at(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

template <std::size_t Stream>
float trellis_dot512(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  constexpr std::size_t kBytes = 2 + Stream;
  const StateSteps& steps = Stream == 24 ? kSteps6 : kSteps7;
  const std::size_t nb = row_len / kBytes;
  if (nb == 0) return 0.0f;
  const auto* table = reinterpret_cast<const long long*>(trellis_table_i16());
  const __m512i idx[2] = {_mm512_load_si512(steps.bytes[0]), _mm512_load_si512(steps.bytes[1])};
  const __m512i sh[2] = {_mm512_load_si512(steps.shifts[0]), _mm512_load_si512(steps.shifts[1])};
  const __m512i mask15 = _mm512_set1_epi32(0x7FFF);
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) {
    if (i / 2 >= n) fatal_index_out_of_range(i / 2, n);
    const std::uint8_t* b = row + i * kBytes;
    const BlockQ8K& a = act[i / 2];
    const std::int8_t* x = a.qs + 128 * (i % 2);
    const __m512i stream = _mm512_maskz_loadu_epi8((1ull << Stream) - 1, b + 2);
    __m512i lanes = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
      const __m512i states =
          _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi8(idx[h], stream), sh[h]), mask15);
      for (int q = 0; q < 2; ++q) {
        const __m256i s8 = q ? _mm512_extracti64x4_epi64(states, 1) : _mm512_castsi512_si256(states);
        const __m512i w = _mm512_i32gather_epi64(s8, table, 8);
        const __m512i v =
            _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 64 * h + 32 * q)));
        lanes = _mm512_dpwssd_epi32(lanes, w, v);
      }
    }
    const __m256i folded = _mm256_add_epi32(_mm512_castsi512_si256(lanes), _mm512_extracti64x4_epi64(lanes, 1));
    const float c = half_at(b) * a.d;
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(folded), _mm256_set1_ps(c), acc);
  }
  const __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 y = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));
  const float total = _mm_cvtss_f32(_mm_add_ss(y, _mm_movehdup_ps(y)));
  return total * (1.0f / 8192.0f);
}

}  // namespace

float dot_tqk6_avx512(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return trellis_dot512<24>(row, row_len, act, n);
}
float dot_tqk7_avx512(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return trellis_dot512<28>(row, row_len, act, n);
}

}  // namespace torvex
