#include "cpu_moe/repack.hpp"

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"

namespace torvex {

namespace {

inline __m256i load32(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store32(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline void put_half_as_f32(std::uint8_t* dst, const std::uint8_t* src) {
  std::uint16_t h;
  std::memcpy(&h, src, 2);
  const float f = _cvtsh_ss(h);
  std::memcpy(dst, &f, 4);
}

// Row r's 32 bytes in v[r] (dword m = items 4m .. 4m+3) become eight lines:
// line m holds dword m of row 0, then of row 1, ... row 7.
inline void interleave8(const __m256i* v, std::uint8_t* lines) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  store32(lines + 0 * 32, _mm256_permute2x128_si256(u0, u4, 0x20));
  store32(lines + 1 * 32, _mm256_permute2x128_si256(u1, u5, 0x20));
  store32(lines + 2 * 32, _mm256_permute2x128_si256(u2, u6, 0x20));
  store32(lines + 3 * 32, _mm256_permute2x128_si256(u3, u7, 0x20));
  store32(lines + 4 * 32, _mm256_permute2x128_si256(u0, u4, 0x31));
  store32(lines + 5 * 32, _mm256_permute2x128_si256(u1, u5, 0x31));
  store32(lines + 6 * 32, _mm256_permute2x128_si256(u2, u6, 0x31));
  store32(lines + 7 * 32, _mm256_permute2x128_si256(u3, u7, 0x31));
}

// The 32 codes of run t (values 32t .. 32t+31) of one K block, one per byte.
inline __m256i q2_run(const std::uint8_t* qs, int t) {
  const __m256i v = load32(qs + 32 * (t / 4));
  return _mm256_and_si256(_mm256_srli_epi16(v, 2 * (t % 4)), _mm256_set1_epi8(3));
}
inline __m256i q3_run(const std::uint8_t* b, int t) {
  const __m256i low = q2_run(b + 32, t);
  const __m256i m = _mm256_set1_epi8(static_cast<char>(1 << t));
  const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(load32(b), m), m), _mm256_set1_epi8(4));
  return _mm256_or_si256(low, high);
}
inline __m256i q6_run(const std::uint8_t* b, int t) {
  const int h = t / 4, k = t % 4;
  const __m256i ql = load32(b + 64 * h + 32 * (k % 2));
  const __m256i low = _mm256_and_si256(_mm256_srli_epi16(ql, 4 * (k / 2)), _mm256_set1_epi8(15));
  const __m256i qh = load32(b + 128 + 32 * h);
  const __m256i high = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * k), _mm256_set1_epi8(3)), 4);
  return _mm256_or_si256(low, high);
}

// The 32 unsigned codes of a Q4_0 .. Q5_1 block in item order: item k from
// the low nibble of qs[k], item k + 16 from its high nibble, plus 16 where
// bit k of the fifth-bit word is set.
template <std::size_t Bytes, bool Five>
inline __m256i legacy_codes(const std::uint8_t* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + Bytes - 16));
  const __m128i m = _mm_set1_epi8(15);
  __m256i w = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(x, 4), m), _mm_and_si128(x, m));
  if constexpr (Five) {
    std::uint32_t qh;
    std::memcpy(&qh, b + Bytes - 20, 4);
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)),
                                               _mm256_setr_epi64x(0, 0x0101010101010101ll, 0x0202020202020202ll,
                                                                  0x0303030303030303ll));
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    w = _mm256_or_si256(w, _mm256_and_si256(set, _mm256_set1_epi8(16)));
  }
  return w;
}

// The common frame: G groups, every block range-checked before its group.
template <std::size_t BlockBytes, std::size_t GroupBytes, class Fill>
void repack(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst, Fill fill) {
  const std::size_t groups = dst.size() / GroupBytes;
  for (std::size_t i = 0; i < groups; ++i) {
    const std::uint8_t* blocks[8];
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t at = r * stride + i * BlockBytes;
      if (at + BlockBytes > src.size()) fatal_slice_end(at + BlockBytes, src.size());
      blocks[r] = src.data() + at;
    }
    fill(blocks, dst.data() + i * GroupBytes);
  }
}

// Codes of a 256-value K block into the 2048-byte value area, run by run.
template <class Run>
void interleave_codes(const std::uint8_t* const* blocks, std::uint8_t* area, Run run) {
  for (int t = 0; t < 8; ++t) {
    __m256i v[8];
    for (int r = 0; r < 8; ++r) v[r] = run(blocks[r], t);
    interleave8(v, area + 256 * t);
  }
}

}  // namespace

void repack_x8_q8_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<34, kGroupBytesQ8_0>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    __m256i v[8];
    for (int r = 0; r < 8; ++r) {
      put_half_as_f32(g + 4 * r, b[r]);
      v[r] = load32(b[r] + 2);
    }
    interleave8(v, g + 32);
  });
}

