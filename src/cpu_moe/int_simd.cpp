// Integer one-row and four-column kernels, SIMD form (AVX2, F16C), for the
// standard block types. A 32-value block is unpacked into two vectors of
// sixteen 16-bit values and multiplied with the sign-extended activation
// bytes by 16-bit multiply-adds into 32-bit lanes, which is exact for every
// pair of bytes. Eight consecutive 32-value blocks meet one activation block:
// their eight sums are scaled side by side in vector lanes (each lane the
// same rounded operations as the scalar form) and then added to the row sum
// one block after the other, so the result is bit-identical to the scalar form.

#include <immintrin.h>

#include <cstring>

#include "base/half.hpp"
#include "cpu_moe/fatal.hpp"
#include "cpu_moe/int_kernels.hpp"
#include "cpu_moe/int_scheme.hpp"

namespace torvex {

namespace {

std::uint16_t u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

std::int32_t hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Lane k of the result: the sum of the eight lanes of v[k].
__m256i reduce8(const __m256i* v) {
  const __m256i t0 = _mm256_hadd_epi32(v[0], v[1]);
  const __m256i t1 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i t2 = _mm256_hadd_epi32(v[4], v[5]);
  const __m256i t3 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_hadd_epi32(t0, t1);
  const __m256i u1 = _mm256_hadd_epi32(t2, t3);
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

// Exact dot of 32 16-bit weights (lo: values 0..15, hi: 16..31) with 32
// activation bytes, as eight 32-bit partial sums.
__m256i dot32(__m256i lo, __m256i hi, const std::int8_t* q) {
  const __m256i a0 = _mm256_cvtepi8_epi16(load16(q));
  const __m256i a1 = _mm256_cvtepi8_epi16(load16(q + 16));
  return _mm256_add_epi32(_mm256_madd_epi16(lo, a0), _mm256_madd_epi16(hi, a1));
}

// Nibble codes as 16-bit values minus `offset`.
void nibbles16(const std::uint8_t* qs, int offset, __m256i& lo, __m256i& hi) {
  const __m256i b = _mm256_cvtepu8_epi16(load16(qs));
  const __m256i off = _mm256_set1_epi16(static_cast<short>(offset));
  lo = _mm256_sub_epi16(_mm256_and_si256(b, _mm256_set1_epi16(15)), off);
  hi = _mm256_sub_epi16(_mm256_srli_epi16(b, 4), off);
}
// Adds 16 to value e where bit e of qh is set.
void fifth_bits16(std::uint32_t qh, __m256i& lo, __m256i& hi) {
  const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                        static_cast<short>(0x8000));
  const __m256i l = _mm256_set1_epi16(static_cast<short>(qh & 0xffff));
  const __m256i h = _mm256_set1_epi16(static_cast<short>(qh >> 16));
  const __m256i sixteen = _mm256_set1_epi16(16);
  lo = _mm256_add_epi16(lo, _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_and_si256(l, bit), bit), sixteen));
  hi = _mm256_add_epi16(hi, _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_and_si256(h, bit), bit), sixteen));
}

struct Q4_0 {
  static constexpr std::size_t kBytes = 18, kMOff = 0;
  static constexpr bool kBias = false;
  static void unpack(const std::uint8_t* b, __m256i& lo, __m256i& hi) { nibbles16(b + 2, 8, lo, hi); }
};
struct Q4_1 {
  static constexpr std::size_t kBytes = 20, kMOff = 2;
  static constexpr bool kBias = true;
  static void unpack(const std::uint8_t* b, __m256i& lo, __m256i& hi) { nibbles16(b + 4, 0, lo, hi); }
};
struct Q5_0 {
  static constexpr std::size_t kBytes = 22, kMOff = 0;
  static constexpr bool kBias = false;
  static void unpack(const std::uint8_t* b, __m256i& lo, __m256i& hi) {
    nibbles16(b + 6, 16, lo, hi);
    fifth_bits16(u32(b + 2), lo, hi);
  }
};
struct Q5_1 {
  static constexpr std::size_t kBytes = 24, kMOff = 2;
  static constexpr bool kBias = true;
  static void unpack(const std::uint8_t* b, __m256i& lo, __m256i& hi) {
    nibbles16(b + 8, 0, lo, hi);
    fifth_bits16(u32(b + 4), lo, hi);
  }
};
template <std::size_t Bytes, std::size_t At>
struct Q8Like {
  static constexpr std::size_t kBytes = Bytes, kMOff = 0;
  static constexpr bool kBias = false;
  static void unpack(const std::uint8_t* b, __m256i& lo, __m256i& hi) {
    lo = _mm256_cvtepi8_epi16(load16(b + At));
    hi = _mm256_cvtepi8_epi16(load16(b + At + 16));
  }
};
using Q8_0 = Q8Like<34, 2>;
using Q8_1 = Q8Like<36, 4>;

