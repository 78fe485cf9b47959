// Per-type one-row kernels, scalar form, of the small-block types: Q2_0,
// TQ1_0, Q8_0, NVFP4 and the 32-value Q4_0, Q4_1, Q5_0 and Q5_1. One f32
// accumulator, blocks in row order, every float operation rounded on its own.

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

// The two bytes are copied out rather than read through a cast pointer, because a block's scale
// may lie at any address. The conversion is the F16C instruction, so even this scalar form needs
// that CPU feature.
float half(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// Base-3 digit n of a packed ternary byte: 0, 1 or 2 for every byte.
int trit(std::uint8_t b, int n) {
  // Multiplying by 3^n and keeping eight bits drops the digits before n; times 3, the next digit
  // lands above bit 7. For b = 200: n = 0 gives 600 >> 8 = 2, n = 1 gives q = 88 and 264 >> 8 = 1,
  // n = 2 gives q = 8 and 0.
  static constexpr std::uint8_t kPow3[5] = {1, 3, 9, 27, 81};
  const std::uint8_t q = static_cast<std::uint8_t>(b * kPow3[n]);
  return (q * 3) >> 8;
}

// The activation block a weight block of `values` values meets, checked.
const BlockQ8K& paired(const BlockQ8K* act, std::size_t n, std::size_t i, std::size_t values, std::size_t& o) {
  // With 32 values, block 11 starts at value 352, so it meets activation block 1 at offset 96. The
  // callers pass 32 or 64, which divide 256, so a weight block never straddles two activation
  // blocks.
  const std::size_t a = i * values / 256;
  if (a >= n) fatal_index_out_of_range(a, n);
  o = i * values % 256;
  return act[a];
}

// Sum of the bsums covering `count` activations from offset o.
std::int32_t bsum(const BlockQ8K& a, std::size_t o, std::size_t count) {
  // Each bsums entry covers 16 activations, so o and count must be multiples of 16: o = 64, count
  // = 64 adds entries 4 to 7.
  std::int32_t s = 0;
  for (std::size_t k = o / 16; k < (o + count) / 16; ++k) s += a.bsums[k];
  return s;
}

// Legacy 32-value types: unsigned weights (offset left out), the offset
// entering as off * (sum of the 32 activations met).
template <std::size_t Bytes, bool Min, bool Five>
float dot_legacy(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / Bytes;
  // The codes are the last 16 bytes of the block; with fifth bits, their four bytes come directly
  // before, after the scale and any minimum.
  constexpr std::size_t kQs = Bytes - 16;
  float acc = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    std::size_t o;
    const BlockQ8K& a = paired(act, n, i, 32, o);
    const std::uint8_t* b = row + i * Bytes;
    std::uint32_t qh = 0;
    if constexpr (Five) std::memcpy(&qh, b + kQs - 4, 4);
    std::int32_t isum = 0;
    for (int k = 0; k < 16; ++k) {
      std::int32_t lo = b[kQs + k] & 15, hi = b[kQs + k] >> 4;
      if constexpr (Five) {
        // Bit k of qh belongs to value k and bit k + 16 to value k + 16, which raises the code
        // range from 0..15 to 0..31.
        lo += static_cast<std::int32_t>((qh >> k) & 1) << 4;
        hi += static_cast<std::int32_t>((qh >> (k + 16)) & 1) << 4;
      }
      isum += lo * a.qs[o + k] + hi * a.qs[o + k + 16];
    }
    const float d = half(b);
    // Without a stored minimum the codes are centred on 8 or 16: a Q4_0 code of 11 stands for (11
    // - 8) * d, and the -8 * d part is applied once to the activation sum.
    const float off = Min ? half(b + 2) : d * (Five ? -16.0f : -8.0f);
    const std::int32_t bs = static_cast<std::int32_t>(a.bsums[o / 16]) + a.bsums[o / 16 + 1];
    acc = acc + (d * static_cast<float>(isum) + off * static_cast<float>(bs)) * a.d;
  }
  return acc;
}

}  // namespace

