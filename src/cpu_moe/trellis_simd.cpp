// Trellis kernels, AVX2 form, and the kernels against f32 activations.
//
// Integer kernels: the 16-bit table turns each group state into four weights
// (times 8192); against the sign-extended activation bytes, 16-bit multiply-
// adds put the products of positions 2t and 2t + 1 of every 16 into lane t,
// exactly. Per block the eight lanes are scaled into f32 lanes with one fused
// multiply-add by d * a_d, and the result is
// (((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7))) * 2^-13.

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/trellis_kernels.hpp"

namespace torvex {

namespace {

float half_at(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

template <std::size_t Stream>
float trellis_dot(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  constexpr std::size_t kBytes = 2 + Stream;
  const std::size_t nb = row_len / kBytes;
  if (nb == 0) return 0.0f;
  const auto* table = reinterpret_cast<const long long*>(trellis_table_i16());
  __m256 acc = _mm256_setzero_ps();
  std::uint32_t states[32];
  for (std::size_t i = 0; i < nb; ++i) {
    if (i / 2 >= n) fatal_index_out_of_range(i / 2, n);
    const std::uint8_t* b = row + i * kBytes;
    const BlockQ8K& a = act[i / 2];
    const std::int8_t* x = a.qs + 128 * (i % 2);
    trellis_block_states(b + 2, Stream, states);
    __m256i lanes = _mm256_setzero_si256();
    for (int g = 0; g < 32; g += 4) {
      const __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states + g));
      const __m256i w = _mm256_i32gather_epi64(table, idx, 8);
      const __m256i v = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4 * g)));
      lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(w, v));
    }
    const float c = half_at(b) * a.d;
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(c), acc);
  }
  const __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));  // L_t + L_{t+4}
  const __m128 y = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));                                   // (x0 + x2), (x1 + x3)
  const float total = _mm_cvtss_f32(_mm_add_ss(y, _mm_movehdup_ps(y)));
  return total * (1.0f / 8192.0f);
}

// Per block eight sums: lanes 0..3 take group 2m's four values, lanes 4..7
// group 2m + 1's, against activations 8m..8m + 7; every product and sum
// rounded on its own. The block total (lanes added in order) times d goes
// into the row sum.
template <std::size_t Stream>
float trellis_dot_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n) {
  constexpr std::size_t kBytes = 2 + Stream;
  std::size_t nb = row_len / kBytes;
  if (nb > n / 128) nb = n / 128;
  if (nb == 0) return 0.0f;
  const float (*table)[4] = trellis_table_f32();
  float acc = 0.0f;
  std::uint32_t states[32];
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * kBytes;
    trellis_block_states(b + 2, Stream, states);
    __m256 lanes = _mm256_setzero_ps();
    for (int m = 0; m < 16; ++m) {
      const __m256 w = _mm256_set_m128(_mm_loadu_ps(table[states[2 * m + 1]]), _mm_loadu_ps(table[states[2 * m]]));
      lanes = _mm256_add_ps(lanes, _mm256_mul_ps(w, _mm256_loadu_ps(x + 128 * i + 8 * m)));
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, lanes);
    float blk = l[0];
    for (int t = 1; t < 8; ++t) blk = blk + l[t];
    acc = acc + blk * half_at(b);
  }
  return acc;
}

}  // namespace

float dot_tq2_t_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return trellis_dot<32>(row, row_len, act, n);
}
float dot_tqk6_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return trellis_dot<24>(row, row_len, act, n);
}
float dot_tqk7_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return trellis_dot<28>(row, row_len, act, n);
}

float dot_tq2_t_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n) {
  return trellis_dot_f32<32>(row, row_len, x, n);
}
float dot_tqk6_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n) {
  return trellis_dot_f32<24>(row, row_len, x, n);
}
float dot_tqk7_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n) {
  return trellis_dot_f32<28>(row, row_len, x, n);
}

}  // namespace torvex
