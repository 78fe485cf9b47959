// Weight decoding: the values of one 256-value super-block, 8 at a time.
//
// A row of `cols` values is a run of super-blocks of SBB bytes (the bytes of
// 256 values); a type whose blocks hold fewer values packs several blocks in
// a super-block. `wdec8<T>(sb, g, v)` writes values 8g .. 8g + 7 of the
// super-block at `sb`, with the same operations in the same order as the
// host's row decoders, so both give the same bits. T is the tensor type id of
// the model file. Blocks start at any byte: every field is read bytewise.

#define WT_F32 0
#define WT_BF16 30
#define WT_F8_E4M3 43
#define WT_TQ2_T 144
#define WT_TQK6 145
#define WT_TQK7 146
#define WT_Q8_0 8
#define WT_Q2_K 10
#define WT_Q3_K 11
#define WT_Q4_K 12
#define WT_Q5_K 13
#define WT_Q6_K 14
#define WT_IQ1_S 19
#define WT_IQ1_M 29
#define WT_IQ2_XXS 16
#define WT_IQ2_XS 17
#define WT_IQ2_S 22
#define WT_IQ3_XXS 18
#define WT_IQ3_S 21
#define WT_IQ4_XS 23
#define WT_IQ4_NL 20
#define WT_Q2_0 42
#define WT_TQ1_0 34
#define WT_PTQ1_0 143
#define WT_TQ2_0 35
#define WT_Q4_0 2
#define WT_Q5_0 6
#define WT_Q4_1 3
#define WT_Q5_1 7
#define WT_NVFP4 40

// Bytes of 256 values.
template <int T>
struct WeightType;
#define WEIGHT_TYPE(T, SBB, PATH) \
  template <>                     \
  struct WeightType<T> {          \
    static constexpr int sbb = SBB; \
    static constexpr int path = PATH; \
  };
// Paths: 0 float input, 1 float input over the trellis codebook, 2 int8 input.
WEIGHT_TYPE(WT_F32, 1024, 0)
WEIGHT_TYPE(WT_BF16, 512, 0)
WEIGHT_TYPE(WT_F8_E4M3, 256, 0)
WEIGHT_TYPE(WT_TQ2_T, 68, 1)
WEIGHT_TYPE(WT_TQK6, 52, 1)
WEIGHT_TYPE(WT_TQK7, 60, 1)
WEIGHT_TYPE(WT_Q8_0, 272, 2)
WEIGHT_TYPE(WT_Q2_K, 84, 2)
WEIGHT_TYPE(WT_Q3_K, 110, 2)
WEIGHT_TYPE(WT_Q4_K, 144, 2)
WEIGHT_TYPE(WT_Q5_K, 176, 2)
WEIGHT_TYPE(WT_Q6_K, 210, 2)
WEIGHT_TYPE(WT_IQ1_S, 50, 2)
WEIGHT_TYPE(WT_IQ1_M, 56, 2)
WEIGHT_TYPE(WT_IQ2_XXS, 66, 2)
WEIGHT_TYPE(WT_IQ2_XS, 74, 2)
WEIGHT_TYPE(WT_IQ2_S, 82, 2)
WEIGHT_TYPE(WT_IQ3_XXS, 98, 2)
WEIGHT_TYPE(WT_IQ3_S, 110, 2)
WEIGHT_TYPE(WT_IQ4_XS, 136, 2)
WEIGHT_TYPE(WT_IQ4_NL, 144, 2)
WEIGHT_TYPE(WT_Q2_0, 72, 2)
WEIGHT_TYPE(WT_TQ1_0, 54, 2)
WEIGHT_TYPE(WT_PTQ1_0, 56, 2)
WEIGHT_TYPE(WT_TQ2_0, 66, 2)
WEIGHT_TYPE(WT_Q4_0, 144, 2)
WEIGHT_TYPE(WT_Q5_0, 176, 2)
WEIGHT_TYPE(WT_Q4_1, 160, 2)
WEIGHT_TYPE(WT_Q5_1, 192, 2)
WEIGHT_TYPE(WT_NVFP4, 144, 2)
#undef WEIGHT_TYPE

