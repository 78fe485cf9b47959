// Scalar per-block decoders: plain loops over the block formulas. Every value
// is formed in one fixed order: the block or group scale is multiplied out of
// its parts first, then multiplied by the integer value, then a minimum or
// offset is added. The vector decoders keep that order so they give the same bits.

#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/half.hpp"
#include "base/log.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

// Overlays the block struct on the raw bytes without copying, so the struct's field layout is the
// storage format. The caller must supply at least sizeof(B) readable bytes, and nothing here
// checks that.
template <class B>
const B& as(const std::uint8_t* p) {
  return *reinterpret_cast<const B*>(p);
}

// Turns one bit of a sign byte into a factor, a set bit meaning negative, so callers apply the
// sign as one more multiplication at the end.
inline float sign_of(std::uint8_t signs, int j) { return (signs & kmask_iq2xs[j]) ? -1.0f : 1.0f; }

// Picks byte j by shifting, so value 0 is always the lowest eight bits whatever the host's byte
// order. For the entry 0x2B08, j = 1 gives 0x2B, which is 43.
inline std::uint8_t grid_byte(std::uint64_t entry, int j) { return static_cast<std::uint8_t>(entry >> (8 * j)); }
// Same pick, but the byte is read as signed, so 0xFF comes out as -1. The IQ1 grids need this
// because they carry their signs in the entries.
inline std::int8_t grid_sbyte(std::uint64_t entry, int j) { return static_cast<std::int8_t>(entry >> (8 * j)); }
// The entry has only 32 bits here, so j must stay below 4; a larger j would shift by the full
// width or more, which is undefined.
inline std::uint8_t grid3_byte(std::uint32_t entry, int j) { return static_cast<std::uint8_t>(entry >> (8 * j)); }

// Offset added to or taken from each IQ1 grid value before scaling; a sign bit in the block picks
// the direction.
constexpr float kIq1Delta = 0.125f;

// 32 values from 16 code bytes: the scale times the table entry of each low
// nibble, then of each high nibble.
inline void decode_nibbles(const std::uint8_t* qs, const std::int8_t* table, float scale, float* y) {
  // One byte feeds two places sixteen apart: 0xA3 at j = 2 puts table[3] into y[2] and table[10]
  // into y[18]. The table therefore needs 16 entries.
  for (int j = 0; j < 16; ++j) {
    y[j] = scale * static_cast<float>(table[qs[j] & 0xF]);
    y[j + 16] = scale * static_cast<float>(table[qs[j] >> 4]);
  }
}

}  // namespace

// Builds 2^(e - 128) directly from float bits. From e = 2 up, the exponent field is e - 1, so e =
// 128 gives 1.0 and e = 255 gives 2^127, still finite. For e of 0 and 1 the result is too small
// for a normal float, so a single mantissa bit forms the subnormals 2^-128 and 2^-127.
float mxfp4_scale(std::uint8_t e) {
  const std::uint32_t bits = e < 2 ? (0x00200000u << e) : (static_cast<std::uint32_t>(e) - 1u) << 23;
  return std::bit_cast<float>(bits);
}

// ---- Plain element types ----

void decode_f16_element(const std::uint8_t* p, float* y) {
  // Copied byte by byte into a local, so p may have any alignment.
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  // Every NaN comes out quiet, as the hardware conversion gives it.
  if ((h & 0x7FFFu) > 0x7C00u) h |= 0x0200u;
  *y = f16_to_f32(h);
}

void decode_bf16_element(const std::uint8_t* p, float* y) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  // 0x7F80 is infinity and must pass unchanged, hence the strict comparison; 0x7F81 is a NaN and
  // becomes 0x7FC1.
  if ((h & 0x7FFFu) > 0x7F80u) h |= 0x0040u;  // quiet every NaN
  *y = bf16_to_f32(h);
}

void decode_f8_e4m3_element(const std::uint8_t* p, float* y) { *y = e4m3_value_table[*p]; }

// ---- Legacy formats ----

