// Integer codes of a weight group for the int8 products: `codes32` gives
// the 32 values of group g as signed byte codes (four to a word, value 4k
// in the low byte of word k) with, per half of 16 values, a scale and an
// offset: value i = d[i / 16] * code i + m[i / 16]. It answers false for a
// type without integer codes; the product then reads the float decoding.
// Needs weights.glsl first.
#extension GL_EXT_spirv_intrinsics : require

// acc + the dot product of the four signed bytes of a and of b, saturated.
spirv_instruction(extensions = ["SPV_KHR_integer_dot_product"], capabilities = [6019, 6018], id = 4453)
int sdot4_acc_sat(uint a, uint b, int acc, spirv_literal int packed_format);

uint pack_codes(int a, int b, int c, int d) {
  return uint(a & 255) | (uint(b & 255) << 8) | (uint(c & 255) << 16) | (uint(d & 255) << 24);
}

bool has_int_codes() {
  return TYPE_ID == T_Q8_0 || TYPE_ID == T_Q4_0 || TYPE_ID == T_Q4_1 || TYPE_ID == T_Q5_0 || TYPE_ID == T_Q5_1 ||
         TYPE_ID == T_IQ4_NL || TYPE_ID == T_Q2_K || TYPE_ID == T_Q3_K || TYPE_ID == T_Q4_K || TYPE_ID == T_Q5_K ||
         TYPE_ID == T_Q6_K || TYPE_ID == T_IQ4_XS;
}

bool codes32(uint64_t row, uint g, out uint q[8], out vec2 d, out vec2 m) {
  int c[32];
  d = vec2(0.0);
  m = vec2(0.0);
  for (uint k = 0u; k < 8u; ++k) q[k] = 0u;
  if (!has_int_codes()) return false;
  if (TYPE_ID == T_Q4_0 || TYPE_ID == T_Q4_1 || TYPE_ID == T_Q5_0 || TYPE_ID == T_Q5_1 || TYPE_ID == T_Q8_0 ||
      TYPE_ID == T_IQ4_NL) {
    const uint64_t b = row + uint64_t(g) * uint64_t(BYTES256 / 8u);
    d = vec2(wf16(b, 0u));
    if (TYPE_ID == T_Q8_0) {
      for (uint i = 0u; i < 32u; ++i) c[i] = wsb(b, 2u + i);
    } else if (TYPE_ID == T_Q4_0 || TYPE_ID == T_IQ4_NL) {
      for (uint i = 0u; i < 16u; ++i) {
        const uint x = wb(b, 2u + i);
        c[i] = TYPE_ID == T_Q4_0 ? int(x & 15u) - 8 : kvalues_iq4nl[x & 15u];
        c[i + 16u] = TYPE_ID == T_Q4_0 ? int(x >> 4) - 8 : kvalues_iq4nl[x >> 4];
      }
    } else if (TYPE_ID == T_Q4_1) {
      m = vec2(wf16(b, 2u));
      for (uint i = 0u; i < 16u; ++i) {
        const uint x = wb(b, 4u + i);
        c[i] = int(x & 15u);
        c[i + 16u] = int(x >> 4);
      }
    } else {
      const bool with_min = TYPE_ID == T_Q5_1;
      if (with_min) m = vec2(wf16(b, 2u));
      const uint at = with_min ? 4u : 2u;
      const uint qh = wu32(b, at);
      const int off = with_min ? 0 : 16;
      for (uint i = 0u; i < 16u; ++i) {
        const uint x = wb(b, at + 4u + i);
        c[i] = int((x & 15u) | (((qh >> i) & 1u) << 4)) - off;
        c[i + 16u] = int((x >> 4) | (((qh >> (i + 16u)) & 1u) << 4)) - off;
      }
    }
  } else {
    const uint64_t b = row + uint64_t(g / 8u) * uint64_t(BYTES256);
    const uint j = g % 8u;
    if (TYPE_ID == T_Q4_K || TYPE_ID == T_Q5_K) {
      const float dd = wf16(b, 0u), dmin = wf16(b, 2u);
      float sc, mn;
      k_scale_min(b + 4ul, j, sc, mn);
      d = vec2(dd * sc);
      m = vec2(-(dmin * mn));
      const uint shift = 4u * (j & 1u);
      for (uint i = 0u; i < 32u; ++i) {
        if (TYPE_ID == T_Q4_K) c[i] = int((wb(b, 16u + 32u * (j / 2u) + i) >> shift) & 15u);
        else c[i] = int(((wb(b, 48u + 32u * (j / 2u) + i) >> shift) & 15u) | (((wb(b, 16u + i) >> j) & 1u) << 4));
      }
    } else if (TYPE_ID == T_Q6_K) {
      const float dd = wf16(b, 208u);
      const uint h = j / 4u, jj = j % 4u;
      const uint ql = 64u * h + 32u * (jj & 1u), lshift = 4u * (jj >> 1), hshift = 2u * jj;
      d = vec2(dd * float(wsb(b, 192u + 8u * h + 2u * jj)), dd * float(wsb(b, 192u + 8u * h + 1u + 2u * jj)));
      for (uint i = 0u; i < 32u; ++i)
        c[i] = int(((wb(b, ql + i) >> lshift) & 15u) | (((wb(b, 128u + 32u * h + i) >> hshift) & 3u) << 4)) - 32;
    } else if (TYPE_ID == T_Q2_K) {
      const float dd = wf16(b, 80u), dmin = wf16(b, 82u);
      const uint h = j / 4u, shift = 2u * (j % 4u);
      for (uint part = 0u; part < 2u; ++part) {
        const uint sc = wb(b, 8u * h + 2u * (j % 4u) + part);
        d[part] = dd * float(sc & 15u);
        m[part] = -(dmin * float(sc >> 4));
        for (uint i = 0u; i < 16u; ++i) c[16u * part + i] = int((wb(b, 16u + 32u * h + 16u * part + i) >> shift) & 3u);
      }
    } else if (TYPE_ID == T_Q3_K) {
      const float dd = wf16(b, 108u);
      const uint h = j / 4u, jj = j % 4u, shift = 2u * jj, mask = 1u << (4u * h + jj);
      for (uint part = 0u; part < 2u; ++part) {
        d[part] = dd * float(q3_scale(b + 96ul, 8u * h + 2u * jj + part));
        for (uint i = 0u; i < 16u; ++i) {
          const uint x = (wb(b, 32u + 32u * h + 16u * part + i) >> shift) & 3u;
          c[16u * part + i] = int(x) - ((wb(b, 16u * part + i) & mask) != 0u ? 0 : 4);
        }
      }
    } else {  // IQ4_XS
      const float dd = wf16(b, 0u);
      const uint sh = wu16(b, 2u);
      const int ls = int(((wb(b, 4u + j / 2u) >> (4u * (j % 2u))) & 15u) | (((sh >> (2u * j)) & 3u) << 4));
      d = vec2(dd * float(ls - 32));
      for (uint i = 0u; i < 16u; ++i) {
        const uint x = wb(b, 8u + 16u * j + i);
        c[i] = kvalues_iq4nl[x & 15u];
        c[i + 16u] = kvalues_iq4nl[x >> 4];
      }
    }
  }
  for (uint k = 0u; k < 8u; ++k) q[k] = pack_codes(c[4u * k], c[4u * k + 1u], c[4u * k + 2u], c[4u * k + 3u]);
  return true;
}