FORCE_INLINE unsigned wd_u16(const u8* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }
FORCE_INLINE unsigned wd_u32(const u8* p) {
  return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

// E4M3 magnitude of the low seven bits, scaled by 2^-shift.
FORCE_INLINE float wd_e4m3_mag(unsigned b, unsigned shift) {
  const unsigned e = (b >> 3) & 15u, m = b & 7u;
  if (e == 0) return (float)m * __uint_as_float((127u - 9u - shift) << 23);
  return __uint_as_float(((e + 120u - shift) << 23) | (m << 20));
}

// F8_E4M3 values: the NaN codes and negative zero read as +0.
FORCE_INLINE float wd_e4m3(unsigned b) {
  if ((b & 0x7fu) == 0x7fu || b == 0x80u) return 0.0f;
  const float v = wd_e4m3_mag(b, 0);
  return (b & 0x80u) ? -v : v;
}

// E2M1 values doubled, by 4-bit code.
FORCE_INLINE int wd_fp4(unsigned c) {
  const int mag[8] = {0, 1, 2, 3, 4, 6, 8, 12};
  const int v = mag[c & 7u];
  return (c & 8u) ? -v : v;
}

// Base-3 digit n of a packed ternary byte.
FORCE_INLINE int wd_trit(unsigned b, unsigned n) {
  const unsigned pow3[5] = {1, 3, 9, 27, 81};
  const unsigned q = (b * pow3[n]) & 0xffu;
  return (int)((q * 3u) >> 8);
}

FORCE_INLINE int wd_isign(unsigned signs, int j) { return (signs >> j) & 1u ? -1 : 1; }

// Scale and minimum j of the packed Q4_K / Q5_K scales.
FORCE_INLINE void wd_scale_min_k4(int j, const u8* q, unsigned& sc, unsigned& m) {
  if (j < 4) {
    sc = q[j] & 63u;
    m = q[j + 4] & 63u;
  } else {
    sc = (q[j + 4] & 0xFu) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}

// The trellis state of step k of a code stream of L bytes.
FORCE_INLINE unsigned wd_trellis_state(const u8* codes, int L, unsigned k) {
  if (L == 32) {
    const unsigned prev = codes[(k + 31) % 32];
    return ((prev << 8) | codes[k]) & 0x7FFFu;
  }
  const unsigned K = (unsigned)L / 4;
  const unsigned pos = (31 - k) * K;
  const unsigned byte = pos / 8;
  const unsigned w = codes[byte] | ((unsigned)codes[(byte + 1) % L] << 8) | ((unsigned)codes[(byte + 2) % L] << 16);
  return (w >> (pos % 8)) & 0x7FFFu;
}

// Trellis decoding of values 8h .. 8h + 7 of a 128-value block of L code
// bytes against a codebook of 2048 float pairs.
FORCE_INLINE void wd_trellis8(const u8* b, int L, int h, const float* cb, float* v) {
  const float d = h2f((u16)wd_u16(b));
  const u8* codes = b + 2;
  for (int s = 0; s < 2; ++s) {
    const unsigned st = wd_trellis_state(codes, L, (unsigned)(2 * h + s));
    const unsigned hsh = st * 0x9E3779B1u;
    const unsigned i1 = hsh >> 21, i2 = (hsh >> 10) & 2047u;
    v[4 * s] = d * cb[2 * i1];
    v[4 * s + 1] = d * cb[2 * i1 + 1];
    v[4 * s + 2] = d * cb[2 * i2];
    v[4 * s + 3] = d * cb[2 * i2 + 1];
  }
}

// Four signed bytes as one word for __dp4a, the lowest first: from
// registers, and from memory at a 4-byte aligned address.
FORCE_INLINE int i8x4_pack(const signed char* q) {
  return (int)((u32)(u8)q[0] | ((u32)(u8)q[1] << 8) | ((u32)(u8)q[2] << 16) | ((u32)(u8)q[3] << 24));
}
FORCE_INLINE int i8x4_load(const signed char* p) {
#ifdef TORVEX_HOST
  return i8x4_pack(p);
#else
  return *(const int*)p;
#endif
}

// Values 8g .. 8g + 7 of the super-block at `sb` of an integer-path type as
// signed 8-bit codes q with a scale d and an offset m: value j is
// d * q[j] - m, the same bits as the row decoders give (m = 0 for types
// without an offset). d and m hold for 16 values: groups 2k and 2k + 1 of a
// super-block give the same d and m. IQ1_S and IQ1_M codes are eight times
// the grid value plus the sign of their shift, with d an eighth of theirs.
template <int T>
FORCE_INLINE void wdec8i(const u8* sb, int g, signed char* q, float& d, float& m) {
  m = 0.0f;
  if constexpr (T == WT_Q8_0) {
    const u8* b = sb + 34 * (g >> 2);
    d = h2f((u16)wd_u16(b));
    for (int j = 0; j < 8; ++j) q[j] = (signed char)b[2 + 8 * (g & 3) + j];
  } else if constexpr (T == WT_Q4_0 || T == WT_Q4_1) {
    const int bb = T == WT_Q4_0 ? 18 : 20;
    const u8* b = sb + bb * (g >> 2);
    d = h2f((u16)wd_u16(b));
    if constexpr (T == WT_Q4_1) m = -h2f((u16)wd_u16(b + 2));
    const u8* qs = b + (T == WT_Q4_0 ? 2 : 4);
    const int j0 = 8 * (g & 3);
    for (int j = 0; j < 8; ++j) {
      const int i = j0 + j;
      const int c = (int)(i < 16 ? (qs[i] & 0xFu) : (qs[i - 16] >> 4));
      q[j] = (signed char)(T == WT_Q4_0 ? c - 8 : c);
    }
  } else if constexpr (T == WT_Q5_0 || T == WT_Q5_1) {
    const int bb = T == WT_Q5_0 ? 22 : 24;
    const u8* b = sb + bb * (g >> 2);
    d = h2f((u16)wd_u16(b));
    if constexpr (T == WT_Q5_1) m = -h2f((u16)wd_u16(b + 2));
    const int off = T == WT_Q5_0 ? 2 : 4;
    const unsigned qh = wd_u32(b + off);
    const u8* qs = b + off + 4;
    const int j0 = 8 * (g & 3);
    for (int j = 0; j < 8; ++j) {
      const int i = j0 + j;
      const int c = (int)(i < 16 ? ((qs[i] & 0xFu) | (((qh >> i) & 1u) << 4)) : ((qs[i - 16] >> 4) | (((qh >> i) & 1u) << 4)));
      q[j] = (signed char)(T == WT_Q5_0 ? c - 16 : c);
    }
  } else if constexpr (T == WT_Q2_K) {
    // Value i: half = i / 128, shift = 2 * ((i / 32) % 4), part = (i / 16) % 2, l = i % 16.
    const float dd = h2f((u16)wd_u16(sb + 80)), dmin = h2f((u16)wd_u16(sb + 82));
    const int i0 = 8 * g;
    const int half = i0 >> 7, shift = 2 * ((i0 >> 5) & 3), part = (i0 >> 4) & 1, l0 = i0 & 15;
    const unsigned sc = sb[(i0 >> 4)];
    d = dd * (float)(sc & 0xFu);
    m = dmin * (float)(sc >> 4);
    const u8* qs = sb + 16 + 32 * half + 16 * part;
    for (int j = 0; j < 8; ++j) q[j] = (signed char)((qs[l0 + j] >> shift) & 3u);
  } else if constexpr (T == WT_Q3_K) {
    const float dd = h2f((u16)wd_u16(sb + 108));
    const u8* packed = sb + 96;
    const int i0 = 8 * g;
    const int half = i0 >> 7, jj = (i0 >> 5) & 3, sub = (i0 >> 4) & 1, l0 = i0 & 15;
    const int s = 8 * half + 2 * jj + sub;
    const int low = s < 8 ? (packed[s] & 0xF) : (packed[s - 8] >> 4);
    const int high = (packed[8 + (s & 3)] >> (2 * (s >> 2))) & 3;
    d = dd * (float)((low | (high << 4)) - 32);
    const u8* qs = sb + 32 + 32 * half + 16 * sub;
    const u8* hm = sb + 16 * sub;
    const unsigned mask = 1u << (4 * half + jj);
    for (int j = 0; j < 8; ++j) q[j] = (signed char)((int)((qs[l0 + j] >> (2 * jj)) & 3u) - ((hm[l0 + j] & mask) ? 0 : 4));
  } else if constexpr (T == WT_Q4_K || T == WT_Q5_K) {
    const float dd = h2f((u16)wd_u16(sb)), dmin = h2f((u16)wd_u16(sb + 2));
    const int i0 = 8 * g;
    const int chunk = i0 >> 6, hi = (i0 >> 5) & 1, l0 = i0 & 31;
    unsigned sc, mn;
    wd_scale_min_k4(2 * chunk + hi, sb + 4, sc, mn);
    d = dd * (float)sc;
    m = dmin * (float)mn;
    if constexpr (T == WT_Q4_K) {
      const u8* qs = sb + 16 + 32 * chunk;
      for (int j = 0; j < 8; ++j) q[j] = (signed char)(hi ? (qs[l0 + j] >> 4) : (qs[l0 + j] & 0xFu));
    } else {
      const u8* qh = sb + 16;
      const u8* qs = sb + 48 + 32 * chunk;
      const unsigned u = 1u << (2 * chunk + hi);
      for (int j = 0; j < 8; ++j)
        q[j] = (signed char)((hi ? (qs[l0 + j] >> 4) : (qs[l0 + j] & 0xFu)) + ((qh[l0 + j] & u) ? 16u : 0u));
    }
  } else if constexpr (T == WT_Q6_K) {
    const float dd = h2f((u16)wd_u16(sb + 208));
    const int i0 = 8 * g;
    const int half = i0 >> 7, quarter = (i0 >> 5) & 3, l0 = i0 & 31;
    const u8* ql = sb + 64 * half;
    const u8* qh = sb + 128 + 32 * half;
    const signed char* sc = (const signed char*)(sb + 192 + 8 * half);
    d = dd * (float)sc[l0 / 16 + 2 * quarter];
    for (int j = 0; j < 8; ++j) {
      const int l = l0 + j;
      const unsigned lo = quarter == 0 ? (ql[l] & 0xFu) : quarter == 1 ? (ql[l + 32] & 0xFu) : quarter == 2 ? (ql[l] >> 4) : (ql[l + 32] >> 4);
      q[j] = (signed char)((int)(lo | (((qh[l] >> (2 * quarter)) & 3u) << 4)) - 32);
    }
  } else if constexpr (T == WT_IQ1_S) {
    const float dd = h2f((u16)wd_u16(sb));
    const int ib = g >> 2, l = g & 3;
    const unsigned qh = wd_u16(sb + 34 + 2 * ib);
    d = dd * (float)(2 * ((qh >> 12) & 7u) + 1) * 0.125f;
    const int delta = (qh & 0x8000u) ? -1 : 1;
    const unsigned long long e = iq1s_grid[sb[2 + 4 * ib + l] | (((qh >> (3 * l)) & 7u) << 8)];
    for (int j = 0; j < 8; ++j) q[j] = (signed char)(8 * (int)(signed char)(e >> (8 * j)) + delta);
  } else if constexpr (T == WT_IQ1_M) {
    const unsigned s0 = wd_u16(sb + 48), s1 = wd_u16(sb + 50), s2 = wd_u16(sb + 52), s3 = wd_u16(sb + 54);
    const float dd = h2f((u16)(s0 >> 12) | ((s1 >> 8) & 0x00F0u) | ((s2 >> 4) & 0x0F00u) | (s3 & 0xF000u));
    const unsigned scw[4] = {s0, s1, s2, s3};
    const int ib = g >> 2, l = g & 3;
    const unsigned s = scw[ib / 2] >> (6 * (ib % 2));
    d = (l < 2 ? dd * (float)(2 * (s & 7u) + 1) : dd * (float)(2 * ((s >> 3) & 7u) + 1)) * 0.125f;
    const u8* qs = sb + 4 * ib;
    const u8* qh = sb + 32 + 2 * ib;
    const unsigned h = qh[l >> 1];
    const unsigned idx = qs[l] | ((l & 1) ? ((h << 4) & 0x700u) : ((h << 8) & 0x700u));
    const int delta = (h & ((l & 1) ? 0x80u : 0x08u)) ? -1 : 1;
    const unsigned long long e = iq1s_grid[idx];
    for (int j = 0; j < 8; ++j) q[j] = (signed char)(8 * (int)(signed char)(e >> (8 * j)) + delta);
  } else if constexpr (T == WT_IQ2_XXS) {
    const float dd = h2f((u16)wd_u16(sb));
    const int ib = g >> 2, l = g & 3;
    const unsigned a0 = wd_u32(sb + 2 + 8 * ib), a1 = wd_u32(sb + 6 + 8 * ib);
    d = dd * (0.5f + (float)(a1 >> 28)) * 0.25f;
    const unsigned long long e = iq2xxs_grid[(a0 >> (8 * l)) & 0xFFu];
    const unsigned signs = ksigns_iq2xs[(a1 >> (7 * l)) & 127u];
    for (int j = 0; j < 8; ++j) q[j] = (signed char)((int)(u8)(e >> (8 * j)) * wd_isign(signs, j));
  } else if constexpr (T == WT_IQ2_XS) {
    const float dd = h2f((u16)wd_u16(sb));
    const int ib = g >> 2, l = g & 3;
    const unsigned scb = sb[66 + ib];
    d = dd * (0.5f + (float)(l < 2 ? (scb & 0xFu) : (scb >> 4))) * 0.25f;
    const unsigned code = wd_u16(sb + 2 + 2 * g);
    const unsigned long long e = iq2xs_grid[code & 511u];
    const unsigned signs = ksigns_iq2xs[code >> 9];
    for (int j = 0; j < 8; ++j) q[j] = (signed char)((int)(u8)(e >> (8 * j)) * wd_isign(signs, j));
  } else if constexpr (T == WT_IQ2_S) {
    const float dd = h2f((u16)wd_u16(sb));
    const int ib = g >> 2, l = g & 3;
    const unsigned scb = sb[74 + ib];
    d = dd * (0.5f + (float)(l < 2 ? (scb & 0xFu) : (scb >> 4))) * 0.25f;
    const unsigned qh = sb[66 + ib];
    const unsigned long long e = iq2s_grid[sb[2 + 4 * ib + l] | ((qh << (8 - 2 * l)) & 0x300u)];
    const unsigned signs = sb[34 + 4 * ib + l];
    for (int j = 0; j < 8; ++j) q[j] = (signed char)((int)(u8)(e >> (8 * j)) * wd_isign(signs, j));
  } else if constexpr (T == WT_IQ3_XXS) {
    const float dd = h2f((u16)wd_u16(sb));
    const int ib = g >> 2, l = g & 3;
    const unsigned aux = wd_u32(sb + 66 + 4 * ib);
    d = dd * (0.5f + (float)(aux >> 28)) * 0.5f;
    const unsigned signs = ksigns_iq2xs[(aux >> (7 * l)) & 127u];
    const unsigned g1 = iq3xxs_grid[sb[2 + 8 * ib + 2 * l]], g2 = iq3xxs_grid[sb[2 + 8 * ib + 2 * l + 1]];
    for (int j = 0; j < 4; ++j) {
      q[j] = (signed char)((int)(u8)(g1 >> (8 * j)) * wd_isign(signs, j));
      q[j + 4] = (signed char)((int)(u8)(g2 >> (8 * j)) * wd_isign(signs, j + 4));
    }
  } else if constexpr (T == WT_IQ3_S) {
    const float dd = h2f((u16)wd_u16(sb));
    const int ib = g >> 2, l = g & 3;
    const unsigned nib = (sb[106 + ib / 2] >> (4 * (ib % 2))) & 0xFu;
    d = dd * (float)(1 + 2 * (int)nib);
    const unsigned qh = sb[66 + ib];
    const u8* qs = sb + 2 + 8 * ib;
    const unsigned g1 = iq3s_grid[qs[2 * l] | ((qh << (8 - 2 * l)) & 256u)];
    const unsigned g2 = iq3s_grid[qs[2 * l + 1] | ((qh << (7 - 2 * l)) & 256u)];
    const unsigned signs = sb[74 + 4 * ib + l];
    for (int j = 0; j < 4; ++j) {
      q[j] = (signed char)((int)(u8)(g1 >> (8 * j)) * wd_isign(signs, j));
      q[j + 4] = (signed char)((int)(u8)(g2 >> (8 * j)) * wd_isign(signs, j + 4));
    }
  } else if constexpr (T == WT_IQ4_XS) {
    const float dd = h2f((u16)wd_u16(sb));
    const unsigned scales_h = wd_u16(sb + 2);
    const int ib = g >> 2, j0 = 8 * (g & 3);
    const int ls = (int)(((sb[4 + ib / 2] >> (4 * (ib % 2))) & 0xFu) | (((scales_h >> (2 * ib)) & 3u) << 4));
    d = dd * (float)(ls - 32);
    const u8* qs = sb + 8 + 16 * ib;
    for (int j = 0; j < 8; ++j) {
      const int i = j0 + j;
      q[j] = kvalues_iq4nl[i < 16 ? (qs[i] & 0xFu) : (qs[i - 16] >> 4)];
    }
  } else if constexpr (T == WT_IQ4_NL) {
    const u8* b = sb + 18 * (g >> 2);
    d = h2f((u16)wd_u16(b));
    const int j0 = 8 * (g & 3);
    for (int j = 0; j < 8; ++j) {
      const int i = j0 + j;
      q[j] = kvalues_iq4nl[i < 16 ? (b[2 + i] & 0xFu) : (b[2 + i - 16] >> 4)];
    }
  } else if constexpr (T == WT_Q2_0) {
    const u8* b = sb + 18 * (g >> 3);
    d = h2f((u16)wd_u16(b));
    const int i0 = 8 * (g & 7);
    for (int j = 0; j < 8; ++j) {
      const int i = i0 + j;
      q[j] = (signed char)((int)((b[2 + i / 4] >> (2 * (i % 4))) & 3u) - 1);
    }
  } else if constexpr (T == WT_TQ1_0) {
    // 160 values from qs[0..31] (5 digits each), 80 from qs[32..47], 16 from qh.
    d = h2f((u16)wd_u16(sb + 52));
    for (int j = 0; j < 8; ++j) {
      const int i = 8 * g + j;
      int t;
      if (i < 160) t = wd_trit(sb[i % 32], (unsigned)(i / 32));
      else if (i < 240) t = wd_trit(sb[32 + (i - 160) % 16], (unsigned)((i - 160) / 16));
      else t = wd_trit(sb[48 + (i - 240) % 4], (unsigned)((i - 240) / 4));
      q[j] = (signed char)(t - 1);
    }
  } else if constexpr (T == WT_PTQ1_0) {
    // Per 128 values: 80 from qs[0..15], 40 from qs[16..23], 8 from qh.
    const u8* b = sb + 28 * (g >> 4);
    d = h2f((u16)wd_u16(b + 26));
    for (int j = 0; j < 8; ++j) {
      const int i = 8 * (g & 15) + j;
      int t;
      if (i < 80) t = wd_trit(b[i % 16], (unsigned)(i / 16));
      else if (i < 120) t = wd_trit(b[16 + (i - 80) % 8], (unsigned)((i - 80) / 8));
      else t = wd_trit(b[24 + (i - 120) % 2], (unsigned)((i - 120) / 2));
      q[j] = (signed char)(t - 1);
    }
  } else if constexpr (T == WT_TQ2_0) {
    d = h2f((u16)wd_u16(sb + 64));
    const int i0 = 8 * g;
    const int grp = i0 >> 7, l = (i0 >> 5) & 3, m0 = i0 & 31;
    for (int j = 0; j < 8; ++j) q[j] = (signed char)((int)((sb[32 * grp + m0 + j] >> (2 * l)) & 3u) - 1);
  } else if constexpr (T == WT_NVFP4) {
    const u8* b = sb + 36 * (g >> 3);
    const int i0 = 8 * (g & 7);
    const int k = i0 >> 4, hi = (i0 >> 3) & 1;
    const unsigned sbyte = b[k];
    d = sbyte == 0x7Fu ? 0.0f : wd_e4m3_mag(sbyte, 1);
    for (int j = 0; j < 8; ++j) {
      const unsigned c = b[4 + 8 * k + j];
      q[j] = (signed char)wd_fp4(hi ? (c >> 4) : (c & 0xFu));
    }
  }
}

// Values 8g .. 8g + 7 of the super-block at `sb`. `cb` is the trellis
// codebook (read only by the trellis types).
template <int T>
FORCE_INLINE void wdec8(const u8* sb, int g, float* v, const float* cb) {
  if constexpr (T == WT_F32) {
    for (int j = 0; j < 8; ++j) v[j] = __uint_as_float(wd_u32(sb + 32 * g + 4 * j));
  } else if constexpr (T == WT_BF16) {
    for (int j = 0; j < 8; ++j) {
      unsigned h = wd_u16(sb + 16 * g + 2 * j);
      if ((h & 0x7FFFu) > 0x7F80u) h |= 0x0040u;
      v[j] = __uint_as_float(h << 16);
    }
  } else if constexpr (T == WT_F8_E4M3) {
    for (int j = 0; j < 8; ++j) v[j] = wd_e4m3(sb[8 * g + j]);
  } else if constexpr (T == WT_TQ2_T) {
    wd_trellis8(sb + 34 * (g >> 4), 32, g & 15, cb, v);
  } else if constexpr (T == WT_TQK6) {
    wd_trellis8(sb + 26 * (g >> 4), 24, g & 15, cb, v);
  } else if constexpr (T == WT_TQK7) {
    wd_trellis8(sb + 30 * (g >> 4), 28, g & 15, cb, v);
  } else {
    static_assert(WeightType<T>::path == 2, "a weight type without a decoder");
    signed char q[8];
    float d, m;
    wdec8i<T>(sb, g, q, d, m);
    for (int j = 0; j < 8; ++j) v[j] = d * (float)q[j] - m;
  }
}
