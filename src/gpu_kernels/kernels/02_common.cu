// Helpers every kernel family may use: bfloat16, warp and block sums.

// bfloat16 <-> float; NaN stays a quiet NaN of the same sign.
FORCE_INLINE float bf2f(u16 b) { return __uint_as_float((u32)b << 16); }
FORCE_INLINE u16 f2bf(float f) {
  u32 u = __float_as_uint(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return (u16)((u >> 16) | 0x40u);
  u += 0x7fffu + ((u >> 16) & 1u);
  return (u16)(u >> 16);
}

FORCE_INLINE float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}
FORCE_INLINE float warp_max(float v) {
  for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, o));
  return v;
}

// The sum of v over the block (blockDim.x a multiple of 32, at most 1024),
// returned to every thread. `scratch` holds 32 floats of shared memory; the
// call ends with a barrier, so scratch can be reused right away.
FORCE_INLINE float block_sum(float v, float* scratch) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = blockDim.x >> 5;
  v = warp_sum(v);
  if (lane == 0) scratch[warp] = v;
  __syncthreads();
  v = lane < warps ? scratch[lane] : 0.0f;
  v = warp_sum(v);
  __syncthreads();
  return v;
}
FORCE_INLINE float block_max(float v, float* scratch) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = blockDim.x >> 5;
  v = warp_max(v);
  if (lane == 0) scratch[warp] = v;
  __syncthreads();
  v = lane < warps ? scratch[lane] : -__int_as_float(0x7f800000);
  v = warp_max(v);
  __syncthreads();
  return v;
}

FORCE_INLINE float sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }
FORCE_INLINE float silu(float v) { return v / (1.0f + expf(-v)); }

#if GEMM_WMMA
// D[16x16] += A.B^T on the matrix cores of the wave (the prelude's WMMA
// tiles): a and b point at the first of 16 rows of 16 halves each, `ap` and
// `bp` halves apart, each row 16-byte aligned. Element i of d is
// D[TORVEX_WMMA_ROW(i, lane)][lane mod 16].
FORCE_INLINE void wmma_f16_16x16x16(float d[8], const u16* a, int ap, const u16* b, int bp) {
  const int lane = threadIdx.x & 31, r = lane & 15, k0 = TORVEX_WMMA_K0(lane);
  torvex_hip::wmma_floats c;
  for (int i = 0; i < 8; ++i) c[i] = d[i];
  c = torvex_hip::wmma_mma(torvex_hip::wmma_load(a + r * ap + k0), torvex_hip::wmma_load(b + r * bp + k0), c);
  for (int i = 0; i < 8; ++i) d[i] = c[i];
}
// The same with the second operand stored k-major: b points at its value for
// k 0 of column 0, the k rows `bp` halves apart (lane n reads down column n).
FORCE_INLINE void wmma_f16_16x16x16_bcols(float d[8], const u16* a, int ap, const u16* b, int bp) {
  const int lane = threadIdx.x & 31, r = lane & 15, k0 = TORVEX_WMMA_K0(lane);
  torvex_hip::wmma_floats c;
  for (int i = 0; i < 8; ++i) c[i] = d[i];
  c = torvex_hip::wmma_mma(torvex_hip::wmma_load(a + r * ap + k0), torvex_hip::wmma_load_strided(b + k0 * bp + r, bp),
                           c);
  for (int i = 0; i < 8; ++i) d[i] = c[i];
}
#endif
