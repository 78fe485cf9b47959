// Integer four-column kernels, SIMD form, of the K-quants and NVFP4: the
// integer scheme with exact 32-bit sums per 16- or 32-value group and f32
// steps only where the sums are scaled, in the scheme's fixed order:
//   blk = +0.0; per group blk = blk + (isum_g * scale_g + bias_g);
//   acc = acc + blk * d_a
// (NVFP4: blk = ((p0 + p1) + p2) + p3 with p_g = isum_g * scale_g). The
// minimum of Q2_K, Q4_K and Q5_K enters as bias_g = min_g * bsum_g, min_g =
// -m_g * dmin, and only when min_g is not zero (a NaN counts); otherwise the
// activation sums are not read.
//
// The weights are decoded once per block as in the per-type SIMD kernels
// (unsigned bytes; Q3_K and Q6_K with their offset added, which is taken off
// again in the exact integer sums, so these two never read the activation
// sums) and multiplied with each row's activation bytes.

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/int_types.hpp"
#include "cpu_moe/kquant_int.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

#include "cpu_moe/kquant_step.inc"

// Group scales and minimum factors of one block.
struct Groups {
  float scale[16];
  float min[16];
};

template <class T>
struct IntType;

template <>
struct IntType<KQ2> {
  static constexpr int kGroups = 16;
  static constexpr bool kMin = true;
  static void groups(const std::uint8_t* b, Groups& g) {
    const float d = k_half(b + 80), dmin = k_half(b + 82);
    for (int i = 0; i < 16; ++i) {
      g.scale[i] = static_cast<float>(b[i] & 15) * d;
      g.min[i] = -static_cast<float>(b[i] >> 4) * dmin;
    }
  }
};
template <>
struct IntType<KQ3> {
  static constexpr int kGroups = 16, kOffset = 4;
  static constexpr bool kMin = false;
  static void groups(const std::uint8_t* b, Groups& g) {
    const float d = k_half(b + 108);
    const std::uint8_t* sc = b + 96;
    for (int i = 0; i < 16; ++i) {
      const int low = i < 8 ? (sc[i] & 15) : (sc[i - 8] >> 4);
      const int high = (sc[8 + (i % 4)] >> (2 * (i / 4))) & 3;
      g.scale[i] = d * static_cast<float>((low | (high << 4)) - 32);
    }
  }
};
template <bool Five>
struct IntType<KQ45<Five>> {
  static constexpr int kGroups = 8;
  static constexpr bool kMin = true;
  static void groups(const std::uint8_t* b, Groups& g) {
    const float d = k_half(b), dmin = k_half(b + 2);
    const std::uint8_t* sc = b + 4;
    for (int j = 0; j < 8; ++j) {
      int s, m;
      if (j < 4) {
        s = sc[j] & 63;
        m = sc[j + 4] & 63;
      } else {
        s = (sc[j + 4] & 15) | ((sc[j - 4] >> 6) << 4);
        m = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4);
      }
      g.scale[j] = static_cast<float>(s) * d;
      g.min[j] = -static_cast<float>(m) * dmin;
    }
  }
};
template <>
struct IntType<KQ6> {
  static constexpr int kGroups = 16, kOffset = 32;
  static constexpr bool kMin = false;
  static void groups(const std::uint8_t* b, Groups& g) {
    const float d = k_half(b + 208);
    for (int i = 0; i < 16; ++i) g.scale[i] = d * static_cast<float>(static_cast<std::int8_t>(b[192 + i]));
  }
};