float dot_q4_0_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<18, false, false>(row, row_len, act, n);
}
float dot_q4_1_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<20, true, false>(row, row_len, act, n);
}
float dot_q5_0_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<22, false, true>(row, row_len, act, n);
}
float dot_q5_1_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return dot_legacy<24, true, true>(row, row_len, act, n);
}

float dot_q8_0_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 34;
  // Negative zero is the exact identity of float addition, so a first term of -0.0 keeps its sign;
  // a row without whole blocks returns -0.0.
  float sum = -0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    std::size_t o;
    const BlockQ8K& a = paired(act, n, i, 32, o);
    const std::uint8_t* b = row + i * 34;
    std::int32_t isum = 0;
    // The magnitude is at most 32 * 128 * 128 = 524288, below 2^24, so the conversion to float is
    // exact.
    for (int e = 0; e < 32; ++e) isum += static_cast<std::int8_t>(b[2 + e]) * a.qs[o + e];
    sum = sum + (half(b) * a.d) * static_cast<float>(isum);
  }
  return sum;
}

float dot_q2_0_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 18;
  float sum = -0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    std::size_t o;
    const BlockQ8K& a = paired(act, n, i, 64, o);
    const std::uint8_t* b = row + i * 18;
    std::int32_t isum = 0;
    // Four codes share a byte, lowest bits first: e = 6 reads bits 4 and 5 of code byte 1. The
    // weight is code - 1, and that -1 is taken out below by subtracting the activation sum.
    for (int e = 0; e < 64; ++e) isum += ((b[2 + e / 4] >> (2 * (e % 4))) & 3) * a.qs[o + e];
    sum = sum + (half(b) * a.d) * static_cast<float>(isum - bsum(a, o, 64));
  }
  return sum;
}

float dot_tq1_0_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  std::size_t nb = row_len / 54;
  // A block here spans a whole activation block of 256 values, and too few activation blocks
  // shorten the sum instead of stopping the process as paired does.
  if (nb > n) nb = n;
  float sum = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * 54;
    const std::int8_t* q = act[i].qs;
    std::int32_t isum = 0;
    // Digits are stored by plane: digit t of byte m is value 32 * t + m, so digit 2 of byte 3 is
    // value 67. The three loops cover values 0..159, 160..239 and 240..255; the last four bytes
    // use only four digits.
    for (int t = 0; t < 5; ++t)
      for (int m = 0; m < 32; ++m) isum += (trit(b[m], t) - 1) * q[32 * t + m];
    for (int t = 0; t < 5; ++t)
      for (int m = 0; m < 16; ++m) isum += (trit(b[32 + m], t) - 1) * q[160 + 16 * t + m];
    for (int t = 0; t < 4; ++t)
      for (int m = 0; m < 4; ++m) isum += (trit(b[48 + m], t) - 1) * q[240 + 4 * t + m];
    sum = sum + (half(b + 52) * act[i].d) * static_cast<float>(isum);
  }
  return sum;
}

float dot_nvfp4_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 36;
  float sum = -0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    std::size_t o;
    const BlockQ8K& a = paired(act, n, i, 64, o);
    const std::uint8_t* b = row + i * 36;
    // The four sub-blocks are summed on their own before joining the row sum; adding them straight
    // to sum would round differently.
    float blk = -0.0f;
    for (int j = 0; j < 4; ++j) {
      const std::uint8_t* codes = b + 4 + 8 * j;
      const std::int8_t* q = a.qs + o + 16 * j;
      std::int32_t isum = 0;
      // Low nibbles hold values 0..7 of the sub-block and high nibbles values 8..15, so the two
      // halves of a byte are eight activations apart.
      for (int k = 0; k < 8; ++k)
        isum += kvalues_fp4[codes[k] & 15] * q[k] + kvalues_fp4[codes[k] >> 4] * q[k + 8];
      blk = blk + (a.d * ue4m3_scale_table[b[j]]) * static_cast<float>(isum);
    }
    sum = sum + blk;
  }
  return sum;
}

}  // namespace torvex
