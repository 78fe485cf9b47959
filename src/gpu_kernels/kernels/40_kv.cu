// The key/value cache rows of every cache mode: the single-value stores
// every cache writer uses, the decoding loads every attention kernel uses,
// the turbo rotation, and the kv_store kernels.
//
// Modes: 0 f16, 1 q8, 2 q4, 3 q2, 4 turbo4, 5 turbo3, 6 turbo2. A row holds
// the hd values of one position and one K/V head; value offset e is column
// e % hd of row e / hd. The quantised stores are warp-collective: the 32
// lanes of a warp hold the 32 consecutive values of one block (turbo: the
// 128 threads of a group hold one group).

// Lloyd-Max levels of one coordinate of a rotated 128-value unit vector and
// the thresholds midway between them.
__device__ const float TQ_C4[16] = {-0.241529f, -0.182877f, -0.143016f, -0.111036f, -0.083292f, -0.058050f,
                                    -0.034299f, -0.011349f, 0.011349f,  0.034299f,  0.058050f,  0.083292f,
                                    0.111036f,  0.143016f,  0.182877f,  0.241529f};
__device__ const float TQ_M4[15] = {-0.212203f, -0.162947f, -0.127026f, -0.097164f, -0.070671f,
                                    -0.046174f, -0.022824f, 0.0f,       0.022824f,  0.046174f,
                                    0.070671f,  0.097164f,  0.127026f,  0.162947f,  0.212203f};
__device__ const float TQ_C3[8] = {-0.190207f, -0.118786f, -0.066822f, -0.021663f,
                                   0.021663f,  0.066822f,  0.118786f,  0.190207f};
__device__ const float TQ_M3[7] = {-0.154496f, -0.092804f, -0.044243f, 0.0f, 0.044243f, 0.092804f, 0.154496f};
__device__ const float TQ_C2[4] = {-0.133462f, -0.039994f, 0.039994f, 0.133462f};
__device__ const float TQ_M2[3] = {-0.086728f, 0.0f, 0.086728f};
// The two sign masks of the rotation: bit e (bit e % 32 of word e / 32)
// belongs to element e of a group. Saved caches depend on them.
__device__ const u32 TQ_S1[4] = {0x9e3779b9u, 0x7f4a7c15u, 0xf39cc060u, 0x5cedc834u};
__device__ const u32 TQ_S2[4] = {0x2545f491u, 0x4f6cdd1du, 0xb5297a4du, 0x68e31da4u};

template <int BITS>
FORCE_INLINE float tq_level(int q) {
  return BITS == 4 ? TQ_C4[q] : BITS == 3 ? TQ_C3[q] : TQ_C2[q];
}
template <int BITS>
FORCE_INLINE float tq_threshold(int i) {
  return BITS == 4 ? TQ_M4[i] : BITS == 3 ? TQ_M3[i] : TQ_M2[i];
}

// Bytes of one row of hd values in mode M.
template <int M>
FORCE_INLINE long long kv_row_bytes(int hd) {
  return M == 0 ? 2LL * hd : M == 1 ? (long long)hd + hd / 16 : M == 3 ? 3LL * hd / 8 : (long long)hd / 2 + hd / 16;
}

FORCE_INLINE bool tq_sign(const u32* mask, int e) { return (mask[e >> 5] >> (e & 31)) & 1u; }

// The turbo rotation of one group of 32 PER values in place (shared
// memory), by one whole warp: lane t holds elements PER t to PER t + PER - 1;
// the first butterfly stages run inside the lane, the other five across
// lanes. `inverse` swaps the two masks, which undoes the forward transform.
template <int PER>
FORCE_INLINE void tq_wht_lanes(float* g, bool inverse) {
  const int l = threadIdx.x & 31;
  const u32* first = inverse ? TQ_S2 : TQ_S1;
  const u32* second = inverse ? TQ_S1 : TQ_S2;
  float v[PER];
  for (int i = 0; i < PER; ++i) {
    const int e = PER * l + i;
    v[i] = tq_sign(first, e) ? -g[e] : g[e];
  }
  for (int len = 1; len < PER; len <<= 1)
    for (int i = 0; i < PER; ++i)
      if (!(i & len)) {
        const float a = v[i], b = v[i + len];
        v[i] = a + b;
        v[i + len] = a - b;
      }
  for (int m = 1; m < 32; m <<= 1)
    for (int i = 0; i < PER; ++i) {
      const float p = __shfl_xor_sync(0xffffffffu, v[i], m);
      v[i] = (l & m) ? p - v[i] : v[i] + p;
    }
  __syncwarp();
  // 1 / sqrt(32 PER): 128 values 0.0883883..., 64 values 0.125.
  const float f = PER == 4 ? 0.08838834764831845f : 0.125f;
  for (int i = 0; i < PER; ++i) {
    const int e = PER * l + i;
    const float y = v[i] * f;
    g[e] = tq_sign(second, e) ? -y : y;
  }
  __syncwarp();
}
// A 128-value group (lane t: elements 4t .. 4t + 3).
FORCE_INLINE void tq_wht4(float* g, bool inverse) { tq_wht_lanes<4>(g, inverse); }

