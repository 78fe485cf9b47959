// The wrappers of 01_asm.cu for AMD GPUs (hipRTC, behind the compatibility
// prelude that defines TORVEX_HIP): the same signatures and results without
// inline assembly. A wave is 32 lanes there, numbered as a CUDA warp's, so the
// warp-wide products and matrix loads exchange their fragments by shuffles in
// the documented layouts.
#ifdef TORVEX_HIP
// IEEE half <-> float, round to nearest even.
FORCE_INLINE float h2f(u16 h) { return (float)__builtin_bit_cast(_Float16, h); }
FORCE_INLINE u16 f2h(float f) { return __builtin_bit_cast(u16, (_Float16)f); }
FORCE_INLINE void prefetch_l2(const void* p) { (void)p; }
FORCE_INLINE void kernel_trap() { __builtin_trap(); }

// Lane l's register of a fragment held by lane `from`.
FORCE_INLINE u32 hip_lane_word(u32 v, int from) { return __shfl_sync(0xffffffffu, v, from); }
FORCE_INLINE const u16* hip_lane_row(const void* p, int from) {
  const unsigned long long a = (unsigned long long)p;
  const u32 lo = hip_lane_word((u32)a, from), hi = hip_lane_word((u32)(a >> 32), from);
  return (const u16*)(((unsigned long long)hi << 32) | lo);
}
FORCE_INLINE float hip_half_lo(u32 v) { return h2f((u16)(v & 0xffffu)); }
FORCE_INLINE float hip_half_hi(u32 v) { return h2f((u16)(v >> 16)); }

// D = A B + C, m16n8k8 over f16 (layouts in 01_asm.cu): lane 4g + j holds
// A's columns 2j, 2j + 1 of rows g and g + 8, and B's rows 2j, 2j + 1 of
// column g.
FORCE_INLINE void mma_f16_16x8x8(float d[4], const u32 a[2], u32 b, const float c[4]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, k = lane & 3;
  float r0 = c[0], r1 = c[1], r2 = c[2], r3 = c[3];
  for (int j = 0; j < 4; ++j) {
    const u32 a0 = hip_lane_word(a[0], 4 * g + j), a1 = hip_lane_word(a[1], 4 * g + j);
    const u32 b0 = hip_lane_word(b, 4 * (2 * k) + j), b1 = hip_lane_word(b, 4 * (2 * k + 1) + j);
    r0 += hip_half_lo(a0) * hip_half_lo(b0) + hip_half_hi(a0) * hip_half_hi(b0);
    r1 += hip_half_lo(a0) * hip_half_lo(b1) + hip_half_hi(a0) * hip_half_hi(b1);
    r2 += hip_half_lo(a1) * hip_half_lo(b0) + hip_half_hi(a1) * hip_half_hi(b0);
    r3 += hip_half_lo(a1) * hip_half_lo(b1) + hip_half_hi(a1) * hip_half_hi(b1);
  }
  d[0] = r0;
  d[1] = r1;
  d[2] = r2;
  d[3] = r3;
}
FORCE_INLINE void mma_f16_16x8x16(float d[4], const u32 a[4], const u32 b[2], const float c[4]) {
  float t[4];
  const u32 lo[2] = {a[0], a[1]}, hi[2] = {a[2], a[3]};
  mma_f16_16x8x8(t, lo, b[0], c);
  mma_f16_16x8x8(d, hi, b[1], t);
}
// m8n8k4 over f16 (layouts in 01_asm.cu): lane 4p + r (r < 4) and lane
// 4p + 12 + r (r >= 4) hold row r of quad pair p's A and column r of its B.
FORCE_INLINE int hip_pair_lane(int lane, int r) { return 4 * ((lane >> 2) & 3) + (r & 3) + 16 * (r >> 2); }
FORCE_INLINE float hip_dot4(u32 a0, u32 a1, u32 b0, u32 b1, float c) {
  c += hip_half_lo(a0) * hip_half_lo(b0);
  c += hip_half_hi(a0) * hip_half_hi(b0);
  c += hip_half_lo(a1) * hip_half_lo(b1);
  return c + hip_half_hi(a1) * hip_half_hi(b1);
}
FORCE_INLINE void mma_f16_8x8x4(float d[8], const u32 a[2], const u32 b[2], const float c[8]) {
  const int lane = threadIdx.x & 31;
  u32 ar[2][2], bc[4][2];
  for (int e = 0; e < 2; ++e) {
    const int from = hip_pair_lane(lane, (lane & 1) + 2 * e + 4 * (lane >> 4));
    ar[e][0] = hip_lane_word(a[0], from);
    ar[e][1] = hip_lane_word(a[1], from);
  }
  for (int f = 0; f < 4; ++f) {
    const int from = hip_pair_lane(lane, 4 * (f >> 1) + (lane & 2) + (f & 1));
    bc[f][0] = hip_lane_word(b[0], from);
    bc[f][1] = hip_lane_word(b[1], from);
  }
  for (int i = 0; i < 8; ++i) {
    const int e = (i >> 1) & 1, f = (i & 1) | ((i >> 2) << 1);
    d[i] = hip_dot4(ar[e][0], ar[e][1], bc[f][0], bc[f][1], c[i]);
  }
}
// Two f16 fused multiply-adds on packed halves.
FORCE_INLINE u32 fma_f16x2(u32 a, u32 b, u32 c) {
  const u16 lo = f2h(fmaf(hip_half_lo(a), hip_half_lo(b), hip_half_lo(c)));
  const u16 hi = f2h(fmaf(hip_half_hi(a), hip_half_hi(b), hip_half_hi(c)));
  return (u32)lo | ((u32)hi << 16);
}
// m16n8k32 over signed bytes: lane 4g + j holds A's columns 4j .. 4j + 3
// (a[0], a[1]) and 16 + 4j .. (a[2], a[3]) of rows g and g + 8, and B's rows
// 4j .. (b[0]) and 16 + 4j .. (b[1]) of column g.
FORCE_INLINE void mma_s8_16x8x32(int d[4], const u32 a[4], const u32 b[2], const int c[4]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, k = lane & 3;
  int r0 = c[0], r1 = c[1], r2 = c[2], r3 = c[3];
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < 4; ++j) {
      const int a0 = (int)hip_lane_word(a[2 * h], 4 * g + j), a1 = (int)hip_lane_word(a[2 * h + 1], 4 * g + j);
      const int b0 = (int)hip_lane_word(b[h], 4 * (2 * k) + j), b1 = (int)hip_lane_word(b[h], 4 * (2 * k + 1) + j);
      r0 = __dp4a(a0, b0, r0);
      r1 = __dp4a(a0, b1, r1);
      r2 = __dp4a(a1, b0, r2);
      r3 = __dp4a(a1, b1, r3);
    }
  d[0] = r0;
  d[1] = r1;
  d[2] = r2;
  d[3] = r3;
}

