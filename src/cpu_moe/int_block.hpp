// The integer scheme for the low-bit, FP4, K-quant and IQ types: one decoder
// per type into the decoded block, one block-term routine per shape and one
// row loop for each of the one-row and four-column forms.
//
// Everything here is a template over an `Ops` policy that supplies the exact
// integer dot products and the small expansion steps of the decoders (a run
// of eight grid magnitudes with their sign byte, a nibble table lookup, ...).
// The scalar form instantiates it with plain loops, the SIMD form with AVX2
// routines; both compute the same integers, and the float steps live here
// once, so the two forms give the same bits by construction.
//
// Shapes of the float step, with d_a the activation block's scale:
//   S  one scale:               term = (s * isum) * d_a
//   U  unsigned codes, -d bias: term = (d * T + (-d) * B) * d_a, B the covering bsums
//   N  NVFP4, four groups:      term = (((p0 + p1) + p2) + p3) * d_a, p_g = isum_g * s_g
//   G  groups:                  blk = +0; blk = blk + (isum_g * s_g [+ bias_g]); term = blk * d_a
// and the row sum is sum = sum + term per weight block, in row order.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/half.hpp"
#include "base/invariant.hpp"
#include "cpu_moe/kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex::int_block {

// The decoded block, rebuilt for every weight block: signed values q (or the
// unsigned codes u of the U shape) in element order, one scale and one bias
// factor per sub-block.
struct IntBlock {
  // The arrays fit the largest block, 256 values. Types with fewer values fill only the front, and
  // what lies behind is left over or unset, so a reader must stop at the type's kValues.
  alignas(32) std::int16_t q[256];
  alignas(32) std::uint8_t u[256];
  // Sized for IQ1_M, which has 32 groups. S and U shapes use entry 0 only, and N uses the first
  // four.
  float scale[32];
  // Read only for the U shape and for G types with kBias true. The other decoders leave it unset,
  // so a type that turns kBias on must fill kGroups entries.
  float bias[32];
};

// The shape picks the branch of block_term at compile time, and with it the IntBlock fields a
// type's decode has to fill.
enum class Shape { S, U, N, G };

// Fields sit at any byte offset in a block, so memcpy is used where a pointer cast could read
// misaligned. The value takes the host's byte order.
inline std::uint16_t rd16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float half_at(const std::uint8_t* p) { return f16_to_f32(rd16(p)); }

// ---- Own low-bit types and FP4 -------------------------------------------

struct Q1_0 {
  static constexpr std::size_t kBytes = 18, kValues = 128;
  static constexpr Shape kShape = Shape::S;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    k.scale[0] = half_at(b);
    Ops::signs_pm1(b + 2, 16, k.q);
  }
};

// Bytes must equal 2 + Values / 4: the half-precision scale, then four codes to a byte. For 64
// values that is 2 + 16 = 18.
template <std::size_t Bytes, std::size_t Values>
struct TwoBit {
  static constexpr std::size_t kBytes = Bytes, kValues = Values;
  static constexpr Shape kShape = Shape::S;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    k.scale[0] = half_at(b);
    Ops::codes_m1(b + 2, Values / 4, k.q);
  }
};
using Q2_0 = TwoBit<18, 64>;
using PQ2_0 = TwoBit<34, 128>;

// Bytes 0..31 give five digits each (160 values), bytes 32..47 five each (80), bytes 48..51 four
// each (16), and the scale ends the block at byte 52. Values run digit by digit across the bytes:
// value 37 is digit 1 of byte 5.
struct TQ1_0 {
  static constexpr std::size_t kBytes = 54, kValues = 256;
  static constexpr Shape kShape = Shape::S;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    for (unsigned n = 0; n < 5; ++n) Ops::ternary_m1(b, 32, n, k.q + 32 * n);
    for (unsigned n = 0; n < 5; ++n) Ops::ternary_m1(b + 32, 16, n, k.q + 160 + 16 * n);
    // Only four digits of these last bytes are used, since 240 values are already placed and 16
    // remain. Taking 1 from a digit 0..2 gives -1..1.
    for (unsigned n = 0; n < 4; ++n)
      for (int i = 0; i < 4; ++i) k.q[240 + 4 * n + i] = static_cast<std::int16_t>(ternary_digit(b[48 + i], n) - 1);
    k.scale[0] = half_at(b + 52);
  }
};

