// Per-type IQ kernels, scalar form: the block decoded into its integer
// weights and sub-block scales, the products summed exactly per block, and
// one f32 sum updated once per block (IQ4_XS: once per sub-block) with
// separate multiplies and adds.

#include <cstring>

#include "base/half.hpp"
#include "base/invariant.hpp"
#include "cpu_moe/iq_kernels.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

// Row bytes carry no alignment promise, so the field is copied out with memcpy instead of being
// read through a cast pointer.
std::uint16_t rd16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
float half_at(const std::uint8_t* p) { return f16_to_f32(rd16(p)); }

// Byte 0 is the lowest. The narrowing to unsigned keeps just the wanted eight bits, and the second
// cast then reads them as signed, so 0xFF becomes -1.
std::int8_t byte_of(std::uint64_t v, int j) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(v >> (8 * j))); }

// One block as integers: the weights w (without the block scale and the
// type's final factor) and the scale of every half sub-block (16 values).
struct Ints {
  // Value 8 * l + j of sub-block s sits at 32 * s + 8 * l + j, the order of the activation block's
  // qs.
  std::int32_t w[256];
  // Sub-block s owns entries 2 * s and 2 * s + 1; types with a single scale per sub-block store it
  // twice, so scaled_sum needs one loop for all of them.
  std::int32_t half_scale[16];
};

// Eight grid magnitudes with the signs of a sign row (bit j negates value j).
void signed_run(std::uint64_t mags, std::uint8_t sign_bits, std::int32_t* w) {
  for (int j = 0; j < 8; ++j) {
    const int m = static_cast<std::uint8_t>(mags >> (8 * j));
    w[j] = (sign_bits >> j) & 1 ? -m : m;
  }
}
// Seven signs are stored and the eighth is their parity, which keeps the count of negated values
// even. For k = 7 three bits are set, so bit 7 is added and the result is 0x87, four negations.
// This is the rule of SIGN_ROWS in bit form.
std::uint8_t sign_row_bits(unsigned k) {
  unsigned ones = 0;
  for (unsigned j = 0; j < 7; ++j) ones += (k >> j) & 1;
  return static_cast<std::uint8_t>((k & 127) | ((ones & 1) << 7));
}

void both_halves(Ints& k, int s, int ls) { k.half_scale[2 * s] = k.half_scale[2 * s + 1] = ls; }
// The low nibble scales values 0..15 and the high nibble values 16..31, each mapped to an odd
// number in 1..31. Byte 0x3A gives 21 for the first half and 7 for the second.
void split_halves(Ints& k, int s, std::uint8_t byte) {
  k.half_scale[2 * s] = 2 * (byte & 15) + 1;
  k.half_scale[2 * s + 1] = 2 * (byte >> 4) + 1;
}

std::int32_t scaled_sum(const Ints& k, const BlockQ8K& a) {
  std::int32_t b = 0;
  for (int h = 0; h < 16; ++h) {
    std::int32_t p = 0;
    for (int e = 16 * h; e < 16 * h + 16; ++e) p += k.w[e] * a.qs[e];
    b += k.half_scale[h] * p;
  }
  return b;
}

// IQ1_S: grid values and the delta sum E from the activation block's bsums.
void decode_iq1_s(const std::uint8_t* b, Ints& k) {
  for (int s = 0; s < 8; ++s) {
    // The words follow the 2-byte block scale and 32 index bytes, hence offset 34. Bits 0..11 hold
    // four 3-bit index extensions, bits 12..14 the scale and bit 15 the sign of the delta.
    const std::uint16_t q = rd16(b + 34 + 2 * s);
    for (int l = 0; l < 4; ++l) {
      const std::uint64_t g = iq1s_grid[b[2 + 4 * s + l] + 256 * ((q >> (3 * l)) & 7)];
      for (int j = 0; j < 8; ++j) k.w[32 * s + 8 * l + j] = byte_of(g, j);
    }
    both_halves(k, s, 2 * ((q >> 12) & 7) + 1);
  }
}
// Adds the part of the product that comes from shifting each weight by plus or minus 1/8, kept in
// eighths so that it stays an integer; dot_iq1_s_scalar multiplies by 0.125. With ls = 3, bit 15
// set and an activation sum of 40 the sub-block adds -120, worth -15. The bsums must agree with
// qs, or this part drifts from scaled_sum.
std::int32_t iq1_s_delta(const std::uint8_t* b, const BlockQ8K& a) {
  std::int32_t e = 0;
  for (int s = 0; s < 8; ++s) {
    const std::uint16_t q = rd16(b + 34 + 2 * s);
    const int ls = 2 * ((q >> 12) & 7) + 1;
    e += ls * ((q & 0x8000) ? -1 : 1) * (a.bsums[2 * s] + a.bsums[2 * s + 1]);
  }
  return e;
}