void repack_x8_q2_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<84, kGroupBytesQ2K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    for (int r = 0; r < 8; ++r) {
      put_half_as_f32(g + 4 * r, b[r] + 80);
      put_half_as_f32(g + 2208 + 4 * r, b[r] + 82);
      for (int j = 0; j < 16; ++j) {
        g[32 + 8 * j + r] = b[r][j] & 15;
        g[2240 + 8 * j + r] = b[r][j] >> 4;
      }
    }
    interleave_codes(b, g + 160, [](const std::uint8_t* blk, int t) { return q2_run(blk + 16, t); });
  });
}

void repack_x8_q3_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<110, kGroupBytesQ3K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    for (int r = 0; r < 8; ++r) {
      put_half_as_f32(g + 4 * r, b[r] + 108);
      const std::uint8_t* s = b[r] + 96;
      for (int j = 0; j < 16; ++j) {
        const int low = j < 8 ? (s[j] & 15) : (s[j - 8] >> 4);
        const int high = (s[8 + j % 4] >> (2 * (j / 4))) & 3;
        g[32 + 8 * j + r] = static_cast<std::uint8_t>(static_cast<std::int8_t>((low | (high << 4)) - 32));
      }
    }
    interleave_codes(b, g + 160, q3_run);
  });
}

void repack_x8_q4_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<144, kGroupBytesQ4K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    for (int r = 0; r < 8; ++r) {
      put_half_as_f32(g + 4 * r, b[r]);
      put_half_as_f32(g + 32 + 4 * r, b[r] + 2);
      const std::uint8_t* s = b[r] + 4;
      for (int j = 0; j < 8; ++j) {
        std::uint8_t sc, mn;
        if (j < 4) {
          sc = s[j] & 63;
          mn = s[j + 4] & 63;
        } else {
          sc = static_cast<std::uint8_t>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4));
          mn = static_cast<std::uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
        }
        g[64 + 8 * j + r] = sc;
        g[128 + 8 * j + r] = mn;
      }
    }
    for (int q = 0; q < 4; ++q) {
      __m256i v[8];
      for (int r = 0; r < 8; ++r) v[r] = load32(b[r] + 16 + 32 * q);
      interleave8(v, g + 192 + 256 * q);
    }
  });
}

void repack_x8_q6_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<210, kGroupBytesQ6K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    for (int r = 0; r < 8; ++r) {
      put_half_as_f32(g + 4 * r, b[r] + 208);
      for (int j = 0; j < 16; ++j) g[32 + 8 * j + r] = b[r][192 + j];
    }
    interleave_codes(b, g + 160, q6_run);
  });
}

namespace {

// Offset = d * Factor (Q4_0 -8, Q5_0 -16), or the minimum at byte 2 when Factor is 0.
template <std::size_t Bytes, bool Five, int Factor>
void repack_legacy(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<Bytes, kGroupBytesLegacy>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    __m256i v[8];
    for (int r = 0; r < 8; ++r) {
      put_half_as_f32(g + 4 * r, b[r]);
      if constexpr (Factor == 0) {
        put_half_as_f32(g + 32 + 4 * r, b[r] + 2);
      } else {
        float d;
        std::memcpy(&d, g + 4 * r, 4);
        const float off = d * static_cast<float>(Factor);
        std::memcpy(g + 32 + 4 * r, &off, 4);
      }
      v[r] = legacy_codes<Bytes, Five>(b[r]);
    }
    interleave8(v, g + 64);
  });
}

}  // namespace

void repack_x8_q4_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<18, false, -8>(src, stride, dst);
}
void repack_x8_q4_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<20, false, 0>(src, stride, dst);
}
void repack_x8_q5_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<22, true, -16>(src, stride, dst);
}
void repack_x8_q5_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<24, true, 0>(src, stride, dst);
}

void repack_x8(std::uint8_t t, const std::uint8_t* src, std::size_t src_len, std::size_t stride, std::uint8_t* dst,
               std::size_t dst_len) {
  const std::span<const std::uint8_t> s(src, src_len);
  const std::span<std::uint8_t> d(dst, dst_len);
  switch (t) {
    case 14: repack_x8_q4_0(s, stride, d); break;
    case 15: repack_x8_q4_1(s, stride, d); break;
    case 16: repack_x8_q5_0(s, stride, d); break;
    case 17: repack_x8_q5_1(s, stride, d); break;
    case 18: repack_x8_q8_0(s, stride, d); break;
    case 21: repack_x8_q2_k(s, stride, d); break;
    case 22: repack_x8_q3_k(s, stride, d); break;
    case 23: repack_x8_q4_k(s, stride, d); break;
    case 25: repack_x8_q6_k(s, stride, d); break;
    default: break;
  }
}

}  // namespace torvex