void decode_q4_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q4_0>(p);
  const float d = f16_to_f32(b.d);
  // The nibble is centred in integer arithmetic first, giving -8 to 7, so code 8 is the exact
  // zero.
  for (int j = 0; j < 16; ++j) {
    y[j] = d * static_cast<float>((b.qs[j] & 0xF) - 8);
    y[j + 16] = d * static_cast<float>((b.qs[j] >> 4) - 8);
  }
}

void decode_q4_1_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q4_1>(p);
  const float d = f16_to_f32(b.d), m = f16_to_f32(b.m);
  // Codes stay unsigned here and the minimum moves the range. With d = 0.5 and m = -2, the byte
  // 0x93 gives 0.5 * 3 - 2 = -0.5 in the first half and 0.5 * 9 - 2 = 2.5 in the second.
  for (int j = 0; j < 16; ++j) {
    y[j] = d * static_cast<float>(b.qs[j] & 0xF) + m;
    y[j + 16] = d * static_cast<float>(b.qs[j] >> 4) + m;
  }
}

void decode_q5_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q5_0>(p);
  const float d = f16_to_f32(b.d);
  const std::uint32_t qh = b.qh;
  // The fifth bit of each code comes from qh: bit j for the low nibble's value, bit j + 16 for the
  // high nibble's. A nibble of 3 becomes 19 - 16 = 3 when its bit is set and 3 - 16 = -13 when
  // clear.
  for (int j = 0; j < 16; ++j) {
    const int q0 = static_cast<int>((b.qs[j] & 0xF) | (((qh >> j) & 1u) << 4));
    const int q1 = static_cast<int>((b.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4));
    y[j] = d * static_cast<float>(q0 - 16);
    y[j + 16] = d * static_cast<float>(q1 - 16);
  }
}

void decode_q5_1_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q5_1>(p);
  const float d = f16_to_f32(b.d), m = f16_to_f32(b.m);
  const std::uint32_t qh = b.qh;
  // Codes are assembled as in Q5_0 but not centred: they run from 0 to 31 and m supplies the
  // offset.
  for (int j = 0; j < 16; ++j) {
    const unsigned q0 = (b.qs[j] & 0xFu) | (((qh >> j) & 1u) << 4);
    const unsigned q1 = (b.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4);
    y[j] = d * static_cast<float>(q0) + m;
    y[j + 16] = d * static_cast<float>(q1) + m;
  }
}

void decode_q8_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q8_0>(p);
  const float d = f16_to_f32(b.d);
  for (int j = 0; j < 32; ++j) y[j] = d * static_cast<float>(b.qs[j]);
}

void decode_q8_1_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q8_1>(p);
  const float d = f16_to_f32(b.d);
  for (int j = 0; j < 32; ++j) y[j] = d * static_cast<float>(b.qs[j]);
}

void decode_q8_k_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q8_K>(p);
  // The scale is used as stored, without the half-float conversion that Q8_0 and Q8_1 need.
  const float d = b.d;
  for (int j = 0; j < 256; ++j) y[j] = d * static_cast<float>(b.qs[j]);
}

// ---- K formats ----

void decode_q2_k_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q2_K>(p);
  const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
  const std::uint8_t* q = b.qs;
  int is = 0;
  // Each run of 32 code bytes is read four times, once per bit pair, to give 128 values, and one
  // scale byte is used up per 16 values in output order. For half 1, shift 4, part 1, is has
  // reached 13, and values 208 to 223 come from bits 4 and 5 of bytes 48 to 63.
  for (int half = 0; half < 2; ++half) {
    for (int shift = 0; shift < 8; shift += 2) {
      for (int part = 0; part < 2; ++part) {
        const std::uint8_t sc = b.scales[is++];
        const float dl = d * static_cast<float>(sc & 0xF);
        // The high nibble scales the minimum, which is subtracted, so dmin is the size of a
        // downward shift.
        const float ml = dmin * static_cast<float>(sc >> 4);
        for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[16 * part + l] >> shift) & 3) - ml;
      }
    }
    q += 32;
  }
}

