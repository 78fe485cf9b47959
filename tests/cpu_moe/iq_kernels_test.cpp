/*
 * Checks the dot products of the IQ quantised types by working out the same results a second,
 * slower way and comparing bit patterns. A plain decoder turns a block into integers, two
 * written-out forms repeat the floating-point steps of the SIMD and scalar kernels in order, and
 * the kernels have to match them to the last bit. A looser check in double, through the
 * dequantiser, guards against the decoder and the kernels sharing a mistake. Hand-built blocks pin
 * single bit fields to known sums, and death tests fix what happens when an activation row is too
 * short. The parameterised tests draw on one table of kernels, which the selection test reads too.
 */
#include "cpu_moe/iq_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/half.hpp"
#include "cpu_moe/int_types.hpp"
#include "kernel_fixture.hpp"
#include "quant/blocks.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

using kernel_test::random_act;
using kernel_test::random_row;

// Comparing patterns is stricter than comparing floats: 0.0 and -0.0 differ here, and a NaN equals
// a NaN with the same bits.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
// Builds the word from bytes, low byte first, so the odd offsets in packed blocks need no aligned
// load.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift, so a value of 0x80 or more never lands in
// the sign bit of an int.
std::uint32_t rd32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}
// Byte 0 is the least significant one, which is also the first value of a packed grid entry.
int byte_at(std::uint64_t v, int j) { return static_cast<std::uint8_t>(v >> (8 * j)); }
// Same byte read as signed: 0xFF gives -1 here and 255 from byte_at.
int sbyte_at(std::uint64_t v, int j) { return static_cast<std::int8_t>(byte_at(v, j)); }

// First use of the biased IQ1_M grid from two threads at once (this is the
// first test of the binary, so the table does not exist yet).
TEST(IqTables, BiasedGridIsBuiltOnceForConcurrentFirstCallers) {
  // Each thread writes its own slot, and the slots are read only after both joins, so the test
  // adds no race of its own around the table's construction.
  const std::uint64_t* seen[2] = {};
  std::thread a([&] { seen[0] = iq1m_biased_grid(); });
  std::thread b([&] { seen[1] = iq1m_biased_grid(); });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], iq1m_biased_grid());
}

TEST(IqTables, BiasedGridEntries) {
  const std::uint64_t* g = iq1m_biased_grid();
  // A stored byte is 9 + 8 g + delta. With g = -1 that is 9 - 8 + 1 = 2 in the first half and 9 -
  // 8 - 1 = 0 in the second; with g = 1 it is 18 (0x12) and 16 (0x10). The bias keeps the bytes
  // from going negative.
  EXPECT_EQ(g[0], 0x0202020202020202ull);
  EXPECT_EQ(g[2047], 0x1212121212121212ull);
  EXPECT_EQ(g[2048], 0x0000000000000000ull);
  EXPECT_EQ(g[4095], 0x1010101010101010ull);
  // Byte - 9 = 8 g + 1 in the first half, 8 g - 1 in the second.
  for (int e : {1, 700, 1500, 2049, 3000, 4000})
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(byte_at(g[e], j) - 9, 8 * sbyte_at(iq1s_grid[e % 2048], j) + (e < 2048 ? 1 : -1)) << e;
}