std::uint16_t iq1_m_scale_word(const std::uint8_t* b, int i) { return rd16(b + 48 + 2 * i); }
// The half-float block scale is spread over the top nibbles of the four scale words, lowest nibble
// in word 0. Top nibbles 0, 0, C, 3 assemble to 0x3C00, which is 1.0.
float iq1_m_scale(const std::uint8_t* b) {
  const std::uint16_t s0 = iq1_m_scale_word(b, 0), s1 = iq1_m_scale_word(b, 1), s2 = iq1_m_scale_word(b, 2),
                      s3 = iq1_m_scale_word(b, 3);
  return f16_to_f32(static_cast<std::uint16_t>((s0 >> 12) | ((s1 >> 8) & 0x00F0) | ((s2 >> 4) & 0x0F00) | (s3 & 0xF000)));
}
// IQ1_M: grid values, the half scales, and the delta sum E from the values.
std::int32_t decode_iq1_m(const std::uint8_t* b, const BlockQ8K& a, Ints& k) {
  std::int32_t e = 0;
  for (int s = 0; s < 8; ++s) {
    const std::uint16_t sc = iq1_m_scale_word(b, s / 2);
    // Each word serves two sub-blocks with four 3-bit scales: s = 3, h = 1 reads word 1 from bit
    // 9. Both halves must be set before the group loop below, which uses them for the delta.
    for (int h = 0; h < 2; ++h) k.half_scale[2 * s + h] = 2 * ((sc >> (6 * (s % 2) + 3 * h)) & 7) + 1;
    for (int l = 0; l < 4; ++l) {
      // One nibble per group of eight: the low three bits extend the grid index to 11 bits, bit 3
      // makes the delta negative. As that sign can change every eight values, the activations are
      // summed per group here.
      const int f = (b[32 + 2 * s + l / 2] >> (4 * (l % 2))) & 15;
      const std::uint64_t g = iq1s_grid[b[4 * s + l] + 256 * (f & 7)];
      std::int32_t group = 0;
      for (int j = 0; j < 8; ++j) {
        k.w[32 * s + 8 * l + j] = byte_of(g, j);
        group += a.qs[32 * s + 8 * l + j];
      }
      e += k.half_scale[2 * s + l / 2] * ((f & 8) ? -group : group);
    }
  }
  return e;
}

void decode_iq2_xxs(const std::uint8_t* b, Ints& k) {
  for (int s = 0; s < 8; ++s) {
    // u0 packs four 8-bit grid indexes; u1 packs four 7-bit sign fields in bits 0..27 and the
    // sub-block scale in bits 28..31.
    const std::uint32_t u0 = rd32(b + 2 + 8 * s), u1 = rd32(b + 6 + 8 * s);
    for (int l = 0; l < 4; ++l)
      signed_run(iq2xxs_grid[(u0 >> (8 * l)) & 255], sign_row_bits((u1 >> (7 * l)) & 127), k.w + 32 * s + 8 * l);
    both_halves(k, s, 2 * static_cast<int>(u1 >> 28) + 1);
  }
}

void decode_iq2_xs(const std::uint8_t* b, Ints& k) {
  for (int s = 0; s < 8; ++s) {
    for (int l = 0; l < 4; ++l) {
      // The low 9 bits pick the grid entry and the high 7 are the signs.
      const std::uint16_t w = rd16(b + 2 + 2 * (4 * s + l));
      signed_run(iq2xs_grid[w & 511], sign_row_bits(w >> 9), k.w + 32 * s + 8 * l);
    }
    split_halves(k, s, b[66 + s]);
  }
}

void decode_iq2_s(const std::uint8_t* b, Ints& k) {
  const std::uint8_t* qs = b + 2;
  for (int s = 0; s < 8; ++s) {
    // Two extra bits from byte 66 + s widen the index to 10 bits. All eight signs are stored here,
    // so the sign byte goes in directly without sign_row_bits.
    for (int l = 0; l < 4; ++l)
      signed_run(iq2s_grid[qs[4 * s + l] + 256 * ((b[66 + s] >> (2 * l)) & 3)], qs[32 + 4 * s + l],
                 k.w + 32 * s + 8 * l);
    split_halves(k, s, b[74 + s]);
  }
}

void decode_iq3_xxs(const std::uint8_t* b, Ints& k) {
  const std::uint8_t* qs = b + 2;
  for (int s = 0; s < 8; ++s) {
    const std::uint32_t u = rd32(b + 66 + 4 * s);
    for (int g = 0; g < 4; ++g) {
      // Two four-value entries are joined into one run of eight, the first in the low half. The
      // widening cast has to come before the shift, since shifting a 32-bit value by 32 is
      // undefined.
      const std::uint64_t mags = iq3xxs_grid[qs[8 * s + 2 * g]] |
                                 static_cast<std::uint64_t>(iq3xxs_grid[qs[8 * s + 2 * g + 1]]) << 32;
      signed_run(mags, sign_row_bits((u >> (7 * g)) & 127), k.w + 32 * s + 8 * g);
    }
    both_halves(k, s, 2 * static_cast<int>(u >> 28) + 1);
  }
}

