#include "cpu_moe/repack.hpp"

#include <immintrin.h>

#include <cstring>

#include "cpu_moe/fatal.hpp"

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

void repack_x8(std::uint8_t t, const std::uint8_t* src, std::size_t src_len, std::size_t stride, std::uint8_t* dst,
               std::size_t dst_len) {
  const std::span<const std::uint8_t> s(src, src_len);
  const std::span<std::uint8_t> d(dst, dst_len);
  switch (t) {
    case 18: repack_x8_q8_0(s, stride, d); break;
    case 21: repack_x8_q2_k(s, stride, d); break;
    case 22: repack_x8_q3_k(s, stride, d); break;
    case 23: repack_x8_q4_k(s, stride, d); break;
    case 25: repack_x8_q6_k(s, stride, d); break;
    default: break;
  }
}

}  // namespace torvex