namespace {
// One 16-value group of Q3_K: codes from qs bytes q[0..15] at `shift`, high bits from hm[0..15] under mask m.
template <int Shift, int Mask>
inline void q3_k_group(float dl, const std::uint8_t* q, const std::uint8_t* hm, float* y) {
  // The high bit is worth 4 and the code is centred by 4, folded into one step: a set bit leaves 0
  // to 3, a clear bit gives -4 to -1.
  for (int l = 0; l < 16; ++l) {
    const int v = ((q[l] >> Shift) & 3) - ((hm[l] & Mask) ? 0 : 4);
    y[l] = dl * static_cast<float>(v);
  }
}
}  // namespace

void decode_q3_k_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q3_K>(p);
  const float d = f16_to_f32(b.d);
  // One unpacked integer scale per 16-value group, all filled before any group is decoded.
  int s[16];
  q3_k_scales(b.scales, s);
  const std::uint8_t* q = b.qs;
  const std::uint8_t* hm = b.hmask;
// Decodes 32 values as two groups with neighbouring scales. The hmask bytes are shared by the
// whole block, so hm does not move with half; the mask bit 4 * half + j picks the bit for this
// pair. For half 1, j 2 that is mask 64, scales s[12] and s[13], and output 192 to 223.
#define TORVEX_Q3K_PAIR(half, j, shift)                                                                   \
  q3_k_group<shift, (1 << (4 * (half) + (j)))>(d * static_cast<float>(s[8 * (half) + 2 * (j)]),           \
                                               q + 32 * (half), hm, y + 128 * (half) + 32 * (j));          \
  q3_k_group<shift, (1 << (4 * (half) + (j)))>(d * static_cast<float>(s[8 * (half) + 2 * (j) + 1]),       \
                                               q + 32 * (half) + 16, hm + 16, y + 128 * (half) + 32 * (j) + 16);
  // The shift must be twice j, so that the four pairs of a half use up all four 2-bit fields of
  // its bytes. Both are literals because they become template arguments.
  TORVEX_Q3K_PAIR(0, 0, 0)
  TORVEX_Q3K_PAIR(0, 1, 2)
  TORVEX_Q3K_PAIR(0, 2, 4)
  TORVEX_Q3K_PAIR(0, 3, 6)
  TORVEX_Q3K_PAIR(1, 0, 0)
  TORVEX_Q3K_PAIR(1, 1, 2)
  TORVEX_Q3K_PAIR(1, 2, 4)
  TORVEX_Q3K_PAIR(1, 3, 6)
#undef TORVEX_Q3K_PAIR
}

void decode_q4_k_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q4_K>(p);
  const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
  const std::uint8_t* q = b.qs;
  for (int is = 0; is < 8; is += 2) {
    std::uint8_t sc, m;
    q4_k_scale_min(is, b.scales, sc, m);
    const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(m);
    // sc and m are reused for the second group, so d1 and m1 must be formed before this call
    // overwrites them.
    q4_k_scale_min(is + 1, b.scales, sc, m);
    const float d2 = d * static_cast<float>(sc), m2 = dmin * static_cast<float>(m);
    // Two 32-value groups share the same 32 bytes: the low nibbles belong to group is, the high
    // nibbles to group is + 1.
    for (int l = 0; l < 32; ++l) y[l] = d1 * static_cast<float>(q[l] & 0xF) - m1;
    for (int l = 0; l < 32; ++l) y[32 + l] = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
    y += 64;
  }
}