FORCE_INLINE double warp_sum_d(double v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

// The sum of v over the 128 threads of group g = threadIdx.x / 128 (at most
// four groups a block, hd up to 512), returned to each of them; every thread
// of the block calls it. Summed in double so that the group norms round as
// the host cache quantiser's.
FORCE_INLINE double tq_group_sum(double v) {
  __shared__ double part[16];
  const int warp = threadIdx.x >> 5, g = threadIdx.x >> 7;
  v = warp_sum_d(v);
  if ((threadIdx.x & 31) == 0) part[warp] = v;
  __syncthreads();
  const double s = ((part[4 * g] + part[4 * g + 1]) + part[4 * g + 2]) + part[4 * g + 3];
  __syncthreads();
  return s;
}

FORCE_INLINE void kv_put_half(u8* at, float v) { *(u16*)at = f2h(v); }
FORCE_INLINE float kv_get_half(const u8* at) { return h2f(*(const u16*)at); }

// The f16, q8, q4 and q2 stores of value x at offset e (all 32 lanes of a
// warp together for the quantised modes, one block of a row each).
template <int M>
FORCE_INLINE void kv_put(u16* c, long long e, int hd, float x) {
  if (M == 0) {
    c[e] = f2h(x);
    return;
  }
  const long long row = e / hd;
  const int col = (int)(e % hd), j = col >> 5, lane = col & 31;
  u8* r = (u8*)c + row * kv_row_bytes<M>(hd);
  if (M == 1) {
    const float d = warp_max(fabsf(x)) / 127.0f;
    r[col] = (u8)(signed char)(d == 0.0f ? 0 : (int)roundf(x / d));
    if (lane == 0) kv_put_half(r + hd + 2 * j, d);
  } else if (M == 2) {
    const float d = warp_max(fabsf(x)) / 7.0f;
    const float y = d == 0.0f ? 0.0f : x / d;
    const int q = (int)fminf(fmaxf(roundf(y), -7.0f), 7.0f) + 8;
    const int hi = __shfl_down_sync(0xffffffffu, q, 1);
    if ((lane & 1) == 0) r[col >> 1] = (u8)(q | (hi << 4));
    if (lane == 0) kv_put_half(r + hd / 2 + 2 * j, d);
  } else if (M == 3) {
    // The minimum is the value of the first lane that holds it, and the
    // span is clamped by a comparison: a block of signed zeros stores the
    // zeros the host quantiser stores.
    const float lo = -warp_max(-x);
    const float mn = h2f(f2h(__shfl_sync(0xffffffffu, x, __ffs((int)__ballot_sync(0xffffffffu, x == lo)) - 1)));
    const float span = warp_max(x) - mn;
    const float d = h2f(f2h((span > 0.0f ? span : 0.0f) / 3.0f));
    const float y = d == 0.0f ? 0.0f : (x - mn) / d;
    const int q = (int)fminf(fmaxf(roundf(y), 0.0f), 3.0f);
    const int q1 = __shfl_down_sync(0xffffffffu, q, 1);
    const int q2 = __shfl_down_sync(0xffffffffu, q, 2);
    const int q3 = __shfl_down_sync(0xffffffffu, q, 3);
    if ((lane & 3) == 0) r[col >> 2] = (u8)(q | (q1 << 2) | (q2 << 4) | (q3 << 6));
    if (lane == 0) {
      kv_put_half(r + hd / 4 + 2 * j, d);
      kv_put_half(r + hd / 4 + hd / 16 + 2 * j, mn);
    }
  }
}

// The turbo store of value x (already rotated) of a group whose L2 norm is
// `norm`: all threads of the block call it; an inactive one joins the group
// sum and writes nothing.
template <int BITS>
FORCE_INLINE void kv_put_tq(u16* c, long long e, int hd, float x, float norm, bool active = true) {
  const int top = (1 << BITS) - 1;
  const float u = x / norm;
  int q = top;
  for (int i = 0; i < top; ++i)
    if (u < tq_threshold<BITS>(i)) {
      q = i;
      break;
    }
  const float lv = tq_level<BITS>(q);
  const double recon = tq_group_sum(active ? (double)lv * lv : 0.0);
  const int hi = __shfl_down_sync(0xffffffffu, q, 1);
  if (!active) return;
  const long long row = e / hd;
  const int col = (int)(e % hd);
  u8* r = (u8*)c + row * kv_row_bytes<4>(hd);
  if ((col & 1) == 0) r[col >> 1] = (u8)(q | (hi << 4));
  if ((col & 127) == 0) kv_put_half(r + hd / 2 + 2 * (col >> 7), norm / fmaxf((float)sqrt(recon), 1e-6f));
}

template <int M, int BITS>
FORCE_INLINE void kv_store_one(u16* c, long long e, int hd, float x, float norm) {
  if (M >= 4)
    kv_put_tq<BITS>(c, e, hd, x, norm);
  else
    kv_put<M>(c, e, hd, x);
}

// Value w of row `row`, decoded: the f16 nearest to the product of the
// stored fields (turbo values in the rotated domain).
template <int M, int BITS>
FORCE_INLINE float ldkv1_at(const u16* c, long long row, int w, int hd) {
  if (M == 0) return h2f(c[row * hd + w]);
  const u8* r = (const u8*)c + row * kv_row_bytes<M>(hd);
  const int j = w >> 5;
  if (M == 1) return h2f(f2h((float)(signed char)r[w] * kv_get_half(r + hd + 2 * j)));
  const int nib = (w & 1) ? r[w >> 1] >> 4 : r[w >> 1] & 15;
  if (M == 2) return h2f(f2h((float)(nib - 8) * kv_get_half(r + hd / 2 + 2 * j)));
  if (M == 3) {
    const int q = (r[w >> 2] >> (2 * (w & 3))) & 3;
    return h2f(f2h(fmaf((float)q, kv_get_half(r + hd / 4 + 2 * j), kv_get_half(r + hd / 4 + hd / 16 + 2 * j))));
  }
  return h2f(f2h(tq_level<BITS>(nib) * kv_get_half(r + hd / 2 + 2 * (w >> 7))));
}
template <int M, int BITS>
FORCE_INLINE float ldkv1(const u16* c, long long off, int hd) {
  return ldkv1_at<M, BITS>(c, off / hd, (int)(off % hd), hd);
}
// PER consecutive decoded values from offset off (a multiple of PER, inside
// one row) as PER / 2 words of two halves, the lower offset low.
template <int M, int PER, int BITS>
FORCE_INLINE void ldkv(const u16* c, long long off, int hd, u32* out) {
  const long long row = off / hd;
  const int w = (int)(off % hd);
  for (int i = 0; i < PER / 2; ++i)
    out[i] = (u32)f2h(ldkv1_at<M, BITS>(c, row, w + 2 * i, hd)) |
             ((u32)f2h(ldkv1_at<M, BITS>(c, row, w + 2 * i + 1, hd)) << 16);
}

// The bodies of the two kv_store kernels for a pair of modes.
template <int KM, int VM, int KB, int VB>
FORCE_INLINE void kv_store_rows(const float* k, const float* v, u16* kc, u16* vc, int n, int total, const int* step,
                                int hd) {
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= total) return;
  const long long e = (long long)step[0] * n + i;
  kv_store_one<KM, KB>(kc, e, hd, k[i], 1.0f);
  kv_store_one<VM, VB>(vc, e, hd, v[i], 1.0f);
}
template <int KM, int VM, int KB, int VB>
FORCE_INLINE void kv_store_groups(const float* k, const float* v, u16* kc, u16* vc, int n, const int* step, int hd) {
  if (KM < 4 && VM < 4) return;
  __shared__ float kq[128], vq[128];
  const int t = threadIdx.x;
  const long long in = (long long)blockIdx.x * 128 + t;
  const float kraw = k[in], vraw = v[in];
  kq[t] = kraw;
  vq[t] = vraw;
  __syncthreads();
  const float sk = KM >= 4 ? (float)sqrt(tq_group_sum((double)kq[t] * kq[t])) : 1.0f;
  const float sv = VM >= 4 ? (float)sqrt(tq_group_sum((double)vq[t] * vq[t])) : 1.0f;
  if (t < 32) {
    if (KM >= 4) tq_wht4(kq, false);
    if (VM >= 4) tq_wht4(vq, false);
  }
  __syncthreads();
  const long long off = (long long)step[0] * n + in;
  if (KM >= 4)
    kv_put_tq<KB>(kc, off, hd, kq[t], sk);
  else
    kv_store_one<KM, KB>(kc, off, hd, kraw, sk);
  __syncthreads();
  if (VM >= 4)
    kv_put_tq<VB>(vc, off, hd, vq[t], sv);
  else
    kv_store_one<VM, VB>(vc, off, hd, vraw, sv);
}

// Keys and values of `total` / n tokens into the caches from position
// step[0]: one thread a value (neither half turbo).
KERNEL void kv_store(const float* k, const float* v, u16* kc, u16* vc, int n, int total, const int* step, int hd) {
  kv_store_rows<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS>(k, v, kc, vc, n, total, step, hd);
}
// The same with a turbo half: one block of 128 threads a group.
KERNEL void kv_store_turbo(const float* k, const float* v, u16* kc, u16* vc, int n, int total, const int* step,
                           int hd) {
  (void)total;
  kv_store_groups<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS>(k, v, kc, vc, n, step, hd);
}
