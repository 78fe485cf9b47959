// Integer one-row and four-column kernels, scalar form, for the standard
// block types Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1 and Q8_K. Written per
// element; the SIMD forms in int_simd.cpp take the same float steps.

#include <cstring>

#include "base/half.hpp"
#include "base/invariant.hpp"
#include "cpu_moe/int_kernels.hpp"
#include "cpu_moe/int_scheme.hpp"

namespace torvex {

namespace {

// Block fields sit at arbitrary byte offsets, so memcpy avoids an unaligned or aliasing read. The
// bytes are taken in host order.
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

// A decoded weight block: its integers q[0..B-1], scale s and bias factor m.
template <int B>
struct Decoded {
  std::int32_t q[B];
  // One Decoded is reused for a whole row, so each decode must overwrite all of q and s. Types
  // without a bias leave m at 0.
  float s = 0.0f;
  float m = 0.0f;
};

// Nibble codes: value k in the low bits of byte k, value k+16 in the high bits.
void nibbles(const std::uint8_t* qs, std::int32_t* q, std::int32_t offset) {
  for (int k = 0; k < 16; ++k) {
    // With offset 8, byte 0x2f gives q[k] = 15 - 8 = 7 and q[k + 16] = 2 - 8 = -6.
    q[k] = (qs[k] & 15) - offset;
    q[k + 16] = (qs[k] >> 4) - offset;
  }
}
// Fifth bits from qh: bit e of qh adds 16 to value e.
void fifth_bits(std::uint32_t qh, std::int32_t* q) {
  for (int e = 0; e < 32; ++e) q[e] += static_cast<std::int32_t>((qh >> e) & 1u) << 4;
}

// The block types share one static interface, which the templates below rely on: kBytes is the
// stride in the row, kValues the block length, and kBias selects the bias term.
struct Q4_0 {
  static constexpr std::size_t kBytes = 18, kValues = 32;
  static constexpr bool kBias = false;
  static void decode(const std::uint8_t* b, Decoded<32>& d) {
    d.s = f16_to_f32(u16(b));
    nibbles(b + 2, d.q, 8);
  }
};
struct Q4_1 {
  static constexpr std::size_t kBytes = 20, kValues = 32;
  static constexpr bool kBias = true;
  static void decode(const std::uint8_t* b, Decoded<32>& d) {
    d.s = f16_to_f32(u16(b));
    d.m = f16_to_f32(u16(b + 2));
    nibbles(b + 4, d.q, 0);
  }
};
struct Q5_0 {
  static constexpr std::size_t kBytes = 22, kValues = 32;
  static constexpr bool kBias = false;
  static void decode(const std::uint8_t* b, Decoded<32>& d) {
    d.s = f16_to_f32(u16(b));
    nibbles(b + 6, d.q, 16);
    // Must follow nibbles, which assigns q while this step adds to it. Subtracting the offset
    // first is harmless: code 31 becomes 15 - 16 = -1, then -1 + 16 = 15.
    fifth_bits(u32(b + 2), d.q);
  }
};
struct Q5_1 {
  static constexpr std::size_t kBytes = 24, kValues = 32;
  static constexpr bool kBias = true;
  static void decode(const std::uint8_t* b, Decoded<32>& d) {
    d.s = f16_to_f32(u16(b));
    d.m = f16_to_f32(u16(b + 2));
    nibbles(b + 8, d.q, 0);
    fifth_bits(u32(b + 4), d.q);
  }
};
// Bytes is the block stride and At the offset of its first value byte.
template <std::size_t Bytes, std::size_t At>
struct Q8Like {
  static constexpr std::size_t kBytes = Bytes, kValues = 32;
  static constexpr bool kBias = false;
  static void decode(const std::uint8_t* b, Decoded<32>& d) {
    d.s = f16_to_f32(u16(b));
    for (int e = 0; e < 32; ++e) d.q[e] = static_cast<std::int8_t>(b[At + e]);
  }
};
using Q8_0 = Q8Like<34, 2>;
using Q8_1 = Q8Like<36, 4>;  // the second f16 (a sum) is not read
struct Q8_K {
  static constexpr std::size_t kBytes = 292, kValues = 256;
  static constexpr bool kBias = false;
  static void decode(const std::uint8_t* b, Decoded<256>& d) {
    std::memcpy(&d.s, b, 4);
    for (int e = 0; e < 256; ++e) d.q[e] = static_cast<std::int8_t>(b[4 + e]);
  }
};

// The block's value against activation block `a` at value offset o.
template <class T, class D>
float block_value(const D& dec, const BlockQ8K& a, std::size_t o) {
  std::int32_t isum = 0;
  // The sum cannot overflow: 256 products of at most 128 * 128 reach 4194304, which a float also
  // holds exactly.
  for (std::size_t e = 0; e < T::kValues; ++e) isum += dec.q[e] * static_cast<std::int32_t>(a.qs[o + e]);
  if constexpr (T::kBias) {
    std::int32_t bs = 0;
    // Each bsums entry covers 16 activations, so a 32-value block needs two: o = 96 takes entries
    // 6 and 7. A NaN m compares unequal to zero and so still reaches the result.
    if (dec.m != 0.0f) bs = static_cast<std::int32_t>(a.bsums[o / 16]) + a.bsums[o / 16 + 1];
    return int_scheme::block_value_bias(dec.s, isum, dec.m, bs);
  } else {
    return int_scheme::block_value(dec.s, isum);
  }
}

template <class T>
float dot_int(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / T::kBytes;
  Decoded<T::kValues> dec;
  float sum = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    // For 32-value blocks, i = 11 starts at value 352, giving a = 1 and o = 96. For Q8_K, a is i
    // and o is 0.
    const std::size_t a = i * T::kValues / 256, o = i * T::kValues % 256;
    if (a >= n) fatal_index_out_of_range(a, n);
    T::decode(row + i * T::kBytes, dec);
    // The activation scale is applied per block, before the addition. Summing in another order or
    // factoring out d would change the rounding and break bit equality with the SIMD form.
    sum = sum + block_value<T>(dec, act[a], o) * act[a].d;
  }
  return sum;
}

template <class T>
void dot4_int(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / T::kBytes;
  Decoded<T::kValues> dec;
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a = i * T::kValues / 256, o = i * T::kValues % 256;
    // Decoded once for all four columns, which only read it.
    T::decode(row + i * T::kBytes, dec);
    for (int c = 0; c < 4; ++c) {
      // Each activation row has its own count, so each column is checked separately.
      if (a >= rows[c].count) fatal_index_out_of_range(a, rows[c].count);
      const BlockQ8K& blk = rows[c].blocks[a];
      sum[c] = sum[c] + block_value<T>(dec, blk, o) * blk.d;
    }
  }
  // Written only after the last block; a row without a whole block gives four zeros.
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

}  // namespace

// Gives the file-local templates the external names that int_kernels.hpp declares, so a new type
// needs an entry in both places.
#define TORVEX_DEFINE_INT_SCALAR(name, T)                                                         \
  float dot_##name##_int(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) { \
    return dot_int<T>(row, row_len, act, n);                                                      \
  }                                                                                               \
  void dot4_##name##_int(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) { \
    dot4_int<T>(out, row, row_len, rows);                                                         \
  }

TORVEX_DEFINE_INT_SCALAR(q4_0, Q4_0)
TORVEX_DEFINE_INT_SCALAR(q4_1, Q4_1)
TORVEX_DEFINE_INT_SCALAR(q5_0, Q5_0)
TORVEX_DEFINE_INT_SCALAR(q5_1, Q5_1)
TORVEX_DEFINE_INT_SCALAR(q8_0, Q8_0)
TORVEX_DEFINE_INT_SCALAR(q8_1, Q8_1)
TORVEX_DEFINE_INT_SCALAR(q8_k, Q8_K)

#undef TORVEX_DEFINE_INT_SCALAR

}  // namespace torvex