void decode_q5_k_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q5_K>(p);
  const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
  const std::uint8_t* ql = b.qs;
  // Masks for the fifth bit of the two groups decoded in one pass. They start at bits 0 and 1 and
  // move up two bits a pass, reaching 64 and 128 on the fourth.
  unsigned u1 = 1, u2 = 2;
  for (int is = 0; is < 8; is += 2) {
    std::uint8_t sc, m;
    q4_k_scale_min(is, b.scales, sc, m);
    const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(m);
    q4_k_scale_min(is + 1, b.scales, sc, m);
    const float d2 = d * static_cast<float>(sc), m2 = dmin * static_cast<float>(m);
    // qh is indexed from its start on every pass while ql advances: the same 32 bytes hold one
    // high bit for each of the eight groups.
    for (int l = 0; l < 32; ++l) {
      const unsigned q = (ql[l] & 0xFu) + ((b.qh[l] & u1) ? 16u : 0u);
      y[l] = d1 * static_cast<float>(q) - m1;
    }
    for (int l = 0; l < 32; ++l) {
      const unsigned q = (ql[l] >> 4) + ((b.qh[l] & u2) ? 16u : 0u);
      y[32 + l] = d2 * static_cast<float>(q) - m2;
    }
    ql += 32;
    y += 64;
    u1 <<= 2;
    u2 <<= 2;
  }
}

void decode_q6_k_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q6_K>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* ql = b.ql;
  const std::uint8_t* qh = b.qh;
  const std::int8_t* sc = b.scales;
  for (int half = 0; half < 2; ++half) {
    // Each qh byte gives two high bits to four values that lie 32 apart. Codes are centred by 32,
    // giving -32 to 31. With ql[l] = 0x5A and qh[l] = 0x10, q1 is 10 - 32 = -22 and q3 is (5 | 16)
    // - 32 = -11.
    for (int l = 0; l < 32; ++l) {
      // Scales cover 16 values, so each 32-value run uses two neighbouring ones; the offsets 2, 4
      // and 6 below step from run to run.
      const int is = l / 16;
      const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      y[l] = d * static_cast<float>(sc[is]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

// ---- IQ formats ----

void decode_iq1_s_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ1_S>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  for (int ib = 0; ib < 8; ++ib) {
    // One 16-bit word serves 32 values: bits 0 to 11 hold four 3-bit index extensions, bits 12 to
    // 14 the scale code, bit 15 the direction of the offset.
    const unsigned qh = b.qh[ib];
    // Scale codes map to odd multipliers from 1 to 15, so a code of 0 still gives a nonzero
    // factor; code 3 gives 7.
    const float dl = d * static_cast<float>(2 * ((qh >> 12) & 7) + 1);
    const float delta = (qh & 0x8000u) ? -kIq1Delta : kIq1Delta;
    for (int l = 0; l < 4; ++l) {
      // The three extra bits go above the byte to form an 11-bit index, so the grid must cover 0
      // to 2047.
      const std::uint64_t g = iq1s_grid[qs[l] | (((qh >> (3 * l)) & 7u) << 8)];
      for (int j = 0; j < 8; ++j) y[j] = dl * (static_cast<float>(grid_sbyte(g, j)) + delta);
      y += 8;
    }
    qs += 4;
  }
}

void decode_iq1_m_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ1_M>(p);
  std::uint16_t sc[4];
  for (int k = 0; k < 4; ++k) sc[k] = b.scales[k];
  // The block scale has no field of its own; iq1_m_scale_bits derives it from the block.
  const float d = f16_to_f32(iq1_m_scale_bits(b));
  const std::uint8_t* qs = b.qs;
  const std::uint8_t* qh = b.qh;
  for (int ib = 0; ib < 8; ++ib) {
    // Each scale word serves two sub-blocks with six bits each, three per 16 values. For ib = 5
    // this is sc[2] shifted by 6; higher bits left over are masked off below.
    const unsigned s = sc[ib / 2] >> (6 * (ib % 2));
    const float dl1 = d * static_cast<float>(2 * (s & 7) + 1);
    const float dl2 = d * static_cast<float>(2 * ((s >> 3) & 7) + 1);
    // Each qh byte serves two entries, with index bits in 0 to 2 and 4 to 6. For qh[0] = 0x52 the
    // first index gets 0x200 and the second 0x500.
    const unsigned idx[4] = {qs[0] | ((qh[0] << 8) & 0x700u), qs[1] | ((qh[0] << 4) & 0x700u),
                             qs[2] | ((qh[1] << 8) & 0x700u), qs[3] | ((qh[1] << 4) & 0x700u)};
    // Bits 3 and 7 choose the offset direction for each eight values, where IQ1_S has one choice
    // per 32.
    const float delta[4] = {(qh[0] & 0x08) ? -kIq1Delta : kIq1Delta, (qh[0] & 0x80) ? -kIq1Delta : kIq1Delta,
                            (qh[1] & 0x08) ? -kIq1Delta : kIq1Delta, (qh[1] & 0x80) ? -kIq1Delta : kIq1Delta};
    for (int l = 0; l < 4; ++l) {
      const float dl = l < 2 ? dl1 : dl2;
      const std::uint64_t g = iq1s_grid[idx[l]];
      for (int j = 0; j < 8; ++j) y[j] = dl * (static_cast<float>(grid_sbyte(g, j)) + delta[l]);
      y += 8;
    }
    qs += 4;
    qh += 2;
  }
}

void decode_iq2_xxs_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ2_XXS>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = p + 2;
  for (int ib = 0; ib < 8; ++ib) {
    std::uint32_t aux[2];
    // The first word holds four 8-bit grid indices; the second holds four 7-bit sign codes and, in
    // its top four bits, the scale code.
    std::memcpy(aux, qs + 8 * ib, 8);
    // The half step keeps the factor above zero for code 0; code 3 gives 3.5 * 0.25 = 0.875 times
    // d.
    const float db = d * (0.5f + static_cast<float>(aux[1] >> 28)) * 0.25f;
    for (int l = 0; l < 4; ++l) {
      const std::uint64_t g = iq2xxs_grid[(aux[0] >> (8 * l)) & 0xFF];
      // Seven stored bits are expanded by the table to a sign byte for eight values.
      const std::uint8_t signs = ksigns_iq2xs[(aux[1] >> (7 * l)) & 127];
      for (int j = 0; j < 8; ++j) y[j] = db * static_cast<float>(grid_byte(g, j)) * sign_of(signs, j);
      y += 8;
    }
  }
}