TEST(IqTables, SignRows) {
  const auto row = [](int k) {
    std::vector<int> v;
    for (int j = 0; j < 8; ++j) v.push_back(sbyte_at(SIGN_ROWS[k], j));
    return v;
  };
  // The seven index bits are the signs of values 0 to 6, and value 7 is negated when that makes
  // the count of minus signs even. Row 1 has one bit set, so value 7 joins value 0; row 127 has
  // seven, so value 7 makes eight.
  EXPECT_EQ(row(0), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(row(1), (std::vector<int>{-1, 1, 1, 1, 1, 1, 1, -1}));
  EXPECT_EQ(row(64), (std::vector<int>{1, 1, 1, 1, 1, 1, -1, -1}));
  EXPECT_EQ(row(127), (std::vector<int>{-1, -1, -1, -1, -1, -1, -1, -1}));
  for (int k = 0; k < 128; ++k)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(sbyte_at(SIGN_ROWS[k], j), (ksigns_iq2xs[k] >> j) & 1 ? -1 : 1) << k;
}

// ---- An independent decoder: the integers each form works with ------------
//
// For a 256-value block: the grid value g and delta of IQ1 types, the weight
// integer w of the SIMD forms (IQ1_M: 8 g + delta), the lane scale c[s][k]
// (lane k = values 4k..4k+3 of sub-block s) and the block scale.
struct Dec {
  // Indexed by 32 s + e for value e of sub-block s. The g and delta arrays stay zero for types
  // other than IQ1_S and IQ1_M.
  int g[256] = {}, delta[256] = {}, w[256] = {};
  int c[8][8] = {};
  float dw = 0;
};

// Bit j belongs to value j, and a set bit means minus.
int sign_of(std::uint8_t sign_byte, int j) { return (sign_byte >> j) & 1 ? -1 : 1; }
// Lanes 0 to 3 cover values 0 to 15 of the sub-block and lanes 4 to 7 cover 16 to 31. Types with a
// single scale per sub-block pass it twice.
void set_lanes(Dec& d, int s, int lo, int hi) {
  for (int k = 0; k < 8; ++k) d.c[s][k] = k < 4 ? lo : hi;
}

// Reads one whole block at fixed byte offsets without a length check, so the caller must supply
// block_bytes(t) bytes. Except in IQ4_XS, a stored scale n stands for the odd number 2 n + 1, so a
// field of zero still gives scale 1.
Dec decode(QuantType t, const std::uint8_t* b) {
  Dec d;
  switch (t) {
    case QuantType::IQ1S:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        // One word serves the sub-block: bits 0 to 11 give three high index bits to each of the
        // four groups, bits 12 to 14 the scale, bit 15 the sign of delta. The index byte plus 256
        // times three bits reaches entries 0 to 2047.
        const int q = rd16(b + 34 + 2 * s);
        for (int e = 0; e < 32; ++e) {
          const int l = e / 8;
          d.g[32 * s + e] = sbyte_at(iq1s_grid[b[2 + 4 * s + l] + 256 * ((q >> (3 * l)) & 7)], e % 8);
          // Counted in eighths of a grid step and the same for all 32 values of the sub-block,
          // which is what lets the kernel forms apply it to activation sums instead of single
          // values.
          d.delta[32 * s + e] = q & 0x8000 ? -1 : 1;
          d.w[32 * s + e] = d.g[32 * s + e];
        }
        set_lanes(d, s, 2 * ((q >> 12) & 7) + 1, 2 * ((q >> 12) & 7) + 1);
      }
      break;
    case QuantType::IQ1M: {
      int sc[4];
      for (int i = 0; i < 4; ++i) sc[i] = rd16(b + 48 + 2 * i);
      // The half-precision block scale is scattered over the top four bits of the four scale
      // words, lowest nibble first. Words 2 and 3 of 0xC000 and 0x3000 give 0xC00 | 0x3000 =
      // 0x3C00, which is 1.0.
      d.dw = f16_to_f32(static_cast<std::uint16_t>((sc[0] >> 12) | ((sc[1] >> 8) & 0xF0) | ((sc[2] >> 4) & 0xF00) |
                                                   (sc[3] & 0xF000)));
      for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 32; ++e) {
          const int l = e / 8;
          // Each group of eight has its own nibble, low nibble for even groups: three bits extend
          // the grid index and the fourth is the sign of delta. Delta can therefore change every
          // eight values, too finely for sums over sixteen.
          const int f = l % 2 ? b[32 + 2 * s + l / 2] >> 4 : b[32 + 2 * s + l / 2] & 15;
          d.g[32 * s + e] = sbyte_at(iq1s_grid[b[4 * s + l] + 256 * (f & 7)], e % 8);
          d.delta[32 * s + e] = f & 8 ? -1 : 1;
          // Weight times eight, which keeps it an integer: g = -1 with delta = 1 gives -7, or
          // -0.875 once the final factor of 0.125 is applied.
          d.w[32 * s + e] = 8 * d.g[32 * s + e] + d.delta[32 * s + e];
        }
        // Two sub-blocks share a scale word, six bits each, split into three bits per half.
        // Together they fill bits 0 to 11, leaving the top nibble to the block scale.
        const int shift = 6 * (s % 2);
        set_lanes(d, s, 2 * ((sc[s / 2] >> shift) & 7) + 1, 2 * ((sc[s / 2] >> (shift + 3)) & 7) + 1);
      }
      break;
    }
    case QuantType::IQ2XXS:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        // The first word holds four grid indices, one byte per group. The second holds four 7-bit
        // sign rows in bits 0 to 27 and the scale in bits 28 to 31, so 0xF0000000 means scale 31
        // with no value negated.
        const std::uint32_t u0 = rd32(b + 2 + 8 * s), u1 = rd32(b + 6 + 8 * s);
        for (int e = 0; e < 32; ++e) {
          const int l = e / 8;
          d.w[32 * s + e] = byte_at(iq2xxs_grid[(u0 >> (8 * l)) & 255], e % 8) *
                            sign_of(ksigns_iq2xs[(u1 >> (7 * l)) & 127], e % 8);
        }
        set_lanes(d, s, 2 * static_cast<int>(u1 >> 28) + 1, 2 * static_cast<int>(u1 >> 28) + 1);
      }
      break;
    case QuantType::IQ2XS:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 32; ++e) {
          // One word per group: nine bits of grid index below seven bits of sign row.
          const int u = rd16(b + 2 + 2 * (4 * s + e / 8));
          d.w[32 * s + e] = byte_at(iq2xs_grid[u & 511], e % 8) * sign_of(ksigns_iq2xs[u >> 9], e % 8);
        }
        // The low nibble scales the first sixteen values and the high nibble the rest: 0xF0 gives
        // 1 and 31.
        set_lanes(d, s, 2 * (b[66 + s] & 15) + 1, 2 * (b[66 + s] >> 4) + 1);
      }
      break;
    case QuantType::IQ2S:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 32; ++e) {
          const int l = e / 8;
          // Two extra bits per group raise the index to ten bits; 0x02 in byte 66 puts group 0 at
          // entry 512 when its index byte is 0. The signs come as a full byte, so value 7 has a
          // free sign, unlike the types that go through a 7-bit row.
          d.w[32 * s + e] = byte_at(iq2s_grid[b[2 + 4 * s + l] + 256 * ((b[66 + s] >> (2 * l)) & 3)], e % 8) *
                            sign_of(b[34 + 4 * s + l], e % 8);
        }
        set_lanes(d, s, 2 * (b[74 + s] & 15) + 1, 2 * (b[74 + s] >> 4) + 1);
      }
      break;
    case QuantType::IQ3XXS:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        const std::uint32_t u = rd32(b + 66 + 4 * s);
        for (int e = 0; e < 32; ++e) {
          const int g = e / 8, j = e % 8;
          // A grid entry holds only four values, so a group of eight takes two index bytes, while
          // its sign row still spans all eight.
          const std::uint32_t entry = iq3xxs_grid[b[2 + 8 * s + 2 * g + j / 4]];
          d.w[32 * s + e] = static_cast<int>((entry >> (8 * (j % 4))) & 255) * sign_of(ksigns_iq2xs[(u >> (7 * g)) & 127], j);
        }
        set_lanes(d, s, 2 * static_cast<int>(u >> 28) + 1, 2 * static_cast<int>(u >> 28) + 1);
      }
      break;
    case QuantType::IQ3S:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 32; ++e) {
          const int entry = e / 4;
          // Each sub-block has eight entries of four values, and bit number entry of the extra
          // byte is the ninth index bit. Entry 5 with index byte 7 and bit 5 set reads grid entry
          // 263.
          const std::uint32_t v = iq3s_grid[b[2 + 8 * s + entry] + 256 * ((b[66 + s] >> entry) & 1)];
          d.w[32 * s + e] = static_cast<int>((v >> (8 * (e % 4))) & 255) * sign_of(b[74 + 4 * s + e / 8], e % 8);
        }
        // One byte carries the scales of two sub-blocks, the even one in the low nibble.
        const int n = s % 2 ? b[106 + s / 2] >> 4 : b[106 + s / 2] & 15;
        set_lanes(d, s, 2 * n + 1, 2 * n + 1);
      }
      break;
    case QuantType::IQ4XS:
      d.dw = f16_to_f32(rd16(b));
      for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 32; ++e) {
          // Sixteen bytes per sub-block: the low nibbles are values 0 to 15 and the high nibbles
          // 16 to 31, so neighbours in a byte lie sixteen values apart.
          const std::uint8_t q = b[8 + 16 * s + e % 16];
          d.w[32 * s + e] = kvalues_iq4nl[e < 16 ? q & 15 : q >> 4];
        }
        // The scale is a signed 6-bit number kept in two places, four low bits in a nibble and two
        // high bits in the word at offset 2. All bits clear gives 0 - 32 = -32, all set gives 15 +
        // 48 - 32 = 31.
        const int ls = ((b[4 + s / 2] >> (4 * (s % 2))) & 15) + 16 * ((rd16(b + 2) >> (2 * s)) & 3);
        set_lanes(d, s, ls - 32, ls - 32);
      }
      break;
    default:
      // IQ4_NL ends up here as well, since its blocks hold 32 values rather than 256; it has its
      // own written-out forms below.
      ADD_FAILURE() << "no decoder";
  }
  return d;
}