struct TQ2_0 {
  static constexpr std::size_t kBytes = 66, kValues = 256;
  static constexpr Shape kShape = Shape::U;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    // The unpack helper takes no Ops, so the scalar and SIMD forms share this decoder and differ
    // only in the dot product.
    const auto [d, m] = unpack_tq2_0({b, kBytes}, k.u);
    k.scale[0] = d;
    k.bias[0] = m;
  }
};

struct PTQ1_0 {
  static constexpr std::size_t kBytes = 28, kValues = 128;
  static constexpr Shape kShape = Shape::U;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const auto [d, m] = unpack_ptq1_0(b, k.u);
    k.scale[0] = d;
    k.bias[0] = m;
  }
};

struct PTQ1_0R {
  static constexpr std::size_t kBytes = 34, kValues = 128;
  static constexpr Shape kShape = Shape::U;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    Ops::spread_codes(b, k.u);
    const float d = half_at(b + 32);
    k.scale[0] = d;
    // A bias of -d makes code u count as u - 1 without signed codes: code 2 against activation 5
    // adds 10d to the first product and takes 5d off in the second, leaving 5d.
    k.bias[0] = -d;
  }
};

struct MXFP4 {
  static constexpr std::size_t kBytes = 17, kValues = 32;
  static constexpr Shape kShape = Shape::S;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    k.scale[0] = mxfp4_scale(b[0]);
    Ops::nibble_lookup(kvalues_fp4, b + 1, 16, k.q);
  }
};

// Four scale bytes come first, then four runs of 8 bytes, each run holding the 16 values of one
// scale: 4 + 32 = 36 bytes.
struct NVFP4 {
  static constexpr std::size_t kBytes = 36, kValues = 64;
  static constexpr Shape kShape = Shape::N;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    for (int g = 0; g < 4; ++g) {
      k.scale[g] = ue4m3_scale_table[b[g]];
      Ops::nibble_lookup(kvalues_fp4, b + 4 + 8 * g, 8, k.q + 16 * g);
    }
  }
};

// ---- K-quants ------------------------------------------------------------

struct Q2_K {
  // 16 bytes of scale and bias nibbles, 64 bytes of codes, then two half-precision factors at 80
  // and 82.
  static constexpr std::size_t kBytes = 84, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 16;
  static constexpr bool kBias = true;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const std::uint8_t* qs = b + 16;
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, g = l / 32, h = l / 128;
      // Each code byte holds four values that lie 32 apart, not four neighbours: value 100 has p =
      // 4, g = 3, h = 0 and so sits in bits 6..7 of qs[4].
      k.q[l] = static_cast<std::int16_t>((qs[32 * h + p] >> (2 * (g % 4))) & 3);
    }
    const float dw = half_at(b + 80), mw = half_at(b + 82);
    for (int j = 0; j < 16; ++j) {
      k.scale[j] = static_cast<float>(b[j] & 15) * dw;
      // Stored negated so that block_term can simply add it. With a finite mw, a zero nibble gives
      // a zero of either sign, which compares equal to 0.0f there and counts as no bias.
      k.bias[j] = (-static_cast<float>(b[j] >> 4)) * mw;
    }
  }
};