void decode_iq2_xs_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ2_XS>(p);
  const float d = f16_to_f32(b.d);
  for (int ib = 0; ib < 8; ++ib) {
    const float db[2] = {d * (0.5f + static_cast<float>(b.scales[ib] & 0xF)) * 0.25f,
                         d * (0.5f + static_cast<float>(b.scales[ib] >> 4)) * 0.25f};
    for (int l = 0; l < 4; ++l) {
      // Each 16-bit code is complete in itself: the low nine bits index the grid and the high
      // seven select the signs.
      const std::uint16_t q = b.qs[4 * ib + l];
      const std::uint64_t g = iq2xs_grid[q & 511];
      const std::uint8_t signs = ksigns_iq2xs[q >> 9];
      for (int j = 0; j < 8; ++j) y[j] = db[l / 2] * static_cast<float>(grid_byte(g, j)) * sign_of(signs, j);
      y += 8;
    }
  }
}

void decode_iq2_s_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ2_S>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  // Sign bytes are stored whole after the 32 index bytes, so no table expansion is needed.
  const std::uint8_t* signs = b.qs + 32;
  for (int ib = 0; ib < 8; ++ib) {
    const float db[2] = {d * (0.5f + static_cast<float>(b.scales[ib] & 0xF)) * 0.25f,
                         d * (0.5f + static_cast<float>(b.scales[ib] >> 4)) * 0.25f};
    for (int l = 0; l < 4; ++l) {
      const float dl = db[l / 2];
      // Two bits of qh extend each index to ten bits. The shift falls by two per entry, so l = 0
      // takes bits 0 and 1 and l = 3 takes bits 6 and 7.
      const std::uint64_t g = iq2s_grid[qs[l] | ((b.qh[ib] << (8 - 2 * l)) & 0x300)];
      for (int j = 0; j < 8; ++j) y[j] = dl * static_cast<float>(grid_byte(g, j)) * sign_of(signs[l], j);
      y += 8;
    }
    qs += 4;
    signs += 4;
  }
}