// The f16 field at byte `at` of eight consecutive blocks, as floats.
template <class T>
__m256 halves8(const std::uint8_t* b, std::size_t at) {
  const auto h = [&](int k) { return static_cast<short>(u16(b + k * T::kBytes + at)); };
  return _mm256_cvtph_ps(_mm_setr_epi16(h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7)));
}

// Per lane k: the value of block k of a group of eight (isum[k], scales s and
// m) against activation block `a`, times its scale: the scalar form's steps.
template <class T>
__m256 group_values(__m256i isum, __m256 s, __m256 m, const BlockQ8K& a) {
  __m256 x = _mm256_mul_ps(s, _mm256_cvtepi32_ps(isum));
  if constexpr (T::kBias) {
    const __m256i bs = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.bsums)),
                                         _mm256_set1_epi16(1));
    const __m256 bias = _mm256_mul_ps(m, _mm256_cvtepi32_ps(bs));
    const __m256 zero_m = _mm256_cmp_ps(m, _mm256_setzero_ps(), _CMP_EQ_OQ);
    x = _mm256_add_ps(x, _mm256_andnot_ps(zero_m, bias));
  }
  const __m256 block = _mm256_add_ps(_mm256_setzero_ps(), x);
  return _mm256_mul_ps(block, _mm256_set1_ps(a.d));
}

// sum + v[0] + v[1] + ... + v[7], one rounded addition at a time.
float add_in_order(float sum, __m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  for (float x : l) sum = sum + x;
  return sum;
}

// One block alone (a row's last blocks that do not fill a group).
template <class T>
float single_value(const std::uint8_t* b, __m256i lo, __m256i hi, const BlockQ8K& a, std::size_t o) {
  const std::int32_t isum = hsum_i32(dot32(lo, hi, a.qs + o));
  const float s = f16_to_f32(u16(b));
  if constexpr (T::kBias) {
    const float m = f16_to_f32(u16(b + T::kMOff));
    std::int32_t bs = 0;
    if (m != 0.0f) bs = static_cast<std::int32_t>(a.bsums[o / 16]) + a.bsums[o / 16 + 1];
    return int_scheme::block_value_bias(s, isum, m, bs);
  } else {
    return int_scheme::block_value(s, isum);
  }
}

template <class T>
float dot32_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / T::kBytes;
  float sum = 0.0f;
  std::size_t i = 0;
  for (; i + 8 <= nb; i += 8) {
    const std::size_t a = i / 8;
    if (a >= n) fatal_index_out_of_range(a, n);
    const BlockQ8K& blk = act[a];
    const std::uint8_t* b = row + i * T::kBytes;
    __m256i v[8];
    for (int k = 0; k < 8; ++k) {
      __m256i lo, hi;
      T::unpack(b + k * T::kBytes, lo, hi);
      v[k] = dot32(lo, hi, blk.qs + 32 * k);
    }
    const __m256 s = halves8<T>(b, 0);
    const __m256 m = T::kBias ? halves8<T>(b, T::kMOff) : _mm256_setzero_ps();
    sum = add_in_order(sum, group_values<T>(reduce8(v), s, m, blk));
  }
  for (; i < nb; ++i) {
    const std::size_t a = i / 8, o = 32 * (i % 8);
    if (a >= n) fatal_index_out_of_range(a, n);
    const std::uint8_t* b = row + i * T::kBytes;
    __m256i lo, hi;
    T::unpack(b, lo, hi);
    sum = sum + single_value<T>(b, lo, hi, act[a], o) * act[a].d;
  }
  return sum;
}