struct Q3_K {
  static constexpr std::size_t kBytes = 110, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 16;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const std::uint8_t* hm = b;
    const std::uint8_t* qs = b + 32;
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, g = l / 32, h = l / 128;
      const int low = (qs[32 * h + p] >> (2 * (g % 4))) & 3;
      // The third bit comes from a separate mask, one byte for the eight values with the same p. A
      // clear bit takes off 4, so the range is -4..3: low bits 1 give -3 with the bit clear and 1
      // with it set.
      k.q[l] = static_cast<std::int16_t>(low - ((hm[p] >> g) & 1 ? 0 : 4));
    }
    int c[16];
    q3_k_scales(b + 96, c);
    const float dw = half_at(b + 108);
    for (int j = 0; j < 16; ++j) k.scale[j] = dw * static_cast<float>(c[j]);
  }
};

// Both types share the first 16 bytes (two half-precision factors and 12 bytes of packed scales
// and mins) and the 128 nibble bytes. Five inserts 32 bytes of fifth bits between them, which
// moves the nibbles from offset 16 to 48.
template <bool Five>
struct Q45_K {
  static constexpr std::size_t kBytes = Five ? 176 : 144, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 8;
  static constexpr bool kBias = true;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const std::uint8_t* qs = b + (Five ? 48 : 16);
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, g = l / 32;
      // Two runs of 32 values share the same 32 bytes: value 70 is the low nibble of qs[38], value
      // 102 its high nibble.
      int v = (qs[32 * (g / 2) + p] >> (4 * (g % 2))) & 15;
      // Bit g of byte 16 + p belongs to value 32 * g + p and raises the code range from 0..15 to
      // 0..31.
      if constexpr (Five) v += 16 * ((b[16 + p] >> g) & 1);
      k.q[l] = static_cast<std::int16_t>(v);
    }
    const float dw = half_at(b), mw = half_at(b + 2);
    for (int j = 0; j < 8; ++j) {
      std::uint8_t sc, mc;
      q4_k_scale_min(j, b + 4, sc, mc);
      k.scale[j] = static_cast<float>(sc) * dw;
      k.bias[j] = (-static_cast<float>(mc)) * mw;
    }
  }
};
using Q4_K = Q45_K<false>;
using Q5_K = Q45_K<true>;

struct Q6_K {
  static constexpr std::size_t kBytes = 210, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 16;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const std::uint8_t* ql = b;
    const std::uint8_t* qh = b + 128;
    for (int l = 0; l < 256; ++l) {
      const int p = l % 32, h = l / 128, r = (l % 128) / 32;
      // Within each half of 128 values, runs 0 and 1 take low nibbles and runs 2 and 3 the high
      // nibbles of the same bytes. Value 100 (r = 3, p = 4) takes the high nibble of ql[36] and
      // bits 6..7 of qh[4].
      const int lo = (ql[64 * h + 32 * (r % 2) + p] >> (4 * (r / 2))) & 15;
      const int hi = (qh[32 * h + p] >> (2 * r)) & 3;
      k.q[l] = static_cast<std::int16_t>((lo | (hi << 4)) - 32);
    }
    const float dw = half_at(b + 208);
    // The scale byte is signed. Without the cast to int8_t, a byte such as 0xFF would scale by 255
    // instead of -1.
    for (int j = 0; j < 16; ++j) k.scale[j] = dw * static_cast<float>(static_cast<std::int8_t>(b[192 + j]));
  }
};

// ---- IQ types ------------------------------------------------------------

struct IQ1_S {
  static constexpr std::size_t kBytes = 50, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 8;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const float dw = half_at(b);
    for (int g = 0; g < 8; ++g) {
      // One word serves 32 values: bits 0..11 hold three index bits for each of the four runs,
      // bits 12..14 the scale code and bit 15 the sign of delta.
      const std::uint16_t w = rd16(b + 34 + 2 * g);
      const int delta = (w & 0x8000) ? -1 : 1;
      for (int m = 0; m < 4; ++m)
        Ops::iq1_run(iq1s_grid[b[2 + 4 * g + m] + 256 * ((w >> (3 * m)) & 7)], delta, k.q + 32 * g + 8 * m);
      // The scale code maps to an odd multiple of dw / 8, from 1 to 15, so it never gives zero by
      // itself: code 3 gives 7 * dw / 8.
      k.scale[g] = (dw * static_cast<float>(2 * ((w >> 12) & 7) + 1)) * 0.125f;
    }
  }
};

