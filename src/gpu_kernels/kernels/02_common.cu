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