void decode_iq3_xxs_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ3_XXS>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  const std::uint8_t* scales_and_signs = b.qs + 64;
  for (int ib = 0; ib < 8; ++ib) {
    std::uint32_t aux;
    std::memcpy(&aux, scales_and_signs + 4 * ib, 4);
    // Same form as the IQ2 scales but with a final factor of 0.5: code 3 gives 1.75 times d.
    const float db = d * (0.5f + static_cast<float>(aux >> 28)) * 0.5f;
    for (int l = 0; l < 4; ++l) {
      const std::uint8_t signs = ksigns_iq2xs[(aux >> (7 * l)) & 127];
      const std::uint32_t g1 = iq3xxs_grid[qs[2 * l]];
      const std::uint32_t g2 = iq3xxs_grid[qs[2 * l + 1]];
      // Grid entries hold four values here, so two entries share one sign byte, the second using
      // its upper four bits.
      for (int j = 0; j < 4; ++j) {
        y[j] = db * static_cast<float>(grid3_byte(g1, j)) * sign_of(signs, j);
        y[j + 4] = db * static_cast<float>(grid3_byte(g2, j)) * sign_of(signs, j + 4);
      }
      y += 8;
    }
    qs += 8;
  }
}

void decode_iq3_s_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ3_S>(p);
  const float d = f16_to_f32(b.d);
  const std::uint8_t* qs = b.qs;
  const std::uint8_t* signs = b.signs;
  for (int ib = 0; ib < 8; ++ib) {
    const unsigned nib = (b.scales[ib / 2] >> (4 * (ib % 2))) & 0xF;
    const float db = d * static_cast<float>(1 + 2 * static_cast<int>(nib));
    const unsigned qh = b.qh[ib];
    for (int l = 0; l < 4; ++l) {
      // The ninth index bit comes from qh: bit 2 * l for the first entry and bit 2 * l + 1 for the
      // second.
      const std::uint32_t g1 = iq3s_grid[qs[2 * l] | ((qh << (8 - 2 * l)) & 256)];
      const std::uint32_t g2 = iq3s_grid[qs[2 * l + 1] | ((qh << (7 - 2 * l)) & 256)];
      for (int j = 0; j < 4; ++j) {
        y[j] = db * static_cast<float>(grid3_byte(g1, j)) * sign_of(signs[l], j);
        y[j + 4] = db * static_cast<float>(grid3_byte(g2, j)) * sign_of(signs[l], j + 4);
      }
      y += 8;
    }
    qs += 8;
    signs += 4;
  }
}

void decode_iq4_xs_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ4_XS>(p);
  const float d = f16_to_f32(b.d);
  const unsigned scales_h = b.scales_h;
  const std::uint8_t* qs = b.qs;
  for (int ib = 0; ib < 8; ++ib) {
    // Joins a 4-bit low part and a 2-bit high part into 0 to 63, centred by 32 below, so a group
    // scale can be negative. For ib = 3 the parts are the high nibble of scales_l[1] and bits 6
    // and 7 of scales_h; 5 and 2 give 37 - 32 = 5.
    const int ls = static_cast<int>(((b.scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) | (((scales_h >> (2 * ib)) & 3) << 4));
    decode_nibbles(qs, kvalues_iq4nl, d * static_cast<float>(ls - 32), y);
    y += 32;
    qs += 16;
  }
}

void decode_iq4_nl_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::IQ4_NL>(p);
  decode_nibbles(b.qs, kvalues_iq4nl, f16_to_f32(b.d), y);
}

// ---- Ternary and 2-bit formats ----