std::int32_t hsum4(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Exact q . a per group (16 or 32 values) of the weight bytes less `Offset`
// (Q3_K and Q6_K hold their values with the offset added): both byte
// products are exact 16-bit pair sums, and so is their difference (at most
// 2 * 32 * 128 in magnitude), so no activation sums are needed.
template <int G, int Offset>
void group_sums(const KDecoded& k, const BlockQ8K& a, std::int32_t* isum) {
  const __m256i ones = _mm256_set1_epi16(1), off = _mm256_set1_epi8(static_cast<char>(Offset));
  for (int c = 0; c < 8; ++c) {
    const __m256i av = k_load(a.qs + 32 * c);
    __m256i p = _mm256_maddubs_epi16(k.q[c], av);
    if constexpr (Offset != 0) p = _mm256_sub_epi16(p, _mm256_maddubs_epi16(off, av));
    const __m256i v = _mm256_madd_epi16(p, ones);
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    if constexpr (G == 16) {
      isum[2 * c] = hsum4(lo);
      isum[2 * c + 1] = hsum4(hi);
    } else {
      isum[c] = hsum4(_mm_add_epi32(lo, hi));
    }
  }
}

template <class T>
float block_total(const KDecoded& k, const Groups& g, const BlockQ8K& a) {
  using I = IntType<T>;
  std::int32_t isum[16];
  if constexpr (I::kMin) {
    group_sums<I::kGroups, 0>(k, a, isum);
  } else {
    group_sums<I::kGroups, I::kOffset>(k, a, isum);
  }
  float blk = 0.0f;
  for (int i = 0; i < I::kGroups; ++i) {
    if constexpr (I::kMin) {
      float bias = 0.0f;
      if (g.min[i] != 0.0f) {
        const std::int32_t bs =
            I::kGroups == 16 ? a.bsums[i] : static_cast<std::int32_t>(a.bsums[2 * i]) + a.bsums[2 * i + 1];
        bias = g.min[i] * static_cast<float>(bs);
      }
      blk = blk + (static_cast<float>(isum[i]) * g.scale[i] + bias);
    } else {
      blk = blk + static_cast<float>(isum[i]) * g.scale[i];
    }
  }
  return blk;
}

template <class T>
void k_dot4_int(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / T::kBytes;
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  KDecoded k;
  Groups g{};
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * T::kBytes;
    k_decode<T>(b, k);
    IntType<T>::groups(b, g);
    for (int c = 0; c < 4; ++c) {
      if (i >= rows[c].count) fatal_index_out_of_range(i, rows[c].count);
      const BlockQ8K& a = rows[c].blocks[i];
      acc[c] = acc[c] + block_total<T>(k, g, a) * a.d;
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = acc[c];
}

// The one-row form: the same steps against a single activation row.
template <class T>
float k_dot_int(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / T::kBytes;
  float acc = 0.0f;
  KDecoded k;
  Groups g{};
  for (std::size_t i = 0; i < nb; ++i) {
    if (i >= n) fatal_index_out_of_range(i, n);
    const std::uint8_t* b = row + i * T::kBytes;
    k_decode<T>(b, k);
    IntType<T>::groups(b, g);
    acc = acc + block_total<T>(k, g, act[i]) * act[i].d;
  }
  return acc;
}

}  // namespace

float dot_q2_k_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot_int<KQ2>(row, row_len, act, n);
}
float dot_q3_k_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot_int<KQ3>(row, row_len, act, n);
}
float dot_q4_k_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot_int<KQ45<false>>(row, row_len, act, n);
}
float dot_q5_k_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot_int<KQ45<true>>(row, row_len, act, n);
}
float dot_q6_k_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot_int<KQ6>(row, row_len, act, n);
}

void dot4_q2_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4_int<KQ2>(out, row, row_len, rows);
}
void dot4_q3_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4_int<KQ3>(out, row, row_len, rows);
}
void dot4_q4_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4_int<KQ45<false>>(out, row, row_len, rows);
}
void dot4_q5_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4_int<KQ45<true>>(out, row, row_len, rows);
}
void dot4_q6_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4_int<KQ6>(out, row, row_len, rows);
}

void dot4_nvfp4_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / 36;
  const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kvalues_fp4));
  const __m128i fifteen = _mm_set1_epi8(15);
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t j = 0; j < nb; ++j) {
    const std::size_t a_i = j / 4, o = 64 * (j % 4);
    for (int c = 0; c < 4; ++c)
      if (a_i >= rows[c].count) fatal_index_out_of_range(a_i, rows[c].count);
    const std::uint8_t* b = row + 36 * j;
    // Group g: its sixteen doubled E2M1 values as 16-bit lanes.
    __m256i w[4];
    for (int g = 0; g < 4; ++g) {
      const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 4 + 8 * g));
      const __m128i codes = _mm_unpacklo_epi64(_mm_and_si128(x, fifteen), _mm_and_si128(_mm_srli_epi16(x, 4), fifteen));
      w[g] = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(table, codes));
    }
    for (int c = 0; c < 4; ++c) {
      const BlockQ8K& a = rows[c].blocks[a_i];
      float p[4];
      for (int g = 0; g < 4; ++g) {
        const __m256i av = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.qs + o + 16 * g)));
        p[g] = static_cast<float>(k_hsum(_mm256_madd_epi16(w[g], av))) * ue4m3_scale_table[b[g]];
      }
      const float blk = ((p[0] + p[1]) + p[2]) + p[3];
      acc[c] = acc[c] + blk * a.d;
    }
  }
  for (int c = 0; c < 4; ++c) out[c] = acc[c];
}

}  // namespace torvex