template <class T>
void dot4_32_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / T::kBytes;
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 8 <= nb; i += 8) {
    const std::size_t a = i / 8;
    for (int c = 0; c < 4; ++c)
      if (a >= rows[c].count) fatal_index_out_of_range(a, rows[c].count);
    const std::uint8_t* b = row + i * T::kBytes;
    const BlockQ8K* blk[4] = {&rows[0].blocks[a], &rows[1].blocks[a], &rows[2].blocks[a], &rows[3].blocks[a]};
    __m256i v[4][8];
    for (int k = 0; k < 8; ++k) {
      __m256i lo, hi;
      T::unpack(b + k * T::kBytes, lo, hi);
      for (int c = 0; c < 4; ++c) v[c][k] = dot32(lo, hi, blk[c]->qs + 32 * k);
    }
    const __m256 s = halves8<T>(b, 0);
    const __m256 m = T::kBias ? halves8<T>(b, T::kMOff) : _mm256_setzero_ps();
    for (int c = 0; c < 4; ++c) sum[c] = add_in_order(sum[c], group_values<T>(reduce8(v[c]), s, m, *blk[c]));
  }
  for (; i < nb; ++i) {
    const std::size_t a = i / 8, o = 32 * (i % 8);
    for (int c = 0; c < 4; ++c)
      if (a >= rows[c].count) fatal_index_out_of_range(a, rows[c].count);
    const std::uint8_t* b = row + i * T::kBytes;
    __m256i lo, hi;
    T::unpack(b, lo, hi);
    for (int c = 0; c < 4; ++c) {
      const BlockQ8K& blk = rows[c].blocks[a];
      sum[c] = sum[c] + single_value<T>(b, lo, hi, blk, o) * blk.d;
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

// Q8_K: one 256-value block per activation block, f32 scale first.
std::int32_t q8_k_isum(const std::uint8_t* b, const BlockQ8K& a) {
  __m256i acc = _mm256_setzero_si256();
  for (int j = 0; j < 256; j += 32) {
    const __m256i lo = _mm256_cvtepi8_epi16(load16(b + 4 + j));
    const __m256i hi = _mm256_cvtepi8_epi16(load16(b + 4 + j + 16));
    acc = _mm256_add_epi32(acc, dot32(lo, hi, a.qs + j));
  }
  return hsum_i32(acc);
}

float q8_k_scale(const std::uint8_t* b) {
  float s;
  std::memcpy(&s, b, 4);
  return s;
}

}  // namespace

#define TORVEX_DEFINE_INT_SIMD(name, T)                                                                 \
  float dot_##name##_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) { \
    return dot32_simd<T>(row, row_len, act, n);                                                         \
  }                                                                                                     \
  void dot4_##name##_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) { \
    dot4_32_simd<T>(out, row, row_len, rows);                                                           \
  }

TORVEX_DEFINE_INT_SIMD(q4_0, Q4_0)
TORVEX_DEFINE_INT_SIMD(q4_1, Q4_1)
TORVEX_DEFINE_INT_SIMD(q5_0, Q5_0)
TORVEX_DEFINE_INT_SIMD(q5_1, Q5_1)
TORVEX_DEFINE_INT_SIMD(q8_0, Q8_0)
TORVEX_DEFINE_INT_SIMD(q8_1, Q8_1)

#undef TORVEX_DEFINE_INT_SIMD

float dot_q8_k_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 292;
  float sum = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    if (i >= n) fatal_index_out_of_range(i, n);
    const std::uint8_t* b = row + i * 292;
    sum = sum + int_scheme::block_value(q8_k_scale(b), q8_k_isum(b, act[i])) * act[i].d;
  }
  return sum;
}

void dot4_q8_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / 292;
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * 292;
    const float s = q8_k_scale(b);
    __m256i w[16];  // the block's 256 values widened once for the four rows
    for (int j = 0; j < 16; ++j) w[j] = _mm256_cvtepi8_epi16(load16(b + 4 + 16 * j));
    for (int c = 0; c < 4; ++c) {
      if (i >= rows[c].count) fatal_index_out_of_range(i, rows[c].count);
      const BlockQ8K& blk = rows[c].blocks[i];
      __m256i acc = _mm256_setzero_si256();
      for (int j = 0; j < 16; j += 2) acc = _mm256_add_epi32(acc, dot32(w[j], w[j + 1], blk.qs + 16 * j));
      sum[c] = sum[c] + int_scheme::block_value(s, hsum_i32(acc)) * blk.d;
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

}  // namespace torvex
