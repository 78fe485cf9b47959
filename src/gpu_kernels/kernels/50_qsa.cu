// The block-sparse attention's indexer: pooled keys of 4-position blocks
// (with a ring of the last 32 raw keys), the block scores of each query row,
// and the selection of the best `top` blocks by radix select, as cell lists
// or block masks.

// Block i completes block b = step[0] / 4 + i when the call's keys reach
// its end: the mean of its four raw keys, RMS-normed and rotated at 4b.
// Block 0 then keeps the call's last 32 raw keys in the ring.
KERNEL void qsa_pool(const float* ik, float* ring, float* pool, const float* w, const int* step, int t, int n_rot,
                     float base, float eps) {
  __shared__ float scratch[32], y[128];
  const int d = threadIdx.x, p0 = step[0], b = p0 / 4 + (int)blockIdx.x;
  if (4 * b + 4 <= p0 + t) {
    float x = 0.0f;
    for (int p = 4 * b; p < 4 * b + 4; ++p)
      x += (p < p0 ? ring[(p % 32) * 128 + d] : ik[(long long)(p - p0) * 128 + d]) / 4.0f;
    const float ss = block_sum(x * x, scratch);
    y[d] = x / sqrtf(ss / 128.0f + eps) * w[d];
    __syncthreads();
    const int half = n_rot / 2;
    float v = y[d];
    if (d < n_rot) {
      const int i = d < half ? d : d - half;
      float sn, c;
      rope_angle((double)(4 * b), rope_freq_of(base, i, n_rot), sn, c);
      v = d < half ? y[i] * c - y[i + half] * sn : y[i] * sn + y[i + half] * c;
    }
    pool[(long long)b * 128 + d] = v;
  }
  if (blockIdx.x != 0) return;
  for (int p = p0 + t - 32 > p0 ? p0 + t - 32 : p0; p < p0 + t; ++p)
    ring[(p % 32) * 128 + d] = ik[(long long)(p - p0) * 128 + d];
}

// Rows 8y .. 8y + 7 of the call: warp w scores blocks 8x + w, + 512, ...
// against the rows that are not dense, the summed ReLU of the four heads'
// dot products over sqrt(128).
KERNEL void qsa_score(const float* q, const float* pool, float* score, const int* step, int r0, int rows, int nbs,
                      int top) {
  __shared__ float qs[8 * 4 * 128];
  const int tid = threadIdx.x, lane = tid & 31, w = tid >> 5, r1 = blockIdx.y * 8;
  const int n = rows - r1 < 8 ? rows - r1 : 8;
  const int base_pos = step[0] + r0 + r1;
  const int last_nb = (base_pos + n - 1 + 1) / 4;
  if (last_nb <= top) return;
  for (int i = tid; i < n * 512; i += 256) qs[i] = q[(long long)r1 * 512 + i];
  __syncthreads();
  for (int b = 8 * (int)blockIdx.x + w; b < last_nb; b += 512) {
    float pv[4];
    for (int k = 0; k < 4; ++k) pv[k] = pool[(long long)b * 128 + lane + 32 * k];
    for (int j = 0; j < n; ++j) {
      const int nb = (base_pos + j + 1) / 4;
      if (nb <= top || b >= nb) continue;
      float s = 0.0f;
      for (int h = 0; h < 4; ++h) {
        float dot = 0.0f;
        for (int k = 0; k < 4; ++k) dot += qs[(j * 4 + h) * 128 + lane + 32 * k] * pv[k];
        s += fmaxf(warp_sum(dot), 0.0f);
      }
      if (lane == 0) score[(long long)(r1 + j) * nbs + b] = s / sqrtf(128.0f);
    }
  }
}

