/*
 * Rearranges quantised weight rows, eight at a time, so that the same position of the eight rows
 * lies side by side and one vector load takes a piece of each row. repack_x8 picks the routine for
 * a type code; that routine hands the shared repack frame its block and group sizes and a fill,
 * which writes one group from eight block pointers. A group starts with the rows' factors, and
 * scales, where the type has them, come before the code bytes. Code bits move unchanged; some
 * types' packed scales are widened to a byte each. The size of the output, not of the input, sets
 * how many groups are written.
 */
#include "cpu_moe/repack.hpp"

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

// Unaligned forms, because block sizes such as 34 or 110 bytes put the codes at addresses that are
// not multiples of 32.
inline __m256i load32(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store32(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The eight rows' f16 factors at `at` of their blocks, row r's at dst + 2r.
inline void put_halves(std::uint8_t* dst, const std::uint8_t* const* blocks, std::size_t at) {
  // Copied as raw bits, without conversion to float; the eight halves fill 16 bytes, one 128-bit
  // load.
  for (int r = 0; r < 8; ++r) std::memcpy(dst + 2 * r, blocks[r] + at, 2);
}

// Row r's 32 bytes in v[r] (dword m = items 4m .. 4m+3) become eight lines:
// line m holds dword m of row 0, then of row 1, ... row 7.
inline void interleave8(const __m256i* v, std::uint8_t* lines) {
  // The unpacks work inside 128-bit lanes, so after both rounds u0 holds dword 0 of rows 0 to 3 in
  // its low lane and dword 4 of the same rows in its high lane; u4 holds the same for rows 4 to 7.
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

// The 32 bytes at `at` of each block, interleaved into 256 bytes.
inline void interleave_run(const std::uint8_t* const* blocks, std::size_t at, std::uint8_t* lines) {
  __m256i v[8];
  for (int r = 0; r < 8; ++r) v[r] = load32(blocks[r] + at);
  interleave8(v, lines);
}
// `runs` consecutive runs from `at`.
inline void interleave_runs(const std::uint8_t* const* blocks, std::size_t at, int runs, std::uint8_t* lines) {
  for (int n = 0; n < runs; ++n) interleave_run(blocks, at + 32 * static_cast<std::size_t>(n), lines + 256 * n);
}
// The 16 bytes at `at` of each block, interleaved into 128 bytes.
inline void interleave_half_run(const std::uint8_t* const* blocks, std::size_t at, std::uint8_t* lines) {
  // Same layout as interleave8 with four lines instead of eight: dword m of row r lands at 32m +
  // 4r, so row 3's bytes 8 to 11 go to offset 76.
  for (int r = 0; r < 8; ++r)
    for (int m = 0; m < 4; ++m) std::memcpy(lines + 32 * m + 4 * r, blocks[r] + at + 4 * m, 4);
}

// The common frame: G groups, every block range-checked before its group.
template <std::size_t BlockBytes, std::size_t GroupBytes, class Fill>
void repack(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst, Fill fill) {
  // Whole groups only: bytes of dst beyond the last full group stay untouched, and a dst shorter
  // than one group writes nothing.
  const std::size_t groups = dst.size() / GroupBytes;
  for (std::size_t i = 0; i < groups; ++i) {
    const std::uint8_t* blocks[8];
    for (std::size_t r = 0; r < 8; ++r) {
      // Rows are `stride` bytes apart and group i takes block i of each. With 34-byte blocks and a
      // stride of 68, row 7 of group 1 starts at 7 * 68 + 34 = 510 and ends at 544, exactly the
      // eight rows' length.
      const std::size_t at = r * stride + i * BlockBytes;
      if (at + BlockBytes > src.size()) fatal_slice_end(at + BlockBytes, src.size());
      blocks[r] = src.data() + at;
    }
    fill(blocks, dst.data() + i * GroupBytes);
  }
}

}  // namespace

void repack_x8_q8_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<34, kGroupBytesQ8_0>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    // Block: factor, then 32 code bytes. Group: 16 bytes of factors and 256 of codes, 272 in all.
    put_halves(g, b, 0);
    interleave_run(b, 2, g + 16);
  });
}

void repack_x8_q2_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<84, kGroupBytesQ2K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    // The two factors sit at the end of this block, after 16 scale bytes and 64 code bytes, but go
    // to the front of the group.
    put_halves(g, b, 80);
    put_halves(g + 16, b, 82);
    // Transposed so that byte j of the eight rows is contiguous: one 8-byte load at 32 + 8j serves
    // all eight rows. The bytes are copied still packed.
    for (int r = 0; r < 8; ++r)
      for (int j = 0; j < 16; ++j) g[32 + 8 * j + r] = b[r][j];
    interleave_runs(b, 16, 2, g + 160);
  });
}

