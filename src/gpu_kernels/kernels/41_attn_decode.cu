// Decode attention: one query row per token against its sequence's cache.
// The cached cells of a token are split into segments; each block writes,
// per query head and segment, the weighted value sum (relative to the
// segment's largest logit), that largest logit and the sum of weights
// (hd + 2 floats) into `part`, and attn_merge joins the segments. The
// per-head kernels serve one query head a block and work while the context
// (step[0] + 1) is below gq_min; the grouped kernels serve the query heads
// of a block's group and work from gq_min on, so both can be queued and the
// position read at run time picks one.

// The cells token t attends to: the count, and either a list of positions
// (`list`) or the first position of a run (`lo`).
FORCE_INLINE int decode_cells(const int* step, const int* sel, int sst, int win, int t, const int** list, int* lo) {
  if (sel && sel[(long long)t * sst] >= 0) {
    *list = sel + (long long)t * sst + 1;
    *lo = 0;
    return sel[(long long)t * sst];
  }
  const int p = step[2 * t];
  const int from = win > 0 && p + 1 - win > 0 ? p + 1 - win : 0;
  *list = 0;
  *lo = from;
  return p + 1 - from;
}

// Query head h of token t over segment s of S: its partial into `part`.
// Every thread of the 256-thread block calls it; `acc` is 8 * HD floats of
// shared memory.
template <int KM, int VM, int KB, int VB, int HD>
FORCE_INLINE void decode_head(const float* q, const u16* kc, const u16* vc, float* part, const int* step, int nh,
                              int nkv, float scale, int pz, int t, int h, int s, int S, const int* sel, int sst,
                              int win, const u64* kvt, float* acc) {
  __shared__ float qs[HD];
  __shared__ float wm[8], wl[8];
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const float neg_inf = -__int_as_float(0x7f800000);
  if (kvt) {
    kc = (const u16*)kvt[2 * t];
    vc = (const u16*)kvt[2 * t + 1];
  }
  for (int i = tid; i < HD; i += 256) qs[i] = q[((long long)t * nh + h) * HD + i];
  __syncthreads();
  // A turbo key cache holds rotated rows: the dot products are taken in the
  // rotated domain.
  if (KM >= 4 && warp < HD / 128) tq_wht4(qs + 128 * warp, false);
  __syncthreads();
  const int* list;
  int lo;
  const int count = decode_cells(step, sel, sst, win, t, &list, &lo);
  const int chunk = (count + S - 1) / S;
  const int from = s * chunk, to = from + chunk < count ? from + chunk : count;
  const int kvh = h / (nh / nkv);
  constexpr int PL = HD / 32;
  float a[PL];
  for (int i = 0; i < PL; ++i) a[i] = 0.0f;
  float m = neg_inf, l = 0.0f;
  for (int j = from + warp; j < to; j += 8) {
    const long long pos = list ? list[j] : lo + j;
    const long long row = pos * nkv + kvh;
    float d = 0.0f;
    for (int i = 0; i < PL; ++i) d += qs[lane + 32 * i] * ldkv1_at<KM, KB>(kc, row, lane + 32 * i, HD);
    d = warp_sum(d) * scale;
    const float mn = fmaxf(m, d);
    const float c = expf(m - mn), e = expf(d - mn);
    l = l * c + e;
    for (int i = 0; i < PL; ++i) a[i] = a[i] * c + e * ldkv1_at<VM, VB>(vc, row, lane + 32 * i, HD);
    m = mn;
  }
  for (int i = 0; i < PL; ++i) acc[warp * HD + lane + 32 * i] = a[i];
  if (lane == 0) {
    wm[warp] = m;
    wl[warp] = l;
  }
  __syncthreads();
  float M = neg_inf;
  for (int w = 0; w < 8; ++w)
    if (wl[w] > 0.0f) M = fmaxf(M, wm[w]);
  float* dst = part + (long long)t * pz + ((long long)h * S + s) * (HD + 2);
  for (int i = tid; i < HD; i += 256) {
    float v = 0.0f;
    for (int w = 0; w < 8; ++w)
      if (wl[w] > 0.0f) v += acc[w * HD + i] * expf(wm[w] - M);
    dst[i] = v;
  }
  if (tid == 0) {
    float L = 0.0f;
    for (int w = 0; w < 8; ++w)
      if (wl[w] > 0.0f) L += wl[w] * expf(wm[w] - M);
    dst[HD] = M;
    dst[HD + 1] = L;
  }
  __syncthreads();
}

// One query head a block: block x is head x % nh of token x / nh, segment
// blockIdx.y of gridDim.y.
template <int HD>
FORCE_INLINE void attn_decode_one(const float* q, const u16* kc, const u16* vc, float* part, const int* step, int nh,
                                  int nkv, float scale, int gq_min, int pz, const int* sel, int sst, int win,
                                  const u64* kvt) {
  if (step[0] + 1 >= gq_min) return;
  DYNAMIC_SHARED(float, smem);
  const int x = blockIdx.x;
  decode_head<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, HD>(q, kc, vc, part, step, nh, nkv, scale, pz, x / nh, x % nh,
                                                       blockIdx.y, gridDim.y, sel, sst, win, kvt, smem);
}