struct Lanes {
  float l[8] = {};
  // Folds the upper half onto the lower, then adds lanes 0 and 2, 1 and 3, and last the two sums.
  // Float addition is not associative, so another order could change the last bit and break the
  // bitwise comparisons.
  float total() const {
    float x[4];
    for (int i = 0; i < 4; ++i) x[i] = l[i] + l[i + 4];
    return (x[0] + x[2]) + (x[1] + x[3]);
  }
};

// The SIMD forms, step by step (blocks: how many the form processes).
float lanes_form(QuantType t, const std::vector<std::uint8_t>& row, const BlockQ8K* act, std::size_t blocks) {
  const std::size_t bb = block_bytes(t);
  Lanes acc;
  float tsum = 0.0f;
  for (std::size_t i = 0; i < blocks; ++i) {
    const Dec d = decode(t, row.data() + i * bb);
    const BlockQ8K& a = act[i];
    // The two scales are multiplied first, and the rounded product is used for the whole block.
    // Multiplying either into the integer sum earlier would round differently.
    const float D = d.dw * a.d;
    for (int k = 0; k < 8; ++k) {
      // All eight sub-blocks are summed as integers, scales included, so a lane sees a single
      // conversion and a single float accumulation per block.
      std::int32_t L = 0;
      for (int s = 0; s < 8; ++s) {
        std::int32_t p = 0;
        for (int m = 0; m < 4; ++m) p += d.w[32 * s + 4 * k + m] * a.qs[32 * s + 4 * k + m];
        L += d.c[s][k] * p;
      }
      // A fused step rounds once. A separate multiply and add would round twice and could miss the
      // kernel's result by a bit.
      acc.l[k] = std::fma(static_cast<float>(L), D, acc.l[k]);
    }
    // An IQ1_S weight is g + delta / 8, and w holds only g. Since delta is constant over a
    // sub-block, its share is delta times the sum of 32 activations, taken from two stored sums of
    // sixteen.
    if (t == QuantType::IQ1S) {
      std::int32_t E = 0;
      for (int s = 0; s < 8; ++s) E += d.c[s][0] * d.delta[32 * s] * (a.bsums[2 * s] + a.bsums[2 * s + 1]);
      // The delta part runs in its own float total and joins the lanes only after the last block;
      // the eighth is folded into the scale before the multiplication.
      tsum = tsum + (D * 0.125f) * static_cast<float>(E);
    }
  }
  const float h = acc.total();
  // Undoes the integer scaling of w: by 8 for IQ1_M and the IQ2 types, by 4 for IQ3_XXS, not at
  // all for IQ3_S and IQ4_XS. IQ1_S took its eighth inside tsum already.
  switch (t) {
    case QuantType::IQ1S: return tsum + h;
    case QuantType::IQ3XXS: return 0.25f * h;
    case QuantType::IQ3S: case QuantType::IQ4XS: return h;
    default: return 0.125f * h;
  }
}

// The scalar forms, step by step.
float scalar_form(QuantType t, const std::vector<std::uint8_t>& row, const BlockQ8K* act, std::size_t blocks) {
  const std::size_t bb = block_bytes(t);
  float S = 0.0f;
  for (std::size_t i = 0; i < blocks; ++i) {
    const Dec d = decode(t, row.data() + i * bb);
    const BlockQ8K& a = act[i];
    const float D = d.dw * a.d;
    // IQ4_XS goes to float after every sub-block, so one block makes eight rounded additions where
    // the other types make one.
    if (t == QuantType::IQ4XS) {
      for (int s = 0; s < 8; ++s) {
        std::int32_t dot = 0;
        for (int e = 0; e < 32; ++e) dot += d.w[32 * s + e] * a.qs[32 * s + e];
        S = S + (D * static_cast<float>(d.c[s][0])) * static_cast<float>(dot);
      }
      continue;
    }
    // G gathers the grid part and E the delta part in eighths. They stay separate integers until
    // the block is finished.
    std::int32_t G = 0, E = 0;
    for (int s = 0; s < 8; ++s)
      for (int e = 0; e < 32; ++e) {
        const int c = d.c[s][(e % 32) / 4];
        // The IQ1 types use the bare grid value here, not the 8 g + delta of the SIMD form, so w
        // would count delta twice for IQ1_M.
        const int v = t == QuantType::IQ1S || t == QuantType::IQ1M ? d.g[32 * s + e] : d.w[32 * s + e];
        G += c * v * a.qs[32 * s + e];
        if (t == QuantType::IQ1M) E += c * d.delta[32 * s + e] * a.qs[32 * s + e];
      }
    // Here too the stored sums stand in for the single activations, so wrong sums in an activation
    // block change an IQ1_S result.
    if (t == QuantType::IQ1S)
      for (int s = 0; s < 8; ++s) E += d.c[s][0] * d.delta[32 * s] * (a.bsums[2 * s] + a.bsums[2 * s + 1]);
    if (t == QuantType::IQ1S || t == QuantType::IQ1M)
      S = S + (static_cast<float>(E) * 0.125f + static_cast<float>(G)) * D;
    else
      S = S + D * static_cast<float>(G);
  }
  // The factor is applied once, after the last block. The IQ1 types are missing from these lines
  // because E already had its eighth.
  if (t == QuantType::IQ3XXS) return 0.25f * S;
  if (t == QuantType::IQ2XXS || t == QuantType::IQ2XS || t == QuantType::IQ2S) return 0.125f * S;
  return S;
}