struct IQ1_M {
  static constexpr std::size_t kBytes = 56, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 32;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const std::uint16_t sw[4] = {rd16(b + 48), rd16(b + 50), rd16(b + 52), rd16(b + 54)};
    // The block's half-precision scale is spread over the top four bits of the four words, lowest
    // nibble first. Top nibbles 0, 0, 0xC, 3 give 0x3C00, which is 1.0.
    const float dd = f16_to_f32(
        static_cast<std::uint16_t>((sw[0] >> 12) | ((sw[1] >> 8) & 0x00F0) | ((sw[2] >> 4) & 0x0F00) | (sw[3] & 0xF000)));
    for (int g = 0; g < 8; ++g) {
      const std::uint16_t w = sw[g / 2];
      const int e = 6 * (g % 2);
      for (int m = 0; m < 4; ++m) {
        const int n = (b[32 + 2 * g + m / 2] >> (4 * (m % 2))) & 15;
        Ops::iq1_run(iq1s_grid[b[4 * g + m] + 256 * (n & 7)], (n & 8) ? -1 : 1, k.q + 32 * g + 8 * m);
        // The low 12 bits of a word hold four 3-bit scale codes, two for each of its two groups.
        // Runs 0 and 1 of a group share one code and runs 2 and 3 the other, yet each run gets its
        // own scale entry because block_term works here in groups of eight values.
        const int ls = 2 * ((w >> (m < 2 ? e : e + 3)) & 7) + 1;
        k.scale[4 * g + m] = (dd * static_cast<float>(ls)) * 0.125f;
      }
    }
  }
};

struct IQ2_XXS {
  static constexpr std::size_t kBytes = 66, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 8;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const float dw = half_at(b);
    for (int g = 0; g < 8; ++g) {
      const std::uint32_t a = rd32(b + 2 + 8 * g), e = rd32(b + 6 + 8 * g);
      for (int m = 0; m < 4; ++m)
        Ops::signed_run(iq2xxs_grid[(a >> (8 * m)) & 255], ksigns_iq2xs[(e >> (7 * m)) & 127], k.q + 32 * g + 8 * m);
      k.scale[g] = ((static_cast<float>(e >> 28) + 0.5f) * dw) * 0.25f;
    }
  }
};

// IQ2_XS and IQ2_S share the scale rule: nibble n of scale byte j/2 (low for even j).
inline void iq2_scales(const std::uint8_t* sc, float dw, float* out) {
  for (int j = 0; j < 16; ++j) {
    const int n = j % 2 ? sc[j / 2] >> 4 : sc[j / 2] & 15;
    // The added half keeps code 0 from giving a zero scale: code 0 gives dw / 8 and code 3 gives
    // 0.875 * dw.
    out[j] = ((static_cast<float>(n) + 0.5f) * dw) * 0.25f;
  }
}

struct IQ2_XS {
  static constexpr std::size_t kBytes = 74, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 16;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    for (int r = 0; r < 32; ++r) {
      const std::uint16_t u = rd16(b + 2 + 2 * r);
      // Each 16-bit word describes eight values: nine bits of grid index and seven bits of sign
      // index.
      Ops::signed_run(iq2xs_grid[u & 511], ksigns_iq2xs[u >> 9], k.q + 8 * r);
    }
    iq2_scales(b + 66, half_at(b), k.scale);
  }
};

struct IQ2_S {
  static constexpr std::size_t kBytes = 82, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 16;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const std::uint8_t* qs = b + 2;
    for (int r = 0; r < 32; ++r) {
      const int g = r / 4, l = r % 4;
      // Two extra bits widen the byte to a 10-bit grid index: run 6 takes bits 4..5 of b[67]. The
      // sign byte is used directly, with no lookup in ksigns_iq2xs.
      Ops::signed_run(iq2s_grid[qs[r] + 256 * ((b[66 + g] >> (2 * l)) & 3)], qs[32 + r], k.q + 8 * r);
    }
    iq2_scales(b + 74, half_at(b), k.scale);
  }
};