// The exclusive prefix sum of v over the block (blockDim.x a multiple of
// 32), and the total in *total; scratch holds 33 ints of shared memory.
FORCE_INLINE int block_exclusive_sum(int v, int* scratch, int* total) {
  const int lane = threadIdx.x & 31, w = threadIdx.x >> 5, warps = blockDim.x >> 5;
  int inc = v;
  for (int o = 1; o < 32; o <<= 1) {
    const int u = __shfl_up_sync(0xffffffffu, inc, o);
    if (lane >= o) inc += u;
  }
  if (lane == 31) scratch[w] = inc;
  __syncthreads();
  if (w == 0) {
    int s = lane < warps ? scratch[lane] : 0;
    for (int o = 1; o < 32; o <<= 1) {
      const int u = __shfl_up_sync(0xffffffffu, s, o);
      if (lane >= o) s += u;
    }
    scratch[lane] = s;
  }
  __syncthreads();
  const int before = (w > 0 ? scratch[w - 1] : 0) + inc - v;
  *total = scratch[warps - 1];
  __syncthreads();
  return before;
}

// Row blockIdx.x: a dense row sees everything; otherwise the `top` best
// complete blocks (ties to the lower block) and the incomplete tail block.
KERNEL void qsa_select(const float* score, int* sel, u32* mask, const int* step, int r0, int nbs, int top, int sst,
                       int mw) {
  __shared__ int hist[256], scan[33], found[2];
  const int r = blockIdx.x, tid = threadIdx.x, nt = blockDim.x;
  const int pos = step[0] + r0 + r, nb = (pos + 1) / 4;
  u32* mrow = mask + (long long)r * mw;
  int* srow = sel + (long long)r * sst;
  if (nb <= top) {
    if (mw > 0)
      for (int i = tid; i < mw; i += nt) mrow[i] = 0xffffffffu;
    else if (tid == 0)
      srow[0] = -1;
    return;
  }
  const float* row = score + (long long)r * nbs;
  u32 prefix = 0, high = 0;
  int want = top;
  for (int shift = 24; shift >= 0; shift -= 8) {
    for (int i = tid; i < 256; i += nt) hist[i] = 0;
    __syncthreads();
    for (int b = tid; b < nb; b += nt) {
      const u32 u = __float_as_uint(row[b]);
      if ((u & high) == prefix) atomicAdd(&hist[(u >> shift) & 255u], 1);
    }
    __syncthreads();
    if (tid == 0) {
      int bin = 255;
      while (bin > 0 && want > hist[bin]) want -= hist[bin--];
      found[0] = bin;
      found[1] = want;
    }
    __syncthreads();
    prefix |= (u32)found[0] << shift;
    high |= 255u << shift;
    want = found[1];
    __syncthreads();
  }
  const u32 thr = prefix;
  const int kk = want, run = (nb + nt - 1) / nt, lo = tid * run, hi = lo + run < nb ? lo + run : nb;
  int above = 0, equal = 0;
  for (int b = lo; b < hi; ++b) {
    const u32 u = __float_as_uint(row[b]);
    above += u > thr;
    equal += u == thr;
  }
  int total;
  int ab = block_exclusive_sum(above, scan, &total);
  int eb = block_exclusive_sum(equal, scan, &total);
  if (mw > 0) {
    for (int i = tid; i < mw; i += nt) mrow[i] = 0u;
    __syncthreads();
  }
  for (int b = lo; b < hi; ++b) {
    const u32 u = __float_as_uint(row[b]);
    int o = -1;
    if (u > thr) {
      o = ab + (eb < kk ? eb : kk);
      ++ab;
    } else if (u == thr) {
      if (eb < kk) o = ab + eb;
      ++eb;
    }
    if (o < 0) continue;
    if (mw > 0)
      atomicOr(&mrow[b >> 5], 1u << (b & 31));
    else
      for (int c = 0; c < 4; ++c) srow[1 + 4 * o + c] = 4 * b + c;
  }
  if (mw > 0) {
    if (tid == 0) atomicOr(&mrow[nb >> 5], 1u << (nb & 31));
    return;
  }
  for (int p = 4 * nb + tid; p <= pos; p += nt) srow[1 + 4 * top + (p - 4 * nb)] = p;
  if (tid == 0) srow[0] = 4 * top + pos + 1 - 4 * nb;
}