// IQ4_NL, both forms.
float iq4nl_ints(const std::uint8_t* b, const std::int8_t* a, std::int32_t* lanes) {
  std::int32_t dot = 0;
  for (int e = 0; e < 32; ++e) {
    // A block is a 2-byte scale and 16 bytes of codes, with low nibbles for values 0 to 15 and
    // high nibbles for 16 to 31.
    const int v = kvalues_iq4nl[e < 16 ? b[2 + e] & 15 : b[2 + e - 16] >> 4];
    // Adds to the lanes without clearing them, so the caller must pass zeros. The same products
    // also go into one total for the scalar form.
    lanes[e / 4] += v * a[e];
    dot += v * a[e];
  }
  return static_cast<float>(dot);
}
// Even and odd blocks build up in separate accumulators that meet lane by lane at the end, so a
// row of one block leaves the odd one at zero. Eight weight blocks share an activation block:
// block 9 reads values 32 to 63 of activation block 1.
float iq4nl_lanes_form(const std::vector<std::uint8_t>& row, const BlockQ8K* act) {
  Lanes even, odd;
  const std::size_t nb = row.size() / 18;
  for (std::size_t i = 0; i < nb; ++i) {
    std::int32_t p[8] = {};
    iq4nl_ints(row.data() + 18 * i, act[i / 8].qs + 32 * (i % 8), p);
    const float D = f16_to_f32(rd16(row.data() + 18 * i)) * act[i / 8].d;
    Lanes& x = i % 2 ? odd : even;
    for (int k = 0; k < 8; ++k) x.l[k] = std::fma(static_cast<float>(p[k]), D, x.l[k]);
  }
  Lanes v;
  for (int k = 0; k < 8; ++k) v.l[k] = even.l[k] + odd.l[k];
  return v.total();
}
// One accumulator in block order, with a plain multiply and add rather than a fused step.
float iq4nl_scalar_form(const std::vector<std::uint8_t>& row, const BlockQ8K* act) {
  float S = 0.0f;
  for (std::size_t i = 0; i < row.size() / 18; ++i) {
    std::int32_t p[8] = {};
    const float dot = iq4nl_ints(row.data() + 18 * i, act[i / 8].qs + 32 * (i % 8), p);
    S = S + (f16_to_f32(rd16(row.data() + 18 * i)) * act[i / 8].d) * dot;
  }
  return S;
}

// ---- The kernels ---------------------------------------------------------

struct IqCase {
  const char* name;
  QuantType type;
  // All three take one weight row and one activation row. The integer kernel is held to a
  // tolerance only, while the other two must match their written-out steps exactly.
  RowKernel scalar, avx2, integer;
  FourColumnKernel four, four512;
  bool avx2_clips;  // the AVX2 form sums the blocks both rows hold
};

// IQ4_XS lists its AVX2 four-column kernel in the AVX-512 place too; the selection test checks
// that the kernel table does the same.
const IqCase kCases[] = {
    {"iq1_s", QuantType::IQ1S, dot_iq1_s_scalar, dot_iq1_s_avx2, dot_iq1_s_int, dot4_iq1_s_avx2, dot4_iq1_s_avx512, false},
    {"iq1_m", QuantType::IQ1M, dot_iq1_m_scalar, dot_iq1_m_avx2, dot_iq1_m_int, dot4_iq1_m_avx2, dot4_iq1_m_avx512, false},
    {"iq2_xxs", QuantType::IQ2XXS, dot_iq2_xxs_scalar, dot_iq2_xxs_avx2, dot_iq2_xxs_int, dot4_iq2_xxs_avx2,
     dot4_iq2_xxs_avx512, true},
    {"iq2_xs", QuantType::IQ2XS, dot_iq2_xs_scalar, dot_iq2_xs_avx2, dot_iq2_xs_int, dot4_iq2_xs_avx2,
     dot4_iq2_xs_avx512, false},
    {"iq2_s", QuantType::IQ2S, dot_iq2_s_scalar, dot_iq2_s_avx2, dot_iq2_s_int, dot4_iq2_s_avx2, dot4_iq2_s_avx512, false},
    {"iq3_xxs", QuantType::IQ3XXS, dot_iq3_xxs_scalar, dot_iq3_xxs_avx2, dot_iq3_xxs_int, dot4_iq3_xxs_avx2,
     dot4_iq3_xxs_avx512, false},
    {"iq3_s", QuantType::IQ3S, dot_iq3_s_scalar, dot_iq3_s_avx2, dot_iq3_s_int, dot4_iq3_s_avx2, dot4_iq3_s_avx512, false},
    {"iq4_xs", QuantType::IQ4XS, dot_iq4_xs_scalar, dot_iq4_xs_avx2, dot_iq4_xs_int, dot4_iq4_xs_avx2, dot4_iq4_xs_avx2,
     true},
    {"iq4_nl", QuantType::IQ4NL, dot_iq4_nl_scalar, dot_iq4_nl_avx2, dot_iq4_nl_int, dot4_iq4_nl_avx2,
     dot4_iq4_nl_avx512, false},
};

class IqKernels : public ::testing::TestWithParam<IqCase> {};

// Dequantised weights against the activation values, in double.
struct Reference {
  // The magnitude adds up absolute products. Terms of both signs can cancel to almost nothing, so
  // a tolerance relative to the value itself would be far too tight.
  double value = 0, magnitude = 0;
};
// The row must dequantise to exactly the given number of values, and act needs a block for each
// 256 of them.
Reference reference(QuantType t, const std::vector<std::uint8_t>& row, std::size_t values,
                    const std::vector<BlockQ8K>& act) {
  std::vector<float> w(values);
  dequantize_row(t, row.data(), row.size(), w.data(), w.size());
  Reference r;
  for (std::size_t e = 0; e < values; ++e) {
    const double x = static_cast<double>(act[e / 256].d) * act[e / 256].qs[e % 256];
    r.value += static_cast<double>(w[e]) * x;
    r.magnitude += std::fabs(static_cast<double>(w[e]) * x);
  }
  return r;
}

TEST_P(IqKernels, AgreeWithTheIntegerKernelAndTheDequantisedDot) {
  const IqCase& k = GetParam();
  // The seed depends only on the type, so a failure repeats with the same data.
  std::mt19937 rng(101 + static_cast<unsigned>(k.type));
  for (std::size_t values : {256u, 768u, 4096u}) {
    const auto row = random_row(k.type, values / block_size(k.type), rng);
    const auto act = random_act(values, rng);
    const Reference ref = reference(k.type, row, values, act);
    const float integer = k.integer(row.data(), row.size(), act.data(), act.size());
    for (RowKernel f : {k.scalar, k.avx2}) {
      const float got = f(row.data(), row.size(), act.data(), act.size());
      // The bound follows the size of the terms; the small constant covers rows whose products are
      // all close to zero.
      EXPECT_NEAR(got, ref.value, 2e-5 * ref.magnitude + 1e-7) << k.name << " n=" << values;
      EXPECT_NEAR(got, integer, 2e-5 * ref.magnitude + 1e-7) << k.name << " n=" << values;
    }
  }
}

