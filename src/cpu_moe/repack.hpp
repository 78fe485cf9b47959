// Eight-row weight groups for the batched row product (gemm_rows.hpp).
//
// A group holds block i of eight consecutive weight rows side by side, in
// at most the bytes of the eight blocks plus a sixteenth, so that rows kept
// in groups take no more memory than the file's rows. Codes stay packed as
// in the file (nibbles, two-bit fields, bit planes) and are decoded in
// registers by the product; only the rows' order changes:
// - f16 factors (d, dmin, minimum) stay f16, row r's at field offset 2r;
// - a 32-byte run of a block (or the 16 code bytes of a 32-value block) is
//   "interleaved": byte k of row r goes to field offset 32 * (k / 4) + 4r +
//   k % 4, so that one 32-byte line holds four bytes of each row;
// - the packed sub-block scales of Q3_K, Q4_K and Q5_K are unpacked to one
//   byte per sub-block and row (Q3_K signed, code - 32), at field offset
//   8j + r; Q2_K and Q6_K keep their scale bytes as they are, there too.
// All fields are little-endian and read without alignment.
//
// Group layouts (byte offsets; group = 8 blocks unless noted):
//   Q8_0 (272):  d[8] @0, qs (interleaved 32 bytes) @16
//   Q4_0 (144):  d[8] @0, qs (interleaved 16 bytes) @16
//   Q4_1 (160):  d[8] @0, m[8] @16, qs @32
//   Q5_0 (176):  d[8] @0, qh u32[8] @16, qs @48
//   Q5_1 (192):  d[8] @0, m[8] @16, qh u32[8] @32, qs @64
//   Q2_K (672):  d[8] @0, dmin[8] @16, scale bytes[16][8] @32, qs (two interleaved runs) @160
//   Q3_K (912, 8 blocks + 32):  d[8] @0, scales[16][8] @16, hmask (one run) @144, qs (two runs) @400
//   Q4_K (1184, 8 blocks + 32): d[8] @0, dmin[8] @16, scales[8][8] @32, mins[8][8] @96, qs (four runs) @160
//   Q5_K (1440, 8 blocks + 32): as Q4_K, then qh (one run) @1184
//   Q6_K (1680): d[8] @0, scales[16][8] @16, ql (four runs) @144, qh (two runs) @1168
// where run n of a field is the interleave of the block's 32 bytes from
// 32n of its array and lies at the field's offset + 256n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex {

inline constexpr std::size_t kGroupBytesQ8_0 = 272;
inline constexpr std::size_t kGroupBytesQ4_0 = 144;
inline constexpr std::size_t kGroupBytesQ4_1 = 160;
inline constexpr std::size_t kGroupBytesQ5_0 = 176;
inline constexpr std::size_t kGroupBytesQ5_1 = 192;
inline constexpr std::size_t kGroupBytesQ2K = 672;
inline constexpr std::size_t kGroupBytesQ3K = 912;
inline constexpr std::size_t kGroupBytesQ4K = 1184;
inline constexpr std::size_t kGroupBytesQ5K = 1440;
inline constexpr std::size_t kGroupBytesQ6K = 1680;

// Each routine reads row r of the eight at src offset r * stride and writes
// groups 0 .. G-1, G = dst.size() / group bytes, group i from block i of each
// row; bytes of dst past G whole groups are left as they are. A block that
// would end past src stops the process before its group is written.
void repack_x8_q8_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q2_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q3_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q4_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q5_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q6_k(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q4_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q4_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q5_0(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);
void repack_x8_q5_1(std::span<const std::uint8_t> src, std::size_t stride, std::span<std::uint8_t> dst);

// The routine of type code t (Q4_0 14, Q4_1 15, Q5_0 16, Q5_1 17, Q8_0 18,
// Q2_K 21, Q3_K 22, Q4_K 23, Q5_K 24, Q6_K 25)
// over plain pointer ranges; any other code writes nothing. For callers
// built for another instruction set, which must not instantiate templates.
void repack_x8(std::uint8_t t, const std::uint8_t* src, std::size_t src_len, std::size_t stride, std::uint8_t* dst,
               std::size_t dst_len);

}  // namespace torvex
