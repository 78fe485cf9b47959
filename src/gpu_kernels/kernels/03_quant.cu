// The int8 activation layout: signed codes of all rows first, then one float
// scale per 32 values. quant8 is the step every writer uses.

FORCE_INLINE int round_even(float v) { return __float2int_rn(v); }

// Quantises the 8 values v of a row starting at index i (a multiple of 8):
// codes at q + i, the group's scale at scales[i / 32]. The four lanes of a
// group exchange their largest magnitude; `mask` holds the lanes that take
// part (whole groups of four). Under LLAMA_Q8 the signed extreme of the
// warp's participating lanes (up to 256 values) sets one scale for all.
FORCE_INLINE void quant8(const float v[8], signed char* q, float* scales, int i, unsigned mask) {
  const int lane = threadIdx.x & 31;
#if LLAMA_Q8
  float best = v[0];
  int bi = i;
  for (int j = 1; j < 8; ++j)
    if (fabsf(v[j]) > fabsf(best)) {
      best = v[j];
      bi = i + j;
    }
  for (int o = 1; o < 32; o <<= 1) {
    const float ob = __shfl_xor_sync(mask, best, o);
    const int oi = __shfl_xor_sync(mask, bi, o);
    if (!((mask >> (lane ^ o)) & 1u)) continue;  // no values there
    if (fabsf(ob) > fabsf(best) || (fabsf(ob) == fabsf(best) && oi < bi)) {
      best = ob;
      bi = oi;
    }
  }
  const float inv = best != 0.0f ? -127.0f / best : 0.0f;
  const float scale = inv != 0.0f ? 1.0f / inv : 0.0f;
#else
  float mx = 0.0f;
  for (int j = 0; j < 8; ++j) mx = fmaxf(mx, fabsf(v[j]));
  mx = fmaxf(mx, __shfl_xor_sync(mask, mx, 1));
  mx = fmaxf(mx, __shfl_xor_sync(mask, mx, 2));
  const float scale = mx / 127.0f;
  const float inv = mx != 0.0f ? 127.0f / mx : 0.0f;
#endif
  u32 lo = 0, hi = 0;
  for (int j = 0; j < 4; ++j) lo |= (u32)(round_even(v[j] * inv) & 0xff) << (8 * j);
  for (int j = 0; j < 4; ++j) hi |= (u32)(round_even(v[4 + j] * inv) & 0xff) << (8 * j);
  u32* dst = (u32*)(q + i);
  dst[0] = lo;
  dst[1] = hi;
  if ((lane & 3) == 0) scales[i / 32] = scale;
}

// Quantises the 8-value steps i = 8t, 8t + 8 * blockDim.x, ... below n of one
// row: `row` holds the floats, codes at q, scales at scales. Every thread of
// the block calls it (the participation mask is a ballot).
FORCE_INLINE void quant_row(const float* row, signed char* q, float* scales, int n) {
  for (int base = 0; base < n; base += 8 * blockDim.x) {
    const int i = base + 8 * threadIdx.x;
    const unsigned mask = __ballot_sync(0xffffffffu, i < n);
    if (i < n) {
      float v[8];
      for (int j = 0; j < 8; ++j) v[j] = row[i + j];
      quant8(v, q, scales, i, mask);
    }
  }
}

// Row blockIdx.x of `x` (rows xs floats apart) into the int8 layout of
// gridDim.x rows of n values at out.
KERNEL void quant_xq(const float* x, int xs, int n, signed char* out) {
  const int r = blockIdx.x;
  const long long rows = gridDim.x;
  quant_row(x + (long long)r * xs, out + (long long)r * n, (float*)(out + rows * n) + (long long)r * (n / 32), n);
  __syncthreads();
}

// Blockwise Hadamard rotation: block k rotates values k*bs .. k*bs+bs-1 of
// the flattened rows, after the optional column permutation, SwiGLU with u
// and the sign vector s.
KERNEL void hadamard(const float* x, const float* u, const float* s, const unsigned* perm, float* out, u64 n,
                     u64 bs, float scale) {
  __shared__ float sh[4096];
  const u64 b0 = (u64)blockIdx.x * bs;
  const u64 r0 = b0 / n * n;
  for (u64 j = threadIdx.x; j < bs; j += blockDim.x) {
    const u64 i = b0 + j, c = i - r0;
    float v = perm ? x[r0 + perm[c]] : x[i];
    if (u) v = silu(v) * u[i];
    sh[j] = v * s[c];
  }
  __syncthreads();
  for (u64 len = 1; len < bs; len <<= 1) {
    for (u64 q = threadIdx.x; q < bs / 2; q += blockDim.x) {
      const u64 a = q / len * 2 * len + q % len;
      const float p = sh[a], m = sh[a + len];
      sh[a] = p + m;
      sh[a + len] = p - m;
    }
    __syncthreads();
  }
  for (u64 j = threadIdx.x; j < bs; j += blockDim.x) out[b0 + j] = sh[j] * scale;
}

// The largest value and the lowest index among equals over the warp.
FORCE_INLINE void amax_warp(float& b, int& bi) {
  for (int o = 16; o > 0; o >>= 1) {
    const float v = __shfl_xor_sync(0xffffffffu, b, o);
    const int vi = __shfl_xor_sync(0xffffffffu, bi, o);
    if (v > b || (v == b && vi < bi)) {
      b = v;
      bi = vi;
    }
  }
}

// The largest value and the lowest index among equals over the block;
// (b, bi) hold the thread's candidate and end as the block's answer in
// thread 0. `none` is the index meaning "no value".
FORCE_INLINE void amax_reduce(float& b, int& bi, int none) {
  __shared__ float sv[32];
  __shared__ int si[32];
  amax_warp(b, bi);
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = blockDim.x >> 5;
  if (lane == 0) {
    sv[warp] = b;
    si[warp] = bi;
  }
  __syncthreads();
  if (warp == 0) {
    b = lane < warps ? sv[lane] : -__int_as_float(0x7f800000);
    bi = lane < warps ? si[lane] : none;
    amax_warp(b, bi);
  }
}

// Block (p, r): the best of row r's values p*256 + t, stepping by 16384,
// into pair r*64 + p of part.
KERNEL void argmax_part(const float* x, int n, int2* part) {
  const int p = blockIdx.x, r = blockIdx.y;
  const float* row = x + (long long)r * n;
  float b = -__int_as_float(0x7f800000);
  int bi = n;
  for (int i = p * 256 + threadIdx.x; i < n; i += 64 * 256)
    if (row[i] > b || bi == n) {
      b = row[i];
      bi = i;
    }
  amax_reduce(b, bi, n);
  if (threadIdx.x == 0) part[r * 64 + p] = make_int2(__float_as_int(b), bi);
}

KERNEL void argmax_rows(const int2* part, int n, int* out) {
  const int r = blockIdx.x;
  const int2 mine = part[r * 64 + threadIdx.x];
  float b = __int_as_float(mine.x);
  int bi = mine.y;
  amax_reduce(b, bi, n);
  if (threadIdx.x == 0) out[r] = bi;
}