TEST_P(IqKernels, FormsFollowTheirWrittenOutSteps) {
  const IqCase& k = GetParam();
  std::mt19937 rng(7 + static_cast<unsigned>(k.type));
  // IQ4_NL: odd and even block counts, a row ending inside an activation block.
  const std::size_t counts[] = {1, 3, 8, 9, 17, 24};
  for (std::size_t blocks : counts) {
    // A block of the other types already fills a whole activation block, so the larger counts are
    // left to IQ4_NL. Its 17 blocks are 544 values and end 32 values into the third activation
    // block.
    if (k.type != QuantType::IQ4NL && blocks > 9) continue;
    const auto row = random_row(k.type, blocks, rng);
    const auto act = random_act(blocks * block_size(k.type), rng);
    const float simd = k.avx2(row.data(), row.size(), act.data(), act.size());
    const float scalar = k.scalar(row.data(), row.size(), act.data(), act.size());
    if (k.type == QuantType::IQ4NL) {
      EXPECT_EQ(bits(simd), bits(iq4nl_lanes_form(row, act.data()))) << k.name << " blocks=" << blocks;
      EXPECT_EQ(bits(scalar), bits(iq4nl_scalar_form(row, act.data()))) << k.name << " blocks=" << blocks;
    } else {
      EXPECT_EQ(bits(simd), bits(lanes_form(k.type, row, act.data(), blocks))) << k.name << " blocks=" << blocks;
      EXPECT_EQ(bits(scalar), bits(scalar_form(k.type, row, act.data(), blocks))) << k.name << " blocks=" << blocks;
    }
  }
}

TEST_P(IqKernels, ExtremeActivationsStayExact) {
  // Activation bytes -128 (a NaN input) and 127 everywhere: the products are
  // still exact (both forms against their written-out steps).
  const IqCase& k = GetParam();
  std::mt19937 rng(13);
  // Enough weight blocks for two activation blocks: 16 for IQ4_NL, 2 for the rest.
  const std::size_t blocks = 256 / block_size(k.type) * 2;
  const auto row = random_row(k.type, blocks, rng);
  auto act = random_act(512, rng);
  // -128 has no positive counterpart in eight bits, so moving a weight's sign onto the activation
  // byte would go wrong there. A period of three shares no factor with the lane width, so the
  // value falls on every lane position.
  for (auto& a : act)
    for (int e = 0; e < 256; ++e) a.qs[e] = static_cast<std::int8_t>(e % 3 == 0 ? -128 : 127);
  // The sums must follow the new bytes because IQ1_S reads them. Sixteen bytes add up to between
  // -2048 and 2032, which fits 16 bits.
  for (auto& a : act)
    for (int j = 0; j < 16; ++j) {
      int s = 0;
      for (int e = 16 * j; e < 16 * j + 16; ++e) s += a.qs[e];
      a.bsums[j] = static_cast<std::int16_t>(s);
    }
  const float simd = k.avx2(row.data(), row.size(), act.data(), act.size());
  if (k.type == QuantType::IQ4NL)
    EXPECT_EQ(bits(simd), bits(iq4nl_lanes_form(row, act.data())));
  else
    EXPECT_EQ(bits(simd), bits(lanes_form(k.type, row, act.data(), blocks))) << k.name;
}

TEST_P(IqKernels, ShortRowsAndTrailingBytes) {
  const IqCase& k = GetParam();
  std::mt19937 rng(17);
  const std::size_t bb = block_bytes(k.type);
  const auto act = random_act(1024, rng);
  const auto row = random_row(k.type, 3, rng);
  for (RowKernel f : {k.scalar, k.avx2}) {
    // One byte less than a block counts as no block, and the result is positive zero.
    EXPECT_EQ(bits(f(row.data(), bb - 1, act.data(), act.size())), bits(0.0f)) << k.name;
    // With no weight bytes the activation pointer may be null.
    EXPECT_EQ(bits(f(row.data(), 0, nullptr, 0)), bits(0.0f)) << k.name;
    const std::vector<std::uint8_t> two(row.begin(), row.begin() + 2 * bb);
    // 3 bb - 1 bytes hold two whole blocks; the incomplete third must not affect the sum.
    EXPECT_EQ(bits(f(row.data(), 3 * bb - 1, act.data(), act.size())),
              bits(f(two.data(), two.size(), act.data(), act.size())))
        << k.name;
  }
  // Starting from 1 shows that the kernel writes its outputs even when it has nothing to add.
  float out[4] = {1, 1, 1, 1};
  const ActRow none[4] = {};
  k.four(out, row.data(), bb - 1, none);
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f)) << k.name;
}

TEST_P(IqKernels, ActivationRowShorterThanTheWeightRow) {
  // Weight rows of two activation blocks' worth against one activation block.
  const IqCase& k = GetParam();
  std::mt19937 rng(19);
  // Weight blocks per activation block: 8 for IQ4_NL, 1 for the others.
  const std::size_t per = 256 / block_size(k.type);
  const auto row = random_row(k.type, 2 * per, rng);
  const std::vector<std::uint8_t> head(row.begin(), row.begin() + per * block_bytes(k.type));
  const auto act = random_act(256, rng);
  // The weight row reaches for activation block 1 while only block 0 exists. EXPECT_DEATH runs the
  // call in a child process and searches its error output for this text.
  const char* stop = "index out of range: the index is 1 but the length is 1";
  if (k.type == QuantType::IQ4NL) {
    EXPECT_DEATH(k.scalar(row.data(), row.size(), act.data(), 1), stop);
  } else {
    // The scalar forms of the other types stop at the shorter row, so the result equals that of
    // the first half of the weights.
    EXPECT_EQ(bits(k.scalar(row.data(), row.size(), act.data(), 1)),
              bits(k.scalar(head.data(), head.size(), act.data(), 1)));
  }
  // Whether the AVX2 form clips or stops differs by type, so a caller cannot rely on either in
  // general.
  if (k.avx2_clips) {
    EXPECT_EQ(bits(k.avx2(row.data(), row.size(), act.data(), 1)),
              bits(k.avx2(head.data(), head.size(), act.data(), 1)));
  } else {
    EXPECT_DEATH(k.avx2(row.data(), row.size(), act.data(), 1), stop);
  }
}