struct IQ3_XXS {
  static constexpr std::size_t kBytes = 98, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 8;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const float dw = half_at(b);
    const std::uint8_t* qs = b + 2;
    for (int g = 0; g < 8; ++g) {
      const std::uint32_t w = rd32(b + 66 + 4 * g);
      for (int l = 0; l < 4; ++l) {
        // Each grid entry supplies four magnitudes, so two are joined, the first in the low half,
        // to make the run of eight that signed_run takes.
        const std::uint64_t mags =
            iq3xxs_grid[qs[8 * g + 2 * l]] | (static_cast<std::uint64_t>(iq3xxs_grid[qs[8 * g + 2 * l + 1]]) << 32);
        Ops::signed_run(mags, ksigns_iq2xs[(w >> (7 * l)) & 127], k.q + 32 * g + 8 * l);
      }
      k.scale[g] = ((static_cast<float>(w >> 28) + 0.5f) * dw) * 0.5f;
    }
  }
};

struct IQ3_S {
  static constexpr std::size_t kBytes = 110, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 8;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const float dw = half_at(b);
    const std::uint8_t* qs = b + 2;
    for (int g = 0; g < 8; ++g) {
      const int qh = b[66 + g];
      for (int l = 0; l < 4; ++l) {
        // Each of the eight bits of qh is the ninth index bit of one grid entry, even bits for the
        // low halves and odd bits for the high ones.
        const std::uint32_t lo = iq3s_grid[qs[8 * g + 2 * l] + 256 * ((qh >> (2 * l)) & 1)];
        const std::uint32_t hi = iq3s_grid[qs[8 * g + 2 * l + 1] + 256 * ((qh >> (2 * l + 1)) & 1)];
        // The cast must come before the shift, as shifting a 32-bit value by 32 is undefined.
        Ops::signed_run(lo | (static_cast<std::uint64_t>(hi) << 32), b[74 + 4 * g + l], k.q + 32 * g + 8 * l);
      }
      const int n = g % 2 ? b[106 + g / 2] >> 4 : b[106 + g / 2] & 15;
      k.scale[g] = dw * static_cast<float>(1 + 2 * n);
    }
  }
};

struct IQ4_XS {
  static constexpr std::size_t kBytes = 136, kValues = 256;
  static constexpr Shape kShape = Shape::G;
  static constexpr int kGroups = 8;
  static constexpr bool kBias = false;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    const float dw = half_at(b);
    const std::uint16_t sh = rd16(b + 2);
    for (int g = 0; g < 8; ++g) {
      // A 6-bit scale code: four low bits from a nibble and two high bits from sh. Group 3 with
      // nibble 5 and high bits 2 gives 37, and taking 32 off below makes 5, so scales run over
      // -32..31 times dw.
      const int ls = ((b[4 + g / 2] >> (4 * (g % 2))) & 15) | (((sh >> (2 * g)) & 3) << 4);
      k.scale[g] = dw * static_cast<float>(ls - 32);
      Ops::nibble_lookup(kvalues_iq4nl, b + 8 + 16 * g, 16, k.q + 32 * g);
    }
  }
};

struct IQ4_NL {
  static constexpr std::size_t kBytes = 18, kValues = 32;
  static constexpr Shape kShape = Shape::S;
  template <class Ops>
  static void decode(const std::uint8_t* b, IntBlock& k) {
    k.scale[0] = half_at(b);
    Ops::nibble_lookup(kvalues_iq4nl, b + 2, 16, k.q);
  }
};

// ---- The block term and the row loops ------------------------------------

