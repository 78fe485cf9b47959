// Eight-row weight groups for the batched row product (gemm_rows.hpp).
//
// A group holds block i of eight consecutive weight rows side by side: the
// rows' f16 scales widened to f32, their packed sub-block scales unpacked to
// one byte per sub-block and row, and their values interleaved so that one
// 32-byte line holds four consecutive items of each row (item e of row r at
// value-area offset 32 * (e / 4) + 4 * r + e % 4). For Q8_0 and Q4_K an item
// is a byte of the block's `qs`, copied; for Q2_K, Q3_K and Q6_K it is one
// decoded code per byte, offset kept (Q3_K 0..7 = value + 4, Q6_K 0..63 =
// value + 32); for Q4_0, Q4_1, Q5_0 and Q5_1 it is the block's unsigned code
// (0..15, 0..31 with the fifth bit) of item e, one per byte, and the group
// carries each row's offset as a float: -8 d (Q4_0), -16 d (Q5_0), the f16
// minimum widened (Q4_1, Q5_1). All fields are little-endian and read
// without alignment.
//
// Group layouts (byte offsets):
//   Q8_0 (288):  d f32[8] @0, qs[256] @32
//   Q2_K (2368): d f32[8] @0, scales[16][8] @32, qs[2048] @160, dmin f32[8] @2208, mins[16][8] @2240
//   Q3_K (2208): d f32[8] @0, scales[16][8] (signed, code - 32) @32, qs[2048] @160
//   Q4_K (1216): d f32[8] @0, dmin f32[8] @32, scales[8][8] @64, mins[8][8] @128, qs[1024] @192
//   Q6_K (2208): d f32[8] @0, scales[16][8] (signed) @32, qs[2048] @160
//   Q4_0, Q4_1, Q5_0, Q5_1 (320): d f32[8] @0, offset f32[8] @32, codes[256] @64
// where scales[j][r] lies at offset + 8j + r.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex {

inline constexpr std::size_t kGroupBytesQ8_0 = 288;
inline constexpr std::size_t kGroupBytesQ2K = 2368;
inline constexpr std::size_t kGroupBytesQ3K = 2208;
inline constexpr std::size_t kGroupBytesQ4K = 1216;
inline constexpr std::size_t kGroupBytesQ6K = 2208;
inline constexpr std::size_t kGroupBytesLegacy = 320;

// Each routine reads row r of the eight at src offset r * stride and writes
// groups 0 .. G-1, G = dst.size() / group bytes, group i from block i of each
// row; bytes of dst past G whole groups are left as they are. A block that
// would end past src stops the process before its group is written.
void repack_x8_q8_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q2_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q3_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q4_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q6_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q4_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q4_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q5_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q5_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);

// The routine of type code t (Q4_0 14, Q4_1 15, Q5_0 16, Q5_1 17, Q8_0 18,
// Q2_K 21, Q3_K 22, Q4_K 23, Q6_K 25)
// over plain pointer ranges; any other code writes nothing. For callers
// built for another instruction set, which must not instantiate templates.
void repack_x8(std::uint8_t t, const std::uint8_t* src, std::size_t src_len, std::size_t stride, std::uint8_t* dst,
               std::size_t dst_len);

}  // namespace torvex