TEST_P(IqKernels, FourColumnsAreTheOneRowKernelPerRun) {
  const IqCase& k = GetParam();
  std::mt19937 rng(23 + static_cast<unsigned>(k.type));
  const bool wide = cpu_has_avx512_vnni();
  for (std::size_t act_blocks : {1u, 3u}) {
    const std::size_t values = 256 * act_blocks;
    const std::size_t blocks = values / block_size(k.type) + (k.type == QuantType::IQ4NL ? 0 : 0);
    // For IQ4_NL the second count gives 1 block with one activation block and 24 - 7 = 17 with
    // three; the other types simply repeat the first count.
    for (std::size_t nb : {blocks, k.type == QuantType::IQ4NL ? blocks - 7 : blocks}) {  // 17 IQ4_NL blocks: odd
      const auto row = random_row(k.type, nb, rng);
      // The second run is one activation block longer than the weights need, and the surplus must
      // be ignored.
      const auto a = random_act(values, rng), b = random_act(values + 256, rng), c = random_act(values, rng);
      // Column 3 repeats the run of column 0, so the two outputs must agree bit for bit whatever
      // their position.
      const ActRow rows[4] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}, {a.data(), a.size()}};
      float out[4], out512[4];
      k.four(out, row.data(), row.size(), rows);
      for (int col = 0; col < 4; ++col)
        EXPECT_EQ(bits(out[col]), bits(k.avx2(row.data(), row.size(), rows[col].blocks, rows[col].count)))
            << k.name << " blocks=" << nb << " column " << col;
      EXPECT_EQ(bits(out[3]), bits(out[0]));
      // Swapping runs 1 and 2 swaps their outputs.
      const ActRow swapped[4] = {rows[0], rows[2], rows[1], rows[3]};
      float sw[4];
      k.four(sw, row.data(), row.size(), swapped);
      EXPECT_EQ(bits(sw[0]), bits(out[0]));
      EXPECT_EQ(bits(sw[1]), bits(out[2]));
      EXPECT_EQ(bits(sw[2]), bits(out[1]));
      EXPECT_EQ(bits(sw[3]), bits(out[3]));
      if (wide) {
        k.four512(out512, row.data(), row.size(), rows);
        for (int col = 0; col < 4; ++col) EXPECT_EQ(bits(out512[col]), bits(out[col])) << k.name << " AVX-512";
      }
    }
  }
  // The skip comes last so that the AVX2 checks have already run on every processor.
  if (!wide) GTEST_SKIP() << "AVX-512 forms not run: no AVX-512 VNNI on this processor";
}

TEST_P(IqKernels, OneShortRunStopsTheFourColumnCall) {
  const IqCase& k = GetParam();
  std::mt19937 rng(29);
  // One weight block more than a single activation block can serve.
  const auto row = random_row(k.type, 256 / block_size(k.type) + 1, rng);  // needs two activation blocks
  const auto one = random_act(256, rng), two = random_act(512, rng);
  // Takes the values 0 and 3, so the short run is tried in the first and in the last column.
  for (int shortest = 0; shortest < 4; shortest += 3) {
    ActRow rows[4] = {{two.data(), 2}, {two.data(), 2}, {two.data(), 2}, {two.data(), 2}};
    rows[shortest] = {one.data(), 1};
    float out[4];
    // This holds for the types whose one-row AVX2 form clips as well: the four-column call stops
    // instead of shortening one column.
    EXPECT_DEATH(k.four(out, row.data(), row.size(), rows), "index out of range: the index is 1 but the length is 1")
        << k.name;
    if (cpu_has_avx512_vnni()) {
      EXPECT_DEATH(k.four512(out, row.data(), row.size(), rows), "index out of range: the index is 1 but the length is 1")
          << k.name;
    }
  }
}

// The short names become part of the test names, which may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(All, IqKernels, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IqCase>& i) { return std::string(i.param.name); });

// ---- Blocks with known values ------------------------------------------------

// An activation block of given values (scale 1) with matching sums.
BlockQ8K act_block(int (*value)(int)) {
  // Takes a plain function pointer, so only lambdas without captures fit. With scale 1 a block of
  // ones makes the dot product the plain sum of the weights.
  BlockQ8K a{};
  for (int e = 0; e < 256; ++e) a.qs[e] = static_cast<std::int8_t>(value(e));
  for (int j = 0; j < 16; ++j) {
    int s = 0;
    for (int e = 16 * j; e < 16 * j + 16; ++e) s += a.qs[e];
    a.bsums[j] = static_cast<std::int16_t>(s);
  }
  a.d = 1.0f;
  return a;
}
// Copies bytes, since the target offset need not be aligned. The host's byte order has to be low
// byte first to match rd16.
void put_half(std::vector<std::uint8_t>& b, std::size_t at, float v) {
  const std::uint16_t h = f32_to_f16(v);
  std::memcpy(b.data() + at, &h, 2);
}