// The term of one decoded weight block against activation block `a`, whose
// values from offset o on meet the block.
template <class T, class Ops>
inline float block_term(const IntBlock& k, const BlockQ8K& a, std::size_t o) {
  constexpr std::size_t B = T::kValues;
  if constexpr (T::kShape == Shape::S) {
    const std::int32_t isum = Ops::dot_s16(k.q, a.qs + o, B);
    return (k.scale[0] * static_cast<float>(isum)) * a.d;
  } else if constexpr (T::kShape == Shape::U) {
    const std::int32_t t = Ops::dot_u8(k.u, a.qs + o, B);
    std::int32_t bs = 0;
    // Each bsums entry covers 16 activation values, so o and B must be multiples of 16. The second
    // 128-value block of an activation block has o = 128 and adds entries 8..15.
    for (std::size_t j = o / 16; j < (o + B) / 16; ++j) bs += a.bsums[j];
    return (k.scale[0] * static_cast<float>(t) + k.bias[0] * static_cast<float>(bs)) * a.d;
  } else if constexpr (T::kShape == Shape::N) {
    float p[4];
    for (int g = 0; g < 4; ++g)
      p[g] = static_cast<float>(Ops::dot_s16(k.q + 16 * g, a.qs + o + 16 * g, 16)) * k.scale[g];
    return (((p[0] + p[1]) + p[2]) + p[3]) * a.d;
  } else {
    // This branch does not use o: every G type holds 256 values, so its blocks always start at
    // offset 0. A G type with fewer values would need the offset passed on to group_sums and the
    // bsums range.
    constexpr int n = static_cast<int>(B) / T::kGroups;
    std::int32_t isums[T::kGroups];
    Ops::template group_sums<n, T::kGroups>(k.q, a.qs, isums);
    float blk = 0.0f;
    for (int j = 0; j < T::kGroups; ++j) {
      const std::int32_t isum = isums[j];
      if constexpr (T::kBias) {
        float bias = 0.0f;
        if (k.bias[j] != 0.0f) {
          std::int32_t bs = 0;
          // Valid only while n is a multiple of 16, as it is for the types with a bias: with n =
          // 16 group j reads entry j, with n = 32 group 3 reads entries 6 and 7.
          for (int s = n * j / 16; s < n * (j + 1) / 16; ++s) bs += a.bsums[s];
          bias = k.bias[j] * static_cast<float>(bs);
        }
        blk = blk + (static_cast<float>(isum) * k.scale[j] + bias);
      } else {
        blk = blk + static_cast<float>(isum) * k.scale[j];
      }
    }
    return blk * a.d;
  }
}

template <class T, class Ops>
float dot_row(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  // Trailing bytes short of a whole block are ignored, and a row shorter than one block gives 0.
  const std::size_t nb = row_len / T::kBytes;
  IntBlock k;
  float sum = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    // Several small weight blocks share one 256-value activation block: with 32 values a block,
    // weight block 9 starts at value 288, so a = 1 and o = 32.
    const std::size_t a = i * T::kValues / 256, o = i * T::kValues % 256;
    if (a >= n) fatal_index_out_of_range(a, n);
    T::template decode<Ops>(row + i * T::kBytes, k);
    sum = sum + block_term<T, Ops>(k, act[a], o);
  }
  return sum;
}

// Each weight block is decoded once and used for all four activation rows, which saves three
// decodes over four dot_row calls. Every column adds the same block terms in the same order as
// dot_row, so the results match; keep the two loops in step.
template <class T, class Ops>
void dot_four(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  const std::size_t nb = row_len / T::kBytes;
  IntBlock k;
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < nb; ++i) {
    const std::size_t a = i * T::kValues / 256, o = i * T::kValues % 256;
    T::template decode<Ops>(row + i * T::kBytes, k);
    for (int c = 0; c < 4; ++c) {
      // Checked per column because the four activation rows carry their own counts.
      if (a >= rows[c].count) fatal_index_out_of_range(a, rows[c].count);
      sum[c] = sum[c] + block_term<T, Ops>(k, rows[c].blocks[a], o);
    }
  }
  // Results go out only after the last block, so out is not touched while rows are still being
  // read.
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

}  // namespace torvex::int_block