void decode_iq3_s(const std::uint8_t* b, Ints& k) {
  const std::uint8_t* qs = b + 2;
  for (int s = 0; s < 8; ++s) {
    for (int g = 0; g < 4; ++g) {
      const std::uint32_t lo = iq3s_grid[qs[8 * s + 2 * g] + 256 * ((b[66 + s] >> (2 * g)) & 1)];
      const std::uint32_t hi = iq3s_grid[qs[8 * s + 2 * g + 1] + 256 * ((b[66 + s] >> (2 * g + 1)) & 1)];
      signed_run(lo | static_cast<std::uint64_t>(hi) << 32, b[74 + 4 * s + g], k.w + 32 * s + 8 * g);
    }
    // Two sub-blocks share a scale byte, the even one in the low nibble: s = 5 reads the high
    // nibble of byte 108.
    const int n = s % 2 ? b[106 + s / 2] >> 4 : b[106 + s / 2] & 15;
    both_halves(k, s, 2 * n + 1);
  }
}

// Whole blocks of the row, or only those the activation row also holds.
std::size_t clipped(std::size_t nb, std::size_t n) { return nb < n ? nb : n; }

// Shared loop of the types without a delta term. Decode must write all 256 weights and all 16 half
// scales, because k is reused from block to block. The type's constant factor is left to the
// caller.
template <void (*Decode)(const std::uint8_t*, Ints&), std::size_t Bytes>
float grid_dot(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  // The division drops a trailing partial block.
  const std::size_t nb = clipped(row_len / Bytes, n);
  Ints k;
  float s = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * Bytes;
    Decode(b, k);
    const float d = half_at(b) * act[i].d;
    s = s + d * static_cast<float>(scaled_sum(k, act[i]));
  }
  return s;
}

}  // namespace

float dot_iq1_s_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = clipped(row_len / 50, n);
  Ints k;
  float s = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * 50;
    decode_iq1_s(b, k);
    const float d = half_at(b) * act[i].d;
    const float e = static_cast<float>(iq1_s_delta(b, act[i])) * 0.125f;
    // The delta joins the grid sum before the block scale is applied, because both share that
    // scale.
    s = s + (e + static_cast<float>(scaled_sum(k, act[i]))) * d;
  }
  return s;
}

float dot_iq1_m_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = clipped(row_len / 56, n);
  Ints k;
  float s = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * 56;
    const std::int32_t e = decode_iq1_m(b, act[i], k);
    const float d = iq1_m_scale(b) * act[i].d;
    s = s + (static_cast<float>(e) * 0.125f + static_cast<float>(scaled_sum(k, act[i]))) * d;
  }
  return s;
}

float dot_iq2_xxs_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return 0.125f * grid_dot<decode_iq2_xxs, 66>(row, row_len, act, n);
}
float dot_iq2_xs_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return 0.125f * grid_dot<decode_iq2_xs, 74>(row, row_len, act, n);
}
float dot_iq2_s_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return 0.125f * grid_dot<decode_iq2_s, 82>(row, row_len, act, n);
}
float dot_iq3_xxs_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return 0.25f * grid_dot<decode_iq3_xxs, 98>(row, row_len, act, n);
}
float dot_iq3_s_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return grid_dot<decode_iq3_s, 110>(row, row_len, act, n);
}

float dot_iq4_xs_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = clipped(row_len / 136, n);
  float s = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* b = row + i * 136;
    const float d = half_at(b) * act[i].d;
    const std::uint16_t sh = rd16(b + 2);
    for (int sb = 0; sb < 8; ++sb) {
      // Four low bits come from a nibble and two high bits from sh, giving 0..63, later centred to
      // -32..31. Nibble 5 with high bits 2 gives 37, a scale of 5.
      const int ls = ((b[4 + sb / 2] >> (4 * (sb % 2))) & 15) | (((sh >> (2 * sb)) & 3) << 4);
      const std::uint8_t* q = b + 8 + 16 * sb;
      const std::int8_t* a = act[i].qs + 32 * sb;
      std::int32_t dot = 0;
      // Low nibbles are values 0..15 of the sub-block and high nibbles values 16..31, so one byte
      // feeds two positions 16 apart.
      for (int j = 0; j < 16; ++j) dot += kvalues_iq4nl[q[j] & 15] * a[j] + kvalues_iq4nl[q[j] >> 4] * a[16 + j];
      s = s + (d * static_cast<float>(ls - 32)) * static_cast<float>(dot);
    }
  }
  return s;
}

float dot_iq4_nl_scalar(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  const std::size_t nb = row_len / 18;
  float s = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    // Eight 32-value weight blocks share one 256-value activation block: i = 19 uses block 2 from
    // value 96. The check must precede the reads of act, as the block count here is not clipped to
    // n.
    if (i / 8 >= n) fatal_index_out_of_range(i / 8, n);
    const std::uint8_t* b = row + 18 * i;
    const std::int8_t* a = act[i / 8].qs + 32 * (i % 8);
    std::int32_t dot = 0;
    for (int j = 0; j < 16; ++j) dot += kvalues_iq4nl[b[2 + j] & 15] * a[j] + kvalues_iq4nl[b[2 + j] >> 4] * a[16 + j];
    const float d = half_at(b) * act[i / 8].d;
    s = s + d * static_cast<float>(dot);
  }
  return s;
}

}  // namespace torvex
