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
#include "base/invariant.hpp"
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

// The weights of a 32-value block in one of two forms:
// - unsigned bytes (Q4_0 to Q5_1, stored without their offset): an unsigned by
//   signed byte multiply-add gives exact 16-bit pair sums (at most 2 * 31 * 128),
//   and the offset enters as offset * (sum of the 32 activations), taken from
//   the activation block's partial sums: isum = sum(u * a) - offset * bs;
// - sign-extended 16-bit values (Q8_0, Q8_1), multiplied with the sign-extended
//   activations: exact for every pair of bytes, -128 included.
struct Unsigned32 {
  __m256i u;
  __m256i dot(const std::int8_t* q) const {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    return _mm256_madd_epi16(_mm256_maddubs_epi16(u, a), _mm256_set1_epi16(1));
  }
};
struct Signed32 {
  __m256i lo, hi;
  __m256i dot(const std::int8_t* q) const { return dot32(lo, hi, q); }
};

// 32 nibble codes as bytes: value k from the low bits of byte k, value k+16
// from its high bits.
__m256i nibbles8(const std::uint8_t* qs) {
  const __m128i x = load16(qs);
  const __m128i m = _mm_set1_epi8(15);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(x, 4), m), _mm_and_si128(x, m));
}
// Adds 16 to byte e where bit e of qh is set.
__m256i fifth_bits8(__m256i v, std::uint32_t qh) {
  const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)),
                                             _mm256_setr_epi64x(0, 0x0101010101010101ll, 0x0202020202020202ll,
                                                                0x0303030303030303ll));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
  return _mm256_or_si256(v, _mm256_and_si256(set, _mm256_set1_epi8(16)));
}

struct Q4_0 {
  static constexpr std::size_t kBytes = 18, kMOff = 0;
  static constexpr bool kBias = false;
  static constexpr int kOffsetShift = 3;  // offset 8
  static Unsigned32 load(const std::uint8_t* b) { return {nibbles8(b + 2)}; }
};
struct Q4_1 {
  static constexpr std::size_t kBytes = 20, kMOff = 2;
  static constexpr bool kBias = true;
  static constexpr int kOffsetShift = -1;  // no offset
  static Unsigned32 load(const std::uint8_t* b) { return {nibbles8(b + 4)}; }
};
struct Q5_0 {
  static constexpr std::size_t kBytes = 22, kMOff = 0;
  static constexpr bool kBias = false;
  static constexpr int kOffsetShift = 4;  // offset 16
  static Unsigned32 load(const std::uint8_t* b) { return {fifth_bits8(nibbles8(b + 6), u32(b + 2))}; }
};
struct Q5_1 {
  static constexpr std::size_t kBytes = 24, kMOff = 2;
  static constexpr bool kBias = true;
  static constexpr int kOffsetShift = -1;
  static Unsigned32 load(const std::uint8_t* b) { return {fifth_bits8(nibbles8(b + 8), u32(b + 4))}; }
};
template <std::size_t Bytes, std::size_t At>
struct Q8Like {
  static constexpr std::size_t kBytes = Bytes, kMOff = 0;
  static constexpr bool kBias = false;
  static constexpr int kOffsetShift = -1;
  static Signed32 load(const std::uint8_t* b) {
    return {_mm256_cvtepi8_epi16(load16(b + At)), _mm256_cvtepi8_epi16(load16(b + At + 16))};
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

// Lane k: bsums[2k] + bsums[2k+1], the sum of the activations that block k of
// a group of eight meets.
__m256i pair_sums(const BlockQ8K& a) {
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.bsums)), _mm256_set1_epi16(1));
}

// Per lane k: the value of block k of a group of eight (its partial sums
// v[k], scales s and m) against activation block `a`, times the activation
// scale: the scalar form's steps.
template <class T>
__m256 group_values(const __m256i* v, __m256 s, __m256 m, const BlockQ8K& a) {
  __m256i isum = reduce8(v);
  __m256i bs = _mm256_setzero_si256();
  if constexpr (T::kOffsetShift >= 0 || T::kBias) bs = pair_sums(a);
  if constexpr (T::kOffsetShift >= 0) isum = _mm256_sub_epi32(isum, _mm256_slli_epi32(bs, T::kOffsetShift));
  __m256 x = _mm256_mul_ps(s, _mm256_cvtepi32_ps(isum));
  if constexpr (T::kBias) {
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
template <class T, class W>
float single_value(const std::uint8_t* b, const W& w, const BlockQ8K& a, std::size_t o) {
  std::int32_t isum = hsum_i32(w.dot(a.qs + o));
  if constexpr (T::kOffsetShift >= 0)
    isum -= (static_cast<std::int32_t>(a.bsums[o / 16]) + a.bsums[o / 16 + 1]) << T::kOffsetShift;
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
    for (int k = 0; k < 8; ++k) v[k] = T::load(b + k * T::kBytes).dot(blk.qs + 32 * k);
    const __m256 s = halves8<T>(b, 0);
    const __m256 m = T::kBias ? halves8<T>(b, T::kMOff) : _mm256_setzero_ps();
    sum = add_in_order(sum, group_values<T>(v, s, m, blk));
  }
  for (; i < nb; ++i) {
    const std::size_t a = i / 8, o = 32 * (i % 8);
    if (a >= n) fatal_index_out_of_range(a, n);
    const std::uint8_t* b = row + i * T::kBytes;
    sum = sum + single_value<T>(b, T::load(b), act[a], o) * act[a].d;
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
      const auto w = T::load(b + k * T::kBytes);
      for (int c = 0; c < 4; ++c) v[c][k] = w.dot(blk[c]->qs + 32 * k);
    }
    const __m256 s = halves8<T>(b, 0);
    const __m256 m = T::kBias ? halves8<T>(b, T::kMOff) : _mm256_setzero_ps();
    for (int c = 0; c < 4; ++c) sum[c] = add_in_order(sum[c], group_values<T>(v[c], s, m, *blk[c]));
  }
  for (; i < nb; ++i) {
    const std::size_t a = i / 8, o = 32 * (i % 8);
    for (int c = 0; c < 4; ++c)
      if (a >= rows[c].count) fatal_index_out_of_range(a, rows[c].count);
    const std::uint8_t* b = row + i * T::kBytes;
    const auto w = T::load(b);
    for (int c = 0; c < 4; ++c) {
      const BlockQ8K& blk = rows[c].blocks[a];
      sum[c] = sum[c] + single_value<T>(b, w, blk, o) * blk.d;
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