// ldmatrix: lane 8i + r gives row r of matrix i; register i of lane l is
// row l / 4, columns 2 (l % 4), + 1 (transposed: rows 2 (l % 4), + 1 of
// column l / 4).
FORCE_INLINE void hip_ldmatrix(u32* r, int count, const void* row, bool trans) {
  const int lane = threadIdx.x & 31, q = lane & 3, n = lane >> 2;
  for (int i = 0; i < count; ++i) {
    if (!trans) {
      const u16* p = hip_lane_row(row, 8 * i + n);
      r[i] = (u32)p[2 * q] | ((u32)p[2 * q + 1] << 16);
    } else {
      const u16* p0 = hip_lane_row(row, 8 * i + 2 * q);
      const u16* p1 = hip_lane_row(row, 8 * i + 2 * q + 1);
      r[i] = (u32)p0[n] | ((u32)p1[n] << 16);
    }
  }
}
FORCE_INLINE void ldmatrix_x4(u32 r[4], const void* row) { hip_ldmatrix(r, 4, row, false); }
FORCE_INLINE void ldmatrix_x2(u32 r[2], const void* row) { hip_ldmatrix(r, 2, row, false); }
FORCE_INLINE void ldmatrix_x4_trans(u32 r[4], const void* row) { hip_ldmatrix(r, 4, row, true); }
FORCE_INLINE void ldmatrix_x2_trans(u32 r[2], const void* row) { hip_ldmatrix(r, 2, row, true); }

// The 16-byte global-to-shared copies are plain copies.
FORCE_INLINE void cp_async_16(void* dst, const void* src) { *(uint4*)dst = *(const uint4*)src; }
FORCE_INLINE void cp_async_commit() {}
FORCE_INLINE void cp_async_wait_all() {}
#endif
