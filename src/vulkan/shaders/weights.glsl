// Weight decoding for the typed pipelines: `decode32` turns one group of 32
// consecutive values of a weight row into floats. The type constants come
// first (0 reference numerics, 1 GGML type id, 2 bytes per 256 values, 3 and
// 4 the lookup-table address); the type's branch is folded away when the
// pipeline is built. Rows start at a block boundary; block layouts are the
// encodings' own (little-endian, packed).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_8bit_storage : require

layout(constant_id = 0) const uint LLAMA = 0;
layout(constant_id = 1) const uint TYPE_ID = 0;
layout(constant_id = 2) const uint BYTES256 = 1024;

#include "iq_tables.glsl"

layout(buffer_reference, std430, buffer_reference_align = 1) readonly buffer WBytes { uint8_t v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer WFloats { float v[]; };

const uint T_F32 = 0u, T_F16 = 1u, T_Q4_0 = 2u, T_Q4_1 = 3u, T_Q5_0 = 6u, T_Q5_1 = 7u, T_Q8_0 = 8u, T_Q2_K = 10u,
           T_Q3_K = 11u, T_Q4_K = 12u, T_Q5_K = 13u, T_Q6_K = 14u, T_IQ2_XXS = 16u, T_IQ2_XS = 17u, T_IQ3_XXS = 18u,
           T_IQ1_S = 19u, T_IQ4_NL = 20u, T_IQ3_S = 21u, T_IQ2_S = 22u, T_IQ4_XS = 23u, T_IQ1_M = 29u, T_BF16 = 30u,
           T_TQ1_0 = 34u, T_TQ2_0 = 35u, T_MXFP4 = 39u, T_NVFP4 = 40u, T_Q2_0 = 42u, T_F8_E4M3 = 43u, T_PTQ1_0 = 143u;

uint wb(uint64_t a, uint i) { return uint(WBytes(a).v[i]); }
int wsb(uint64_t a, uint i) { return int(int8_t(WBytes(a).v[i])); }
uint wu16(uint64_t a, uint i) { return wb(a, i) | (wb(a, i + 1u) << 8); }
uint wu32(uint64_t a, uint i) { return wu16(a, i) | (wu16(a, i + 2u) << 16); }
float wf16(uint64_t a, uint i) { return unpackHalf2x16(wu16(a, i)).x; }

// Scale and minimum j (0..7) of the 12 packed bytes at `q` (4- and 5-bit K types).
void k_scale_min(uint64_t q, uint j, out float sc, out float m) {
  if (j < 4u) {
    sc = float(wb(q, j) & 63u);
    m = float(wb(q, j + 4u) & 63u);
  } else {
    sc = float((wb(q, j + 4u) & 15u) | ((wb(q, j - 4u) >> 6) << 4));
    m = float((wb(q, j + 4u) >> 4) | ((wb(q, j) >> 6) << 4));
  }
}

// Scale j (0..15) of Q3_K's 12 packed bytes, minus 32.
int q3_scale(uint64_t q, uint j) {
  const uint low = j < 8u ? (wb(q, j) & 15u) : (wb(q, j - 8u) >> 4);
  const uint high = (wb(q, 8u + (j & 3u)) >> (2u * (j >> 2))) & 3u;
  return int(low | (high << 4)) - 32;
}

// The E4M3 magnitude of the low seven bits of b (exponent bias 7, 3 mantissa
// bits, subnormals m/8 * 2^-6), times 2^-shift.
float e4m3_magnitude(uint b, uint shift) {
  const uint e = (b >> 3) & 15u, m = b & 7u;
  if (e == 0u) return float(m) * uintBitsToFloat((118u - shift) << 23);
  return uintBitsToFloat(((e + 120u - shift) << 23) | (m << 20));
}
// An F8_E4M3 element: the two NaN codes and negative zero read as +0.
float e4m3_value(uint b) {
  if ((b & 0x7Fu) == 0x7Fu || b == 0x80u) return 0.0;
  const float v = e4m3_magnitude(b, 0u);
  return (b & 0x80u) != 0u ? -v : v;
}
// An NVFP4 block scale: half the E4M3 magnitude; 0x7F reads as 0.
float ue4m3_scale(uint b) { return b == 0x7Fu ? 0.0 : e4m3_magnitude(b, 1u); }
// E2M1 values doubled, by 4-bit code.
const int kFp4[16] = int[16](0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12);
// The MXFP4 block scale 2^(e - 128) (the table holds doubled values).
float mxfp4_scale(uint e) { return uintBitsToFloat(e < 2u ? (0x00200000u << e) : (e - 1u) << 23); }
// Base-3 digit n (0..4) of a packed ternary byte: 0, 1 or 2.
uint ternary_digit(uint b, uint n) {
  const uint pow3[5] = uint[5](1u, 3u, 9u, 27u, 81u);
  return (((b * pow3[n]) & 255u) * 3u) >> 8;
}

// The digit of value c of a packed ternary block whose first run holds
// `a` bytes: digit n of byte k < a is value a * n + k; then come the five
// digits of each of the a / 2 bytes after them, then the four of each of
// the a / 8 bytes after those, in the same order.
uint ternary_code(uint64_t b, uint c, uint a) {
  const uint h = a / 2u, q = a / 8u;
  if (c < 5u * a) return ternary_digit(wb(b, c % a), c / a);
  c -= 5u * a;
  if (c < 5u * h) return ternary_digit(wb(b, a + c % h), c / h);
  c -= 5u * h;
  return ternary_digit(wb(b, a + h + c % q), c / q);
}

// Byte k (0..7) of a grid entry, unsigned and sign-extended.
uint grid_u8(uint64_t e, uint k) { return uint(e >> (8u * k)) & 255u; }
int grid_s8(uint64_t e, uint k) { return bitfieldExtract(int(uint(e >> (8u * k))), 0, 8); }
// -1 where bit k of a sign byte is set, else 1.
float sign_bit(uint signs, uint k) { return ((signs >> k) & 1u) != 0u ? -1.0 : 1.0; }

// Sub-block j (values 32j .. 32j + 31) of the 256-value IQ block at `b`.
void decode_iq(uint64_t b, uint j, inout float v[32]) {
  if (TYPE_ID == T_IQ1_S || TYPE_ID == T_IQ1_M) {
    float dl[4], delta[4];
    uint idx[4];
    if (TYPE_ID == T_IQ1_S) {
      const float d = wf16(b, 0u);
      const uint qh = wu16(b, 34u + 2u * j);
      const float dj = d * float(2u * ((qh >> 12) & 7u) + 1u);
      const float dt = (qh & 0x8000u) != 0u ? -0.125 : 0.125;
      for (uint l = 0u; l < 4u; ++l) {
        dl[l] = dj;
        delta[l] = dt;
        idx[l] = wb(b, 2u + 4u * j + l) | (((qh >> (3u * l)) & 7u) << 8);
      }
    } else {
      // The f16 block scale sits in the top nibbles of the four scale words.
      const uint s0 = wu16(b, 48u), s1 = wu16(b, 50u), s2 = wu16(b, 52u), s3 = wu16(b, 54u);
      const float d = unpackHalf2x16((s0 >> 12) | ((s1 >> 8) & 0xF0u) | ((s2 >> 4) & 0xF00u) | (s3 & 0xF000u)).x;
      const uint s = wu16(b, 48u + 2u * (j / 2u)) >> (6u * (j % 2u));
      const float d1 = d * float(2u * (s & 7u) + 1u), d2 = d * float(2u * ((s >> 3) & 7u) + 1u);
      const uint h0 = wb(b, 32u + 2u * j), h1 = wb(b, 33u + 2u * j);
      idx[0] = wb(b, 4u * j) | ((h0 << 8) & 0x700u);
      idx[1] = wb(b, 4u * j + 1u) | ((h0 << 4) & 0x700u);
      idx[2] = wb(b, 4u * j + 2u) | ((h1 << 8) & 0x700u);
      idx[3] = wb(b, 4u * j + 3u) | ((h1 << 4) & 0x700u);
      delta[0] = (h0 & 0x08u) != 0u ? -0.125 : 0.125;
      delta[1] = (h0 & 0x80u) != 0u ? -0.125 : 0.125;
      delta[2] = (h1 & 0x08u) != 0u ? -0.125 : 0.125;
      delta[3] = (h1 & 0x80u) != 0u ? -0.125 : 0.125;
      dl[0] = d1;
      dl[1] = d1;
      dl[2] = d2;
      dl[3] = d2;
    }
    for (uint l = 0u; l < 4u; ++l) {
      const uint64_t e = iq1s_grid[idx[l]];
      for (uint k = 0u; k < 8u; ++k) v[8u * l + k] = dl[l] * (float(grid_s8(e, k)) + delta[l]);
    }
  } else if (TYPE_ID == T_IQ2_XXS) {
    const float d = wf16(b, 0u);
    const uint a0 = wu32(b, 2u + 8u * j), a1 = wu32(b, 6u + 8u * j);
    const float db = d * (0.5 + float(a1 >> 28)) * 0.25;
    for (uint l = 0u; l < 4u; ++l) {
      const uint64_t e = iq2xxs_grid[(a0 >> (8u * l)) & 255u];
      const uint signs = ksigns_iq2xs[(a1 >> (7u * l)) & 127u];
      for (uint k = 0u; k < 8u; ++k) v[8u * l + k] = db * float(grid_u8(e, k)) * sign_bit(signs, k);
    }
  } else if (TYPE_ID == T_IQ2_XS || TYPE_ID == T_IQ2_S) {
    const float d = wf16(b, 0u);
    const uint sc = wb(b, (TYPE_ID == T_IQ2_XS ? 66u : 74u) + j);
    const float db0 = d * (0.5 + float(sc & 15u)) * 0.25, db1 = d * (0.5 + float(sc >> 4)) * 0.25;
    for (uint l = 0u; l < 4u; ++l) {
      uint64_t e;
      uint signs;
      if (TYPE_ID == T_IQ2_XS) {
        const uint q = wu16(b, 2u + 2u * (4u * j + l));
        e = iq2xs_grid[q & 511u];
        signs = ksigns_iq2xs[q >> 9];
      } else {
        e = iq2s_grid[wb(b, 2u + 4u * j + l) | ((wb(b, 66u + j) << (8u - 2u * l)) & 0x300u)];
        signs = wb(b, 34u + 4u * j + l);
      }
      const float dl = l < 2u ? db0 : db1;
      for (uint k = 0u; k < 8u; ++k) v[8u * l + k] = dl * float(grid_u8(e, k)) * sign_bit(signs, k);
    }
  } else if (TYPE_ID == T_IQ3_XXS || TYPE_ID == T_IQ3_S) {
    const float d = wf16(b, 0u);
    float db;
    uint a = 0u, qh = 0u;
    if (TYPE_ID == T_IQ3_XXS) {
      a = wu32(b, 66u + 4u * j);
      db = d * (0.5 + float(a >> 28)) * 0.5;
    } else {
      db = d * float(1u + 2u * ((wb(b, 106u + j / 2u) >> (4u * (j % 2u))) & 15u));
      qh = wb(b, 66u + j);
    }
    for (uint l = 0u; l < 4u; ++l) {
      const uint q1 = wb(b, 2u + 8u * j + 2u * l), q2 = wb(b, 3u + 8u * j + 2u * l);
      uint g1, g2, signs;
      if (TYPE_ID == T_IQ3_XXS) {
        g1 = iq3xxs_grid[q1];
        g2 = iq3xxs_grid[q2];
        signs = ksigns_iq2xs[(a >> (7u * l)) & 127u];
      } else {
        g1 = iq3s_grid[q1 | ((qh << (8u - 2u * l)) & 256u)];
        g2 = iq3s_grid[q2 | ((qh << (7u - 2u * l)) & 256u)];
        signs = wb(b, 74u + 4u * j + l);
      }
      for (uint k = 0u; k < 4u; ++k) {
        v[8u * l + k] = db * float((g1 >> (8u * k)) & 255u) * sign_bit(signs, k);
        v[8u * l + k + 4u] = db * float((g2 >> (8u * k)) & 255u) * sign_bit(signs, k + 4u);
      }
    }
  }
}

// The 32 values of group g (values 32g .. 32g + 31) of the row at `row`.
void decode32(uint64_t row, uint g, inout float v[32]) {
  if (TYPE_ID == T_F32) {
    WFloats f = WFloats(row + uint64_t(g) * 128ul);
    for (uint i = 0u; i < 32u; ++i) v[i] = f.v[i];
  } else if (TYPE_ID == T_F16) {
    const uint64_t b = row + uint64_t(g) * 64ul;
    for (uint i = 0u; i < 32u; ++i) v[i] = wf16(b, 2u * i);
  } else if (TYPE_ID == T_BF16) {
    const uint64_t b = row + uint64_t(g) * 64ul;
    for (uint i = 0u; i < 32u; ++i) v[i] = uintBitsToFloat(wu16(b, 2u * i) << 16);
  } else if (TYPE_ID == T_F8_E4M3) {
    const uint64_t b = row + uint64_t(g) * 32ul;
    for (uint i = 0u; i < 32u; ++i) v[i] = e4m3_value(wb(b, i));
  } else if (TYPE_ID == T_MXFP4) {
    const uint64_t b = row + uint64_t(g) * 17ul;
    const float s = mxfp4_scale(wb(b, 0u));
    for (uint i = 0u; i < 16u; ++i) {
      const uint q = wb(b, 1u + i);
      v[i] = s * float(kFp4[q & 15u]);
      v[i + 16u] = s * float(kFp4[q >> 4]);
    }
  } else if (TYPE_ID == T_Q2_0 || TYPE_ID == T_NVFP4) {
    // 64-value blocks: half h of block g / 2.
    const uint64_t b = row + uint64_t(g / 2u) * uint64_t(BYTES256 / 4u);
    const uint h = g % 2u;
    if (TYPE_ID == T_Q2_0) {
      const float d = wf16(b, 0u);
      for (uint i = 0u; i < 32u; ++i) {
        const uint c = 32u * h + i;
        v[i] = d * float(int((wb(b, 2u + c / 4u) >> (2u * (c % 4u))) & 3u) - 1);
      }
    } else {
      for (uint k = 0u; k < 2u; ++k) {
        const uint sub = 2u * h + k;
        const float s = ue4m3_scale(wb(b, sub));
        for (uint i = 0u; i < 8u; ++i) {
          const uint q = wb(b, 4u + 8u * sub + i);
          v[16u * k + i] = s * float(kFp4[q & 15u]);
          v[16u * k + 8u + i] = s * float(kFp4[q >> 4]);
        }
      }
    }
  } else if (TYPE_ID == T_PTQ1_0) {
    // 128-value blocks: quarter g % 4 of block g / 4.
    const uint64_t b = row + uint64_t(g / 4u) * uint64_t(BYTES256 / 2u);
    const float d = wf16(b, 26u);
    for (uint i = 0u; i < 32u; ++i) v[i] = d * float(int(ternary_code(b, 32u * (g % 4u) + i, 16u)) - 1);
  } else if (TYPE_ID == T_Q4_0 || TYPE_ID == T_Q4_1 || TYPE_ID == T_Q5_0 || TYPE_ID == T_Q5_1 ||
             TYPE_ID == T_Q8_0 || TYPE_ID == T_IQ4_NL) {
    const uint64_t b = row + uint64_t(g) * uint64_t(BYTES256 / 8u);
    const float d = wf16(b, 0u);
    if (TYPE_ID == T_Q8_0) {
      for (uint i = 0u; i < 32u; ++i) v[i] = d * float(wsb(b, 2u + i));
    } else if (TYPE_ID == T_Q4_0) {
      for (uint i = 0u; i < 16u; ++i) {
        const uint q = wb(b, 2u + i);
        v[i] = d * float(int(q & 15u) - 8);
        v[i + 16u] = d * float(int(q >> 4) - 8);
      }
    } else if (TYPE_ID == T_IQ4_NL) {
      for (uint i = 0u; i < 16u; ++i) {
        const uint q = wb(b, 2u + i);
        v[i] = d * float(kvalues_iq4nl[q & 15u]);
        v[i + 16u] = d * float(kvalues_iq4nl[q >> 4]);
      }
    } else if (TYPE_ID == T_Q4_1) {
      const float m = wf16(b, 2u);
      for (uint i = 0u; i < 16u; ++i) {
        const uint q = wb(b, 4u + i);
        v[i] = d * float(q & 15u) + m;
        v[i + 16u] = d * float(q >> 4) + m;
      }
    } else if (TYPE_ID == T_Q5_0) {
      const uint qh = wu32(b, 2u);
      for (uint i = 0u; i < 16u; ++i) {
        const uint q = wb(b, 6u + i);
        v[i] = d * float(int((q & 15u) | (((qh >> i) & 1u) << 4)) - 16);
        v[i + 16u] = d * float(int((q >> 4) | (((qh >> (i + 16u)) & 1u) << 4)) - 16);
      }
    } else {  // Q5_1
      const float m = wf16(b, 2u);
      const uint qh = wu32(b, 4u);
      for (uint i = 0u; i < 16u; ++i) {
        const uint q = wb(b, 8u + i);
        v[i] = d * float((q & 15u) | (((qh >> i) & 1u) << 4)) + m;
        v[i + 16u] = d * float((q >> 4) | (((qh >> (i + 16u)) & 1u) << 4)) + m;
      }
    }
  } else {
    // 256-value blocks: group j of block g / 8.
    const uint64_t b = row + uint64_t(g / 8u) * uint64_t(BYTES256);
    const uint j = g % 8u;
    if (TYPE_ID == T_Q4_K) {
      const float d = wf16(b, 0u), dmin = wf16(b, 2u);
      float sc, m;
      k_scale_min(b + 4ul, j, sc, m);
      const float dl = d * sc, ml = dmin * m;
      const uint shift = 4u * (j & 1u);
      for (uint i = 0u; i < 32u; ++i) v[i] = dl * float((wb(b, 16u + 32u * (j / 2u) + i) >> shift) & 15u) - ml;
    } else if (TYPE_ID == T_Q5_K) {
      const float d = wf16(b, 0u), dmin = wf16(b, 2u);
      float sc, m;
      k_scale_min(b + 4ul, j, sc, m);
      const float dl = d * sc, ml = dmin * m;
      const uint shift = 4u * (j & 1u);
      for (uint i = 0u; i < 32u; ++i) {
        const uint q = ((wb(b, 48u + 32u * (j / 2u) + i) >> shift) & 15u) | (((wb(b, 16u + i) >> j) & 1u) << 4);
        v[i] = dl * float(q) - ml;
      }
    } else if (TYPE_ID == T_Q6_K) {
      const float d = wf16(b, 208u);
      const uint h = j / 4u, jj = j % 4u;
      const uint ql = 64u * h + 32u * (jj & 1u), lshift = 4u * (jj >> 1), hshift = 2u * jj;
      for (uint i = 0u; i < 32u; ++i) {
        const uint q = ((wb(b, ql + i) >> lshift) & 15u) | (((wb(b, 128u + 32u * h + i) >> hshift) & 3u) << 4);
        const float s = float(wsb(b, 192u + 8u * h + i / 16u + 2u * jj));
        v[i] = d * s * float(int(q) - 32);
      }
    } else if (TYPE_ID == T_Q2_K) {
      const float d = wf16(b, 80u), dmin = wf16(b, 82u);
      const uint h = j / 4u, shift = 2u * (j % 4u);
      for (uint part = 0u; part < 2u; ++part) {
        const uint sc = wb(b, 8u * h + 2u * (j % 4u) + part);
        const float dl = d * float(sc & 15u), ml = dmin * float(sc >> 4);
        for (uint i = 0u; i < 16u; ++i)
          v[16u * part + i] = dl * float((wb(b, 16u + 32u * h + 16u * part + i) >> shift) & 3u) - ml;
      }
    } else if (TYPE_ID == T_Q3_K) {
      const float d = wf16(b, 108u);
      const uint h = j / 4u, jj = j % 4u, shift = 2u * jj, mask = 1u << (4u * h + jj);
      for (uint part = 0u; part < 2u; ++part) {
        const float dl = d * float(q3_scale(b + 96ul, 8u * h + 2u * jj + part));
        for (uint i = 0u; i < 16u; ++i) {
          const uint q = (wb(b, 32u + 32u * h + 16u * part + i) >> shift) & 3u;
          const int hi = (wb(b, 16u * part + i) & mask) != 0u ? 0 : 4;
          v[16u * part + i] = dl * float(int(q) - hi);
        }
      }
    } else if (TYPE_ID == T_IQ4_XS) {
      const float d = wf16(b, 0u);
      const uint sh = wu16(b, 2u);
      const int ls = int(((wb(b, 4u + j / 2u) >> (4u * (j % 2u))) & 15u) | (((sh >> (2u * j)) & 3u) << 4));
      const float dl = d * float(ls - 32);
      for (uint i = 0u; i < 16u; ++i) {
        const uint q = wb(b, 8u + 16u * j + i);
        v[i] = dl * float(kvalues_iq4nl[q & 15u]);
        v[i + 16u] = dl * float(kvalues_iq4nl[q >> 4]);
      }
    } else if (TYPE_ID == T_IQ1_S || TYPE_ID == T_IQ1_M || TYPE_ID == T_IQ2_XXS || TYPE_ID == T_IQ2_XS ||
               TYPE_ID == T_IQ2_S || TYPE_ID == T_IQ3_XXS || TYPE_ID == T_IQ3_S) {
      decode_iq(b, j, v);
    } else if (TYPE_ID == T_TQ2_0) {
      const float d = wf16(b, 64u);
      const uint shift = 2u * (j % 4u);
      for (uint i = 0u; i < 32u; ++i) v[i] = float(int((wb(b, 32u * (j / 4u) + i) >> shift) & 3u) - 1) * d;
    } else if (TYPE_ID == T_TQ1_0) {
      const float d = wf16(b, 52u);
      for (uint i = 0u; i < 32u; ++i) v[i] = float(int(ternary_code(b, 32u * j + i, 32u)) - 1) * d;
    } else {
      for (uint i = 0u; i < 32u; ++i) v[i] = 0.0;
    }
  }
}