TEST(IqKnownBlocks, DecodeAsTheFormatSays) {
  const BlockQ8K ones = act_block([](int) { return 1; });
  const BlockQ8K first32 = act_block([](int e) { return e < 32 ? 1 : 0; });
  const BlockQ8K value30 = act_block([](int e) { return e == 30 ? 1 : 0; });  // value 6 of group 3, sub-block 0
  struct Case {
    const char* what;
    QuantType type;
    std::vector<std::uint8_t> block;
    BlockQ8K act;
    // The expected sums are small and exactly representable, so they are compared for equality
    // without a tolerance.
    float want;
  };
  std::vector<Case> cases;
  const auto block = [](QuantType t) {
    std::vector<std::uint8_t> b(block_bytes(t), 0);
    // IQ1_M has no scale at offset 0; its first bytes are grid indices, and the scale is spread
    // over the words from offset 48.
    if (t != QuantType::IQ1M) put_half(b, 0, 1.0f);
    return b;
  };
  {
    auto b = block(QuantType::IQ1S);  // all zero: -0.875 everywhere
    // 256 values of -1 + 1/8 add up to -224. The next case flips delta in sub-block 0, and 32
    // values of -1.125 give -36.
    cases.push_back({"iq1_s zero", QuantType::IQ1S, b, ones, -224.0f});
    b[34] = 0x00, b[35] = 0x80;  // qh[0] = 0x8000: sub-block 0 at -1.125
    cases.push_back({"iq1_s qh 0x8000", QuantType::IQ1S, b, first32, -36.0f});
    b[35] = 0x70;  // qh[0] = 0x7000: scale 15
    cases.push_back({"iq1_s qh 0x7000", QuantType::IQ1S, b, first32, -0.875f * 15 * 32});
  }
  {
    auto b = block(QuantType::IQ1M);
    b[53] = 0xC0, b[55] = 0x30;  // sc2 = 0xC000, sc3 = 0x3000: scale 1.0, sub-block scales 1
    cases.push_back({"iq1_m zero", QuantType::IQ1M, b, ones, -224.0f});
  }
  {
    auto b = block(QuantType::IQ2XXS);  // grid entry 0: eight 8s
    std::uint32_t u1 = 0xF0000000u;
    std::memcpy(b.data() + 6, &u1, 4);
    // Scale 31 times 32 values of 8, divided by 8, leaves 31 * 32 = 992.
    cases.push_back({"iq2_xxs ls 31", QuantType::IQ2XXS, b, first32, 31.0f * 32});
    u1 |= 1u << 27;  // group 3 takes sign row 64: values 6 and 7 negated
    std::memcpy(b.data() + 6, &u1, 4);
    // Bit 27 is bit 6 of group 3's sign index. Two of the 32 values turn negative, so 30 - 2 = 28
    // remain.
    cases.push_back({"iq2_xxs bit 27", QuantType::IQ2XXS, b, first32, 31.0f * 28});
    cases.push_back({"iq2_xxs bit 27 value", QuantType::IQ2XXS, b, value30, -31.0f});
  }
  {
    auto b = block(QuantType::IQ2XS);
    const std::uint16_t w = 0xFE00;  // sign row 127, grid entry 0
    std::memcpy(b.data() + 2, &w, 2);
    b[66] = 0xF0;  // ls(0,0) = 1, ls(0,1) = 31
    // Scale 1 covers the first half, where the negated group cancels the other one. The second
    // half adds 31 * 8 * 16, and the division by 8 leaves 496.
    cases.push_back({"iq2_xs sign row 127", QuantType::IQ2XS, b, first32, (-8.0f * 8 + 8.0f * 8 + 31 * 8.0f * 16) / 8});
  }
  {
    auto b = block(QuantType::IQ2S);
    b[66] = 0x02;  // group 0: index bits 8, 9 = 2 (entry 512)
    b[34] = 0x01;  // group 0: first value negated
    const std::uint64_t e = iq2s_grid[512];
    float want = 0;
    // The grid entry is read from the table, so the test pins the index and the sign bit rather
    // than the entry's contents. The other three groups use entry 0, hence 24 values of 8.
    for (int j = 0; j < 8; ++j) want += static_cast<float>(byte_at(e, j) * (j == 0 ? -1 : 1));
    want += 8.0f * 24;
    cases.push_back({"iq2_s qh and sign byte", QuantType::IQ2S, b, first32, want / 8});
  }
  {
    auto b = block(QuantType::IQ3XXS);
    std::uint32_t u = 0xF0000000u;
    std::memcpy(b.data() + 66, &u, 4);
    float base = 0;
    for (int j = 0; j < 4; ++j) base += static_cast<float>((iq3xxs_grid[0] >> (8 * j)) & 255);
    // Eight entries of four values make up the sub-block, all entry 0, and the type's values carry
    // a factor of 4.
    cases.push_back({"iq3_xxs ls 31", QuantType::IQ3XXS, b, first32, 31 * base * 8 / 4});
    u |= 1u << 27;
    std::memcpy(b.data() + 66, &u, 4);
    cases.push_back({"iq3_xxs bit 27", QuantType::IQ3XXS, b, value30,
                     -31.0f * static_cast<float>((iq3xxs_grid[0] >> 16) & 255) / 4});
  }
  {
    auto b = block(QuantType::IQ3S);
    b[2 + 5] = 7;     // entry 5 of sub-block 0: index 7 ...
    b[66] = 1 << 5;   // ... plus 256
    // Entry 5 covers values 5 * 4 = 20 to 23, so only the entry under test counts.
    const BlockQ8K entry5 = act_block([](int e) { return e >= 20 && e < 24 ? 1 : 0; });
    float want = 0;
    for (int j = 0; j < 4; ++j) want += static_cast<float>((iq3s_grid[256 + 7] >> (8 * j)) & 255);
    cases.push_back({"iq3_s qh bit", QuantType::IQ3S, b, entry5, want});
  }
  {
    auto b = block(QuantType::IQ4XS);
    std::memset(b.data() + 8, 0x88, 128);  // code 8: value 1
    cases.push_back({"iq4_xs scale -32", QuantType::IQ4XS, b, ones, -32.0f * 256});
    // Bytes 2 and 3 hold the high scale bits and bytes 4 to 7 the low nibbles; setting both moves
    // every sub-block from -32 to 31.
    b[2] = b[3] = 0xFF;
    std::memset(b.data() + 4, 0xFF, 4);
    cases.push_back({"iq4_xs scale +31", QuantType::IQ4XS, b, ones, 31.0f * 256});
  }
  struct Forms {
    QuantType type;
    RowKernel scalar, avx2;
    FourColumnKernel four;
  };
  const Forms forms[] = {{QuantType::IQ1S, dot_iq1_s_scalar, dot_iq1_s_avx2, dot4_iq1_s_avx2},
                         {QuantType::IQ1M, dot_iq1_m_scalar, dot_iq1_m_avx2, dot4_iq1_m_avx2},
                         {QuantType::IQ2XXS, dot_iq2_xxs_scalar, dot_iq2_xxs_avx2, dot4_iq2_xxs_avx2},
                         {QuantType::IQ2XS, dot_iq2_xs_scalar, dot_iq2_xs_avx2, dot4_iq2_xs_avx2},
                         {QuantType::IQ2S, dot_iq2_s_scalar, dot_iq2_s_avx2, dot4_iq2_s_avx2},
                         {QuantType::IQ3XXS, dot_iq3_xxs_scalar, dot_iq3_xxs_avx2, dot4_iq3_xxs_avx2},
                         {QuantType::IQ3S, dot_iq3_s_scalar, dot_iq3_s_avx2, dot4_iq3_s_avx2},
                         {QuantType::IQ4XS, dot_iq4_xs_scalar, dot_iq4_xs_avx2, dot4_iq4_xs_avx2}};
  for (const Case& c : cases)
    for (const Forms& f : forms) {
      if (f.type != c.type) continue;
      EXPECT_EQ(f.scalar(c.block.data(), c.block.size(), &c.act, 1), c.want) << c.what << " scalar";
      EXPECT_EQ(f.avx2(c.block.data(), c.block.size(), &c.act, 1), c.want) << c.what << " avx2";
      // All four runs are the same block, so a single column is enough to compare with the wanted
      // value.
      const ActRow rows[4] = {{&c.act, 1}, {&c.act, 1}, {&c.act, 1}, {&c.act, 1}};
      float out[4];
      f.four(out, c.block.data(), c.block.size(), rows);
      EXPECT_EQ(out[2], c.want) << c.what << " four";
    }
}