void repack_x8_q3_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<110, kGroupBytesQ3K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    put_halves(g, b, 108);
    for (int r = 0; r < 8; ++r) {
      // The 12 packed bytes at 96 are expanded here, once, into 16 signed scales, stored as
      // two's-complement bytes; a reader must sign-extend them.
      int sc[16];
      q3_k_scales(b[r] + 96, sc);
      for (int j = 0; j < 16; ++j) g[16 + 8 * j + r] = static_cast<std::uint8_t>(static_cast<std::int8_t>(sc[j]));
    }
    // The block's first 32 bytes go ahead of the 64 bytes at 32, in separate runs: 144 + 256 = 400
    // is where the second part starts.
    interleave_run(b, 0, g + 144);
    interleave_runs(b, 32, 2, g + 400);
  });
}

namespace {

// Q4_K and Q5_K: the factors and unpacked scales, then the codes from `qs`.
void put_q45(const std::uint8_t* const* b, std::uint8_t* g, std::size_t qs) {
  put_halves(g, b, 0);
  put_halves(g + 16, b, 2);
  for (int r = 0; r < 8; ++r) {
    // Entry j of the eight rows goes to two 64-byte tables, at 32 and at 96, both ordered by j and
    // then by row, which ends the header at 160.
    for (int j = 0; j < 8; ++j) q4_k_scale_min(j, b[r] + 4, g[32 + 8 * j + r], g[96 + 8 * j + r]);
  }
  interleave_runs(b, qs, 4, g + 160);
}

}  // namespace

void repack_x8_q4_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<144, kGroupBytesQ4K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    // The codes follow the 4 factor bytes and 12 packed scale bytes, hence offset 16.
    put_q45(b, g, 16);
  });
}

void repack_x8_q5_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<176, kGroupBytesQ5K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    // Here 32 more bytes lie between the scales and the codes, so the codes start at 48. Those 32
    // bytes go last, at 160 + 4 * 256 = 1184, which keeps the layout before them the same as
    // Q4_K's.
    put_q45(b, g, 48);
    interleave_run(b, 16, g + 1184);
  });
}

void repack_x8_q6_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<210, kGroupBytesQ6K>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    put_halves(g, b, 208);
    // These 16 scales are whole bytes already, so they are only transposed, as in Q2_K.
    for (int r = 0; r < 8; ++r)
      for (int j = 0; j < 16; ++j) g[16 + 8 * j + r] = b[r][192 + j];
    // The first 128 bytes make four runs ending at 144 + 1024 = 1168, where the two runs of the
    // following 64 bytes begin.
    interleave_runs(b, 0, 4, g + 144);
    interleave_runs(b, 128, 2, g + 1168);
  });
}

namespace {

// The 32-value types: d, then the minimum (Min) and the fifth-bit word (Five)
// when the type has them, then the 16 code bytes.
template <std::size_t Bytes, std::size_t GroupBytes, bool Min, bool Five>
void repack_legacy(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack<Bytes, GroupBytes>(src, stride, dst, [](const std::uint8_t* const* b, std::uint8_t* g) {
    put_halves(g, b, 0);
    // `at` is the write position in the group and moves on past each optional part. With both
    // present the codes start at 16 + 16 + 32 = 64 and the group ends at 192.
    std::size_t at = 16;
    if constexpr (Min) {
      put_halves(g + at, b, 2);
      at += 16;
    }
    if constexpr (Five) {
      // Counted from the block's end, since the word directly precedes the 16 code bytes: offset 2
      // in a 22-byte block, 4 in a 24-byte one with a minimum.
      for (int r = 0; r < 8; ++r) std::memcpy(g + at + 4 * r, b[r] + Bytes - 20, 4);
      at += 32;
    }
    interleave_half_run(b, Bytes - 16, g + at);
  });
}

}  // namespace

void repack_x8_q4_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<18, kGroupBytesQ4_0, false, false>(src, stride, dst);
}
void repack_x8_q4_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<20, kGroupBytesQ4_1, true, false>(src, stride, dst);
}
void repack_x8_q5_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<22, kGroupBytesQ5_0, false, true>(src, stride, dst);
}
void repack_x8_q5_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst) {
  repack_legacy<24, kGroupBytesQ5_1, true, true>(src, stride, dst);
}

// Lengths and stride are in bytes. src must hold eight rows' blocks for each group that fits dst,
// or the range check in repack fires.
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
    case 24: repack_x8_q5_k(s, stride, d); break;
    case 25: repack_x8_q6_k(s, stride, d); break;
    // Any other code returns with dst unwritten and no error reported.
    default: break;
  }
}

}  // namespace torvex