// Gb = nh * nt / gridDim.x query heads a block (of one token and one K/V
// head), segment blockIdx.y of gridDim.y.
template <int HD>
FORCE_INLINE void attn_decode_group(const float* q, const u16* kc, const u16* vc, float* part, const int* step, int nh,
                                    int nkv, float scale, int gq_min, int pz, int nt, const int* sel, int sst,
                                    int win, const u64* kvt) {
  if (step[0] + 1 < gq_min) return;
  DYNAMIC_SHARED(float, smem);
  const int gb = nh * nt / gridDim.x;
  for (int g = 0; g < gb; ++g) {
    const int qi = blockIdx.x * gb + g;
    decode_head<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, HD>(q, kc, vc, part, step, nh, nkv, scale, pz, qi / nh, qi % nh,
                                                         blockIdx.y, gridDim.y, sel, sst, win, kvt, smem);
  }
}

#define DECODE_PARAMS                                                                                             \
  const float *q, const u16 *kc, const u16 *vc, float *part, const int *step, int nh, int nkv, int hd, float scale, \
      int gq_min, int pz, int nt, const int *sel, int sst, const float *sink, int win, const u64 *kvt
#define DECODE_ONE(HD)                                                                                   \
  (void)hd;                                                                                              \
  (void)nt;                                                                                              \
  (void)sink;                                                                                            \
  attn_decode_one<HD>(q, kc, vc, part, step, nh, nkv, scale, gq_min, pz, sel, sst, win, kvt)
#define DECODE_GROUP(HD) \
  (void)hd;              \
  (void)sink;            \
  attn_decode_group<HD>(q, kc, vc, part, step, nh, nkv, scale, gq_min, pz, nt, sel, sst, win, kvt)

KERNEL void attn_decode_64(DECODE_PARAMS) { DECODE_ONE(64); }
KERNEL void attn_decode_128(DECODE_PARAMS) { DECODE_ONE(128); }
KERNEL void attn_decode_256(DECODE_PARAMS) { DECODE_ONE(256); }
KERNEL void attn_decode_512(DECODE_PARAMS) { DECODE_ONE(512); }
KERNEL void attn_decode_gqa_64(DECODE_PARAMS) { DECODE_GROUP(64); }
KERNEL void attn_decode_gqa_128(DECODE_PARAMS) { DECODE_GROUP(128); }
KERNEL void attn_decode_gqa_256(DECODE_PARAMS) { DECODE_GROUP(256); }
KERNEL void attn_decode_gqa_512(DECODE_PARAMS) { DECODE_GROUP(512); }
KERNEL void attn_decode_gqa4_128(DECODE_PARAMS) { DECODE_GROUP(128); }

#undef DECODE_PARAMS
#undef DECODE_ONE
#undef DECODE_GROUP

// Joins the segments of query head blockIdx.x of token blockIdx.z: ns1
// segments while step[0] + 1 < gq_min (the per-head kernels' work), else
// ns. The sink logit adds to the denominator only. A turbo value cache's
// groups are rotated back, then the gate applies; xq gets the int8 copy.
template <int VM>
FORCE_INLINE void merge_heads(const float* part, const float* qg, float* out, int hd, int ns, const int* step, int ns1,
                              int gq_min, signed char* xq, const float* sink) {
  __shared__ float o[512];
  const int h = blockIdx.x, t = blockIdx.z, nh = gridDim.x, nt = gridDim.z, tid = threadIdx.x;
  const int S = step[0] + 1 < gq_min ? ns1 : ns;
  const float* p = part + (long long)t * nh * (hd + 2) * ns + (long long)h * S * (hd + 2);
  float M = sink ? sink[h] : -__int_as_float(0x7f800000);
  for (int s = 0; s < S; ++s)
    if (p[s * (hd + 2) + hd + 1] > 0.0f) M = fmaxf(M, p[s * (hd + 2) + hd]);
  float L = sink ? expf(sink[h] - M) : 0.0f;
  for (int s = 0; s < S; ++s) {
    const float l = p[s * (hd + 2) + hd + 1];
    if (l > 0.0f) L += l * expf(p[s * (hd + 2) + hd] - M);
  }
  for (int i = tid; i < hd; i += blockDim.x) {
    float v = 0.0f;
    for (int s = 0; s < S; ++s)
      if (p[s * (hd + 2) + hd + 1] > 0.0f) v += p[s * (hd + 2) + i] * expf(p[s * (hd + 2) + hd] - M);
    o[i] = L > 0.0f ? v / L : 0.0f;
  }
  __syncthreads();
  if (VM >= 4 && (int)(tid >> 5) < hd / 128) tq_wht4(o + 128 * (tid >> 5), true);
  __syncthreads();
  float* row = out + ((long long)t * nh + h) * hd;
  for (int i = tid; i < hd; i += blockDim.x) {
    float v = o[i];
    if (qg) v *= sigmoid(qg[((long long)t * nh + h) * 2 * hd + hd + i]);
    row[i] = v;
  }
  if (!xq) return;
  __syncthreads();
  const long long n = (long long)nh * hd;
  quant_row(row, xq + t * n + (long long)h * hd, (float*)(xq + nt * n) + t * (n / 32) + (long long)h * (hd / 32), hd);
}
KERNEL void attn_merge(const float* part, const float* qg, float* out, int hd, int ns, const int* step, int ns1,
                       int gq_min, signed char* xq, const float* sink) {
  merge_heads<V_MODE>(part, qg, out, hd, ns, step, ns1, gq_min, xq, sink);
}