void decode_tq1_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::TQ1_0>(p);
  const float d = f16_to_f32(b.d);
  // Output takes one digit position from every byte before moving to the next, so the digit loop
  // must be outermost. The three sections give 160, 80 and 16 values, 256 in all.
  for (unsigned n = 0; n < 5; ++n)
    for (int m = 0; m < 32; ++m) *y++ = static_cast<float>(ternary_digit(b.qs[m], n) - 1) * d;
  for (unsigned n = 0; n < 5; ++n)
    for (int m = 0; m < 16; ++m) *y++ = static_cast<float>(ternary_digit(b.qs[32 + m], n) - 1) * d;
  // The last four bytes give four digits each, not five.
  for (unsigned n = 0; n < 4; ++n)
    for (int m = 0; m < 4; ++m) *y++ = static_cast<float>(ternary_digit(b.qh[m], n) - 1) * d;
}

void decode_tq2_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::TQ2_0>(p);
  const float d = f16_to_f32(b.d);
  // Each 32-byte group holds 128 values, read one bit pair at a time across all its bytes. Codes 0
  // to 3 become -1 to 2.
  for (int g = 0; g < 2; ++g)
    for (int l = 0; l < 4; ++l)
      for (int m = 0; m < 32; ++m) *y++ = static_cast<float>(((b.qs[32 * g + m] >> (2 * l)) & 3) - 1) * d;
}

void decode_q1_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q1_0>(p);
  const float d = f16_to_f32(b.d);
  // Bits are read lowest first; a set bit gives d and a clear bit -d, so there is no zero value.
  for (int i = 0; i < 128; ++i) y[i] = d * static_cast<float>(2 * ((b.bits[i / 8] >> (i % 8)) & 1) - 1);
}

void decode_q2_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::Q2_0>(p);
  const float d = f16_to_f32(b.d);
  // Four consecutive values share a byte, lowest bits first, unlike TQ2_0, which spreads them 32
  // apart.
  for (int i = 0; i < 64; ++i) y[i] = d * static_cast<float>(((b.codes[i / 4] >> (2 * (i % 4))) & 3) - 1);
}

void decode_pq2_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::PQ2_0>(p);
  const float d = f16_to_f32(b.d);
  for (int i = 0; i < 128; ++i) y[i] = d * static_cast<float>(((b.codes[i / 4] >> (2 * (i % 4))) & 3) - 1);
}

void decode_ptq1_0_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::PTQ1_0>(p);
  const float d = f16_to_f32(b.d);
  // Same digit-first order as TQ1_0 with sections half as large: 80, 40 and 8 values.
  for (unsigned n = 0; n < 5; ++n)
    for (int m = 0; m < 16; ++m) *y++ = d * static_cast<float>(ternary_digit(b.qs[m], n) - 1);
  for (unsigned n = 0; n < 5; ++n)
    for (int m = 0; m < 8; ++m) *y++ = d * static_cast<float>(ternary_digit(b.qs[16 + m], n) - 1);
  for (unsigned n = 0; n < 4; ++n)
    for (int j = 0; j < 2; ++j) *y++ = d * static_cast<float>(ternary_digit(b.qh[j], n) - 1);
}

void decode_ptq1_0r_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::PTQ1_0R>(p);
  const float d = f16_to_f32(b.d);
  // Neighbouring values sit in neighbouring bytes: i = 70 reads byte 6 at shift 4.
  for (int i = 0; i < 128; ++i) y[i] = d * static_cast<float>(((b.codes[i % 32] >> (2 * (i / 32))) & 3) - 1);
}

// ---- 4-bit float formats ----

void decode_mxfp4_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::MXFP4>(p);
  decode_nibbles(b.qs, kvalues_fp4, mxfp4_scale(b.e), y);
}

void decode_nvfp4_block(const std::uint8_t* p, float* y) {
  const auto& b = as<blocks::NVFP4>(p);
  for (int k = 0; k < 4; ++k) {
    // One scale per 16 values, looked up by its raw byte. Low nibbles fill the first eight places
    // of the group and high nibbles the next eight, so the 32-value decode_nibbles does not fit.
    const float s = ue4m3_scale_table[b.scales[k]];
    for (int j = 0; j < 8; ++j) {
      y[16 * k + j] = s * static_cast<float>(kvalues_fp4[b.qs[8 * k + j] & 0xF]);
      y[16 * k + 8 + j] = s * static_cast<float>(kvalues_fp4[b.qs[8 * k + j] >> 4]);
    }
  }
}