TEST(IqKnownBlocks, Iq1STakesItsDeltaFromTheActivationSums) {
  std::vector<std::uint8_t> b(50, 0);
  put_half(b, 0, 1.0f);
  BlockQ8K a = act_block([](int) { return 1; });
  EXPECT_EQ(dot_iq1_s_scalar(b.data(), 50, &a, 1), -224.0f);
  EXPECT_EQ(dot_iq1_s_avx2(b.data(), 50, &a, 1), -224.0f);
  // With the sums cleared the delta share of 256 / 8 = 32 disappears and only the grid part, -256,
  // remains, although the activation bytes are unchanged.
  for (auto& s : a.bsums) s = 0;
  EXPECT_EQ(dot_iq1_s_scalar(b.data(), 50, &a, 1), -256.0f);
  EXPECT_EQ(dot_iq1_s_avx2(b.data(), 50, &a, 1), -256.0f);
  // Other types read no sums; IQ1_S's four-column kernel reads each run's own.
  std::mt19937 rng(31);
  for (QuantType t : {QuantType::IQ1M, QuantType::IQ2XXS, QuantType::IQ3S, QuantType::IQ4XS}) {
    const auto row = random_row(t, 1, rng);
    auto act = random_act(256, rng);
    const RowKernel k = t == QuantType::IQ1M     ? dot_iq1_m_avx2
                        : t == QuantType::IQ2XXS ? dot_iq2_xxs_avx2
                        : t == QuantType::IQ3S   ? dot_iq3_s_avx2
                                                 : dot_iq4_xs_avx2;
    const float before = k(row.data(), row.size(), act.data(), 1);
    // Sums that no longer fit the bytes must leave these types bit for bit unchanged.
    for (auto& s : act[0].bsums) s = 1000;
    EXPECT_EQ(bits(k(row.data(), row.size(), act.data(), 1)), bits(before)) << quant_type_name(t);
  }
  const auto row = random_row(QuantType::IQ1S, 2, rng);
  const auto x = random_act(512, rng);
  auto y = x;
  // Only the sums of the second block change, and only in the run for column 3, so a kernel that
  // shared one run's sums between columns would fail one of the checks below.
  for (auto& s : y[1].bsums) s = static_cast<std::int16_t>(s + 50);
  const ActRow rows[4] = {{x.data(), 2}, {x.data(), 2}, {x.data(), 2}, {x.data(), 2}};
  const ActRow changed[4] = {{x.data(), 2}, {x.data(), 2}, {x.data(), 2}, {y.data(), 2}};
  float o1[4], o2[4];
  dot4_iq1_s_avx2(o1, row.data(), row.size(), rows);
  dot4_iq1_s_avx2(o2, row.data(), row.size(), changed);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(bits(o1[c]), bits(o2[c]));
  EXPECT_NE(bits(o1[3]), bits(o2[3]));
}

TEST(IqKnownBlocks, Iq4NlPairsNineAndSeventeenBlocks) {
  std::mt19937 rng(37);
  const auto a = random_act(768, rng);
  // Block 8 meets values 0..31 of activation block 1: a row of 9 blocks whose
  // first eight are zero is that block against those values.
  auto row = random_row(QuantType::IQ4NL, 9, rng);
  // A zero scale makes a block add a zero of either sign, which leaves the running sum at positive
  // zero.
  for (int i = 0; i < 8; ++i) put_half(row, 18 * i, 0.0f);
  const std::vector<std::uint8_t> last(row.begin() + 18 * 8, row.end());
  EXPECT_EQ(bits(dot_iq4_nl_scalar(row.data(), row.size(), a.data(), 2)),
            bits(0.0f + dot_iq4_nl_scalar(last.data(), last.size(), a.data() + 1, 1)));
  // Block 8 looks for activation block 8 / 8 = 1, one past the end.
  EXPECT_DEATH(dot_iq4_nl_avx2(row.data(), row.size(), a.data(), 1), "index is 1 but the length is 1");
  // 17 blocks need three activation blocks.
  const auto r17 = random_row(QuantType::IQ4NL, 17, rng);
  // Block 16, the last of the 17, needs activation block 2. It has no partner in its pair, so the
  // three-block call below also covers the unpaired end.
  EXPECT_DEATH(dot_iq4_nl_avx2(r17.data(), r17.size(), a.data(), 2), "index is 2 but the length is 2");
  EXPECT_EQ(bits(dot_iq4_nl_avx2(r17.data(), r17.size(), a.data(), 3)), bits(iq4nl_lanes_form(r17, a.data())));
  // Only the third run is short, and that is enough to stop the whole call.
  const ActRow rows[4] = {{a.data(), 3}, {a.data(), 3}, {a.data(), 2}, {a.data(), 3}};
  float out[4];
  EXPECT_DEATH(dot4_iq4_nl_avx2(out, r17.data(), r17.size(), rows), "index is 2 but the length is 2");
}

// ---- Selection ----------------------------------------------------------------

TEST(IqSelection, PerTypeKernelsByDefaultScalarFormsUnderTheSwitch) {
  const KernelTable& t = kernel_table();
  const KernelCpu narrow{}, wide{true, true};
  for (const IqCase& k : kCases) {
    const std::uint8_t c = quant_code(k.type);
    // Default switches: the processor decides only between the two four-column kernels, and the
    // row kernel stays the AVX2 form.
    KernelSwitches sw;
    EXPECT_EQ(select_row_kernel_with(c, sw, narrow, t), k.avx2) << k.name;
    EXPECT_EQ(select_four_column_kernel_with(c, sw, narrow, t), k.four) << k.name;
    EXPECT_EQ(select_four_column_kernel_with(c, sw, wide, t), k.four512) << k.name;
    // This switch takes the four-column kernel away even on the wide processor and leaves the row
    // kernel as it was.
    sw.avx512 = true;
    EXPECT_EQ(select_row_kernel_with(c, sw, wide, t), k.avx2) << k.name;
    EXPECT_EQ(select_four_column_kernel_with(c, sw, wide, t), nullptr) << k.name;
    // Reset before each switch, so that one is tested at a time.
    sw = {};
    sw.scalar = true;
    EXPECT_EQ(select_row_kernel_with(c, sw, wide, t), k.scalar) << k.name;
    EXPECT_EQ(select_four_column_kernel_with(c, sw, wide, t), nullptr) << k.name;
    sw = {};
    sw.shared_int = true;
    EXPECT_EQ(select_row_kernel_with(c, sw, narrow, t), t.rows[c].int_one_simd) << k.name;
    // Without this the check above could pass even if the switch had no effect.
    EXPECT_NE(t.rows[c].int_one_simd, k.avx2) << k.name;
  }
  EXPECT_EQ(t.rows[quant_code(QuantType::IQ4XS)].four_avx512, &dot4_iq4_xs_avx2);
}

}  // namespace
}  // namespace torvex
