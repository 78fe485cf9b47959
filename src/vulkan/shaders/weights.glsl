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
           T_Q3_K = 11u, T_Q4_K = 12u, T_Q5_K = 13u, T_Q6_K = 14u, T_IQ4_NL = 20u, T_IQ4_XS = 23u, T_BF16 = 30u;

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
    } else {
      for (uint i = 0u; i < 32u; ++i) v[i] = 0.0;
    }
  }
}