// ---- Trellis formats ----

std::uint32_t trellis_state(const std::uint8_t* codes, std::size_t L, unsigned k) {
  // With a whole byte per step, the 15-bit state is that byte below the low seven bits of the
  // previous one. Step 0 wraps round to byte 31.
  if (L == 32) {
    const std::uint32_t prev = codes[(k + 31) % 32];
    return ((prev << 8) | codes[k]) & 0x7FFFu;
  }
  const unsigned K = static_cast<unsigned>(L / 4);
  // Steps are packed from the top down: step 31 starts at bit 0. With L = 28, K is 7 and step 30
  // starts at bit 7, so the bits above a step's own belong to earlier steps.
  const unsigned pos = (31 - k) * K;
  const std::size_t byte = pos / 8;
  // A 15-bit window starting at most seven bits into a byte spans 22 bits, so three bytes are
  // enough. The modulo wraps the first steps back to the start of the codes.
  const std::uint32_t w = codes[byte] | (static_cast<std::uint32_t>(codes[(byte + 1) % L]) << 8) |
                          (static_cast<std::uint32_t>(codes[(byte + 2) % L]) << 16);
  return (w >> (pos % 8)) & 0x7FFFu;
}

namespace {
// Each of the 32 states yields two indices, and each index selects a pair of neighbouring codebook
// floats, giving 128 values. The codebook must reach 2 * index + 1 for every index; no bound is
// checked here.
inline void decode_trellis(const std::uint8_t* p, std::size_t L, TrellisCodebook cb, float* y) {
  std::uint16_t dbits;
  std::memcpy(&dbits, p, 2);
  const float d = f16_to_f32(dbits);
  const std::uint8_t* codes = p + 2;
  for (unsigned k = 0; k < 32; ++k) {
    const auto [i1, i2] = trellis_indices(trellis_state(codes, L, k));
    y[4 * k] = d * cb[2 * i1];
    y[4 * k + 1] = d * cb[2 * i1 + 1];
    y[4 * k + 2] = d * cb[2 * i2];
    y[4 * k + 3] = d * cb[2 * i2 + 1];
  }
}
}  // namespace

// The length passed on is the count of code bytes after the scale; it sets the bits per step: 8
// here, then 6 and 7 below.
void decode_tq2_t_block(const std::uint8_t* p, TrellisCodebook cb, float* y) { decode_trellis(p, 32, cb, y); }
void decode_tqk6_block(const std::uint8_t* p, TrellisCodebook cb, float* y) { decode_trellis(p, 24, cb, y); }
void decode_tqk7_block(const std::uint8_t* p, TrellisCodebook cb, float* y) { decode_trellis(p, 28, cb, y); }

// ---- Unpackers ----

std::pair<float, float> unpack_tq2_0(std::span<const std::uint8_t> block, std::uint8_t* out256) {
  // A longer span is accepted and only its first block is read. out256 must have room for 256
  // bytes.
  if (block.size() < sizeof(blocks::TQ2_0)) {
    logf("error: unpack_tq2_0: block slice of {} bytes, 66 needed", block.size());
    std::abort();
  }
  const auto& b = as<blocks::TQ2_0>(block.data());
  for (int g = 0; g < 2; ++g)
    for (int l = 0; l < 4; ++l)
      for (int m = 0; m < 32; ++m)
        out256[128 * g + 32 * l + m] = static_cast<std::uint8_t>((b.qs[32 * g + m] >> (2 * l)) & 3);
  const float d = f16_to_f32(b.d);
  // Scale and offset for the raw codes: d * code - d equals d * (code - 1), the value
  // decode_tq2_0_block gives.
  return {d, -d};
}

}  // namespace torvex
