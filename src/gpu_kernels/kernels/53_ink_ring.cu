// Inkling 2 attention over its ring cache: the row clip with its ring store
// (ink_clip), decode attention in key chunks with their merge (ink_attn,
// ink_attn_128, ink_attn_128_q4, ink_attn_merge) and prompt attention
// (ink_attn_prefill_*).
//
// Ring cache: ring row R holds the rows of every K/V head, cache row
// R * heads + head, each in the K or V half's format. With a turbo half,
// rows of 64 and 128 values are stored rotated, other widths as they are.

// The turbo rotation of one 64-value group (lane t: elements 2t, 2t + 1).
FORCE_INLINE void tq_wht2(float* g, bool inverse) { tq_wht_lanes<2>(g, inverse); }

// A row of `w` values (at most 128) in shared memory into the turbo domain
// or back, by threads 0 to 31: 128 and 64 values rotate, other widths stay.
FORCE_INLINE void ink_rotate(float* g, int w, bool inverse) {
  if (threadIdx.x < 32) {
    if (w == 128) tq_wht4(g, inverse);
    else if (w == 64) tq_wht2(g, inverse);
  }
}

FORCE_INLINE int ink_wrap(int a, int m) { return ((a % m) + m) % m; }

// Value t of the clipped row into cache row `row` of a half in mode M: the
// quantised modes by whole warps, the turbo modes by the whole block (a
// rotated copy in `g`, thread t past `w` joining the group sums only).
template <int M, int BITS>
FORCE_INLINE void ink_store(u16* c, long long row, int w, float v, float* g, double norm2) {
  const int t = threadIdx.x;
  if (M >= 4) {
    g[t] = t < w ? v : 0.0f;
    __syncthreads();
    ink_rotate(g, w, false);
    __syncthreads();
    kv_put_tq<BITS>(c, row * w + t, w, g[t], (float)sqrt(norm2), t < w);
  } else if (t < w) {
    kv_put<M>(c, row * w + t, w, v);
  }
}

// One block of 128 threads per (row, token): the optional weight, the key
// clip (thr > 0) or the RMS normalisation, the position factor, the row
// written back and, with `dst`, stored at ring row (a0 + tok) mod dst_ring.
template <int KM, int VM, int KB, int VB>
FORCE_INLINE void ink_clip_body(float* x, const float* scale, int w, float thr, float eps, float mul, u16* dst,
                                int dst_at0, int dst_ring, int pos0, float log_alpha, float log_floor,
                                const int* pos_ptr) {
  __shared__ float red[32];
  __shared__ float g[128];
  const int row = blockIdx.x, rows = gridDim.x, tok = blockIdx.y, t = threadIdx.x;
  float* xr = x + ((long long)tok * rows + row) * w;
  float v = 0.0f;
  if (t < w) v = scale ? xr[t] * scale[(long long)row * w + t] : xr[t];
  const float ss = block_sum(v * v, red);
  const int p0 = pos_ptr ? pos_ptr[0] : pos0;
  const int a0 = pos_ptr ? ink_wrap(p0, dst_ring) : dst_at0;
  float m = mul;
  if (log_alpha != 0.0f) m *= 1.0f + log_alpha * logf(fmaxf((float)(p0 + tok + 1) / log_floor, 1.0f));
  const float f = thr > 0.0f ? fminf(thr / (sqrtf(ss) + 1e-6f), 1.0f) * m : m / sqrtf(ss / (float)w + eps);
  v *= f;
  if (t < w) xr[t] = v;
  if (!dst) return;
  const long long crow = (long long)ink_wrap(a0 + tok, dst_ring) * rows + row;
  // The turbo norm of the scaled row, summed as the host quantiser sums it.
  double norm2 = 0.0;
  if ((thr > 0.0f ? KM : VM) >= 4) norm2 = tq_group_sum(t < w ? (double)v * v : 0.0);
  if (thr > 0.0f)
    ink_store<KM, KB>(dst, crow, w, v, g, norm2);
  else
    ink_store<VM, VB>(dst, crow, w, v, g, norm2);
}

KERNEL __launch_bounds__(128) void ink_clip(float* x, const float* scale, int w, float thr, float eps, float mul,
                                            u16* dst, int dst_at0, int dst_ring, int pos0, float log_alpha,
                                            float log_floor, const int* pos_ptr) {
  ink_clip_body<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS>(x, scale, w, thr, eps, mul, dst, dst_at0, dst_ring, pos0,
                                                    log_alpha, log_floor, pos_ptr);
}

// Decode attention, first stage: block (head h, chunk c) of 4 warps over the
// chunk's CH keys. Record (h, c) of `sc`: the chunk's largest logit, the sum
// of exp(logit - largest) and the value sums weighted by the same, the
// value sums rotated back for a turbo V half.
template <int KM, int VM, int KB, int VB, int CH>
FORCE_INLINE void ink_attn_chunk(const float* q, const float* r, const float* sink, const u16* k, const u16* v,
                                 const float* bias, float* sc, int rows, int at, int ring, int nkv, int hd, int nr,
                                 int ext, const int* pos_ptr) {
  __shared__ float qs[128];
  __shared__ float lg[CH];
  __shared__ float part[128];
  const int h = blockIdx.x, c = blockIdx.y, nh = gridDim.x, chunks = gridDim.y, t = threadIdx.x;
  const int warp = t >> 5, lane = t & 31;
  if (pos_ptr) {
    const int p = pos_ptr[0];
    rows = min(p + 1, ring);
    at = ink_wrap(p, ring);
  }
  const int i0 = CH * c;
  const int n = i0 < rows ? min(CH, rows - i0) : 0;
  const int kh = h / (nh / nkv);
  qs[t] = t < hd ? q[(long long)h * hd + t] : 0.0f;
  __syncthreads();
  if (KM >= 4) ink_rotate(qs, hd, false);
  __syncthreads();
  const float inv = 1.0f / sqrtf((float)hd);
  for (int j = warp; j < n; j += 4) {
    const int i = i0 + j;
    const long long row = (long long)i * nkv + kh;
    float s = 0.0f;
    for (int cc = lane; cc < hd; cc += 32) s += qs[cc] * ldkv1_at<KM, KB>(k, row, cc, hd);
    s *= inv;
    int dist = at - i;
    if (dist < 0) dist += rows;
    if (r && dist < ext)
      for (int cc = lane; cc < nr; cc += 32) s += r[(long long)h * nr + cc] * bias[(long long)dist * nr + cc];
    s = warp_sum(s);
    if (lane == 0) lg[j] = s - (sink ? sink[h] : 0.0f);
  }
  __syncthreads();
  float mx = -3.0e38f;
  for (int j = 0; j < n; ++j) mx = fmaxf(mx, lg[j]);
  __syncthreads();
  for (int j = t; j < n; j += 128) lg[j] = expf(lg[j] - mx);
  __syncthreads();
  const int parts = 128 / hd, cidx = t % hd, j0 = t / hd;
  float acc = 0.0f;
  if (j0 < parts)
    for (int j = j0; j < n; j += parts) acc += lg[j] * ldkv1_at<VM, VB>(v, (long long)(i0 + j) * nkv + kh, cidx, hd);
  part[t] = acc;
  __syncthreads();
  float sum = 0.0f;
  if (t < hd)
    for (int pp = 0; pp < parts; ++pp) sum += part[pp * hd + t];
  __syncthreads();
  qs[t] = sum;
  __syncthreads();
  if (VM >= 4) ink_rotate(qs, hd, true);
  __syncthreads();
  float* rec = sc + ((long long)h * chunks + c) * (hd + 2);
  if (t == 0) {
    float z = 0.0f;
    for (int j = 0; j < n; ++j) z += lg[j];
    rec[0] = mx;
    rec[1] = z;
  }
  if (t < hd) rec[2 + t] = qs[t];
}

#define INK_ATTN_PARAMS                                                                                            \
  const float *q, const float *r, const float *sink, const u16 *k, const u16 *v, const float *bias, float *sc,    \
      int rows, int at, int ring, int nkv, int hd, int nr, int ext, const int *pos_ptr
#define INK_ATTN_ARGS q, r, sink, k, v, bias, sc, rows, at, ring, nkv, hd, nr, ext, pos_ptr

// The body of a kernel that this build's cache modes never launch.
template <typename... A>
FORCE_INLINE void ink_not_built(A...) {
  kernel_trap();
}

KERNEL __launch_bounds__(128) void ink_attn(INK_ATTN_PARAMS) {
  ink_attn_chunk<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, 64>(INK_ATTN_ARGS);
}
// The 128-key chunks of the f16 and q4 caches (head width 128): the same
// sums over twice the keys a block.
KERNEL __launch_bounds__(128) void ink_attn_128(INK_ATTN_PARAMS) {
#if K_MODE == 0 && V_MODE == 0
  ink_attn_chunk<0, 0, TQ_KBITS, TQ_VBITS, 128>(INK_ATTN_ARGS);
#else
  ink_not_built(INK_ATTN_ARGS);
#endif
}
KERNEL __launch_bounds__(128) void ink_attn_128_q4(INK_ATTN_PARAMS) {
#if K_MODE == 2 && V_MODE == 2
  ink_attn_chunk<2, 2, TQ_KBITS, TQ_VBITS, 128>(INK_ATTN_ARGS);
#else
  ink_not_built(INK_ATTN_ARGS);
#endif
}

// The chunks of head h = blockIdx.x merged beside the virtual key of logit
// 0, times the sigmoid of the gate; thread t owns value t.
KERNEL __launch_bounds__(128) void ink_attn_merge(const float* sc, const float* gate, float* out, int chunks, int hd) {
  const int h = blockIdx.x, t = threadIdx.x;
  if (t >= hd) return;
  const float* base = sc + (long long)h * chunks * (hd + 2);
  float mx = 0.0f;
  for (int c = 0; c < chunks; ++c) mx = fmaxf(mx, base[(long long)c * (hd + 2)]);
  float z = expf(-mx), o = 0.0f;
  for (int c = 0; c < chunks; ++c) {
    const float* rec = base + (long long)c * (hd + 2);
    const float e = expf(rec[0] - mx);
    z += rec[1] * e;
    o += rec[2 + t] * e;
  }
  const long long at = (long long)h * hd + t;
  out[at] = o / z * (gate ? sigmoid(gate[at]) : 1.0f);
}

// Prompt attention, generic form: one warp per (token, head), the token's
// keys from its window start to itself in order with an online softmax
// from the virtual key of logit 0. Lane l holds values kidx(j) of the query
// (l + 32j; with a turbo K half of 64 or 128 values the rotation's layout
// 2l + j or 4l + j, the query rotated) and accumulates values vidx(j) by the
// same rule for the V half. `g` is the warp's 128 floats of shared memory.
template <int M, int HD>
FORCE_INLINE int ink_lane_value(int lane, int j) {
  if (M >= 4 && HD == 128) return 4 * lane + j;
  if (M >= 4 && HD == 64) return 2 * lane + j;
  return lane + 32 * j;
}
template <int HD>
FORCE_INLINE void ink_rotate_warp(float* g, bool inverse) {
  if (HD == 128) tq_wht4(g, inverse);
  else if (HD == 64) tq_wht2(g, inverse);
}

#define INK_PREFILL_PARAMS                                                                                          \
  const float *q, const float *r, const float *sink, const float *gate, const u16 *kc, const u16 *vc,               \
      const u16 *kc_new, const u16 *vc_new, const float *bias, float *outp, int pos, int nt, int nh, int nkv, int nr, \
      int ext, int ring, int win
#define INK_PREFILL_ARGS q, r, sink, gate, kc, vc, kc_new, vc_new, bias, outp, pos, nt, nh, nkv, nr, ext, ring, win

template <int KM, int VM, int KB, int VB, int HD>
FORCE_INLINE void ink_prefill_warp(int t, int h, float* g, INK_PREFILL_PARAMS) {
  constexpr int PER = HD / 32;
  constexpr bool krot = KM >= 4 && (HD == 64 || HD == 128), vrot = VM >= 4 && (HD == 64 || HD == 128);
  (void)nt;  // the caller checked the token
  const int lane = threadIdx.x & 31;
  const int q_pos = pos + t;
  const int start = win > 0 && q_pos + 1 > win ? q_pos + 1 - win : 0;
  const int kh = h / (nh / nkv);
  const long long th = (long long)t * nh + h;
  const float inv = 1.0f / sqrtf((float)HD);
  const float* qrow = q + th * HD;
  float qv[PER], acc[PER];
  if (krot) {
    for (int c = lane; c < HD; c += 32) g[c] = qrow[c];
    __syncwarp();
    ink_rotate_warp<HD>(g, false);
  }
  for (int j = 0; j < PER; ++j) {
    const int c = ink_lane_value<KM, HD>(lane, j);
    qv[j] = (krot ? g[c] : qrow[c]) * inv;
    acc[j] = 0.0f;
  }
  __syncwarp();
  const float sk = sink ? sink[th] : 0.0f;
  const float rq = r && nr <= 32 && lane < nr ? r[th * nr + lane] : 0.0f;
  float mx = 0.0f, l = 1.0f;
  int row = start % ring;
  for (int kp = start; kp <= q_pos; ++kp) {
    const bool fresh = kc_new && kp >= pos;
    const u16* kb = fresh ? kc_new : kc;
    const u16* vb = fresh ? vc_new : vc;
    const long long krow = (long long)(fresh ? kp - pos : row) * nkv + kh;
    if (++row == ring) row = 0;
    float s = 0.0f;
    for (int j = 0; j < PER; ++j) s += qv[j] * ldkv1_at<KM, KB>(kb, krow, ink_lane_value<KM, HD>(lane, j), HD);
    s = warp_sum(s);
    const int dist = q_pos - kp;
    float b = 0.0f;
    if (r && dist < ext) {
      const float* br = bias + (long long)dist * nr;
      if (nr <= 32) {
        b = lane < nr ? rq * br[lane] : 0.0f;
      } else {
        for (int c = lane; c < nr; c += 32) b += r[th * nr + c] * br[c];
      }
      b = warp_sum(b);
    }
    const float logit = s + b - sk;
    const float mn = fmaxf(mx, logit);
    const float cf = expf(mx - mn), e = expf(logit - mn);
    l = l * cf + e;
    for (int j = 0; j < PER; ++j)
      acc[j] = e * ldkv1_at<VM, VB>(vb, krow, ink_lane_value<VM, HD>(lane, j), HD) + acc[j] * cf;
    mx = mn;
  }
  for (int j = 0; j < PER; ++j) acc[j] /= l;
  if (vrot) {
    for (int j = 0; j < PER; ++j) g[ink_lane_value<VM, HD>(lane, j)] = acc[j];
    __syncwarp();
    ink_rotate_warp<HD>(g, true);
    for (int j = 0; j < PER; ++j) acc[j] = g[ink_lane_value<VM, HD>(lane, j)];
    __syncwarp();
  }
  for (int j = 0; j < PER; ++j) {
    const long long at = th * HD + ink_lane_value<VM, HD>(lane, j);
    outp[at] = acc[j] * (gate ? sigmoid(gate[at]) : 1.0f);
  }
}

// Four tokens a block (warp w: token t0 + w), head blockIdx.y.
template <int KM, int VM, int KB, int VB, int HD>
FORCE_INLINE void ink_prefill_generic(int t0, INK_PREFILL_PARAMS) {
  __shared__ float g[4][128];
  const int w = threadIdx.x >> 5;
  const int t = t0 + w;
  if (t < nt) ink_prefill_warp<KM, VM, KB, VB, HD>(t, blockIdx.y, g[w], INK_PREFILL_ARGS);
}

#define INK_PREFILL_GENERIC(HD) ink_prefill_generic<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, HD>

KERNEL __launch_bounds__(128) void ink_attn_prefill_32(INK_PREFILL_PARAMS) {
  INK_PREFILL_GENERIC(32)(4 * blockIdx.x, INK_PREFILL_ARGS);
}
KERNEL __launch_bounds__(128) void ink_attn_prefill_64(INK_PREFILL_PARAMS) {
  INK_PREFILL_GENERIC(64)(4 * blockIdx.x, INK_PREFILL_ARGS);
}
KERNEL __launch_bounds__(128) void ink_attn_prefill_128(INK_PREFILL_PARAMS) {
  INK_PREFILL_GENERIC(128)(4 * blockIdx.x, INK_PREFILL_ARGS);
}
KERNEL __launch_bounds__(128) void ink_attn_prefill_128_old(INK_PREFILL_PARAMS) {
  INK_PREFILL_GENERIC(128)(4 * blockIdx.x, INK_PREFILL_ARGS);
}
// The key-parallel grid cells (4 and 16 tokens a block) run the generic
// form for each of their tokens.
KERNEL __launch_bounds__(128) void ink_attn_prefill_128_kp(INK_PREFILL_PARAMS) {
  INK_PREFILL_GENERIC(128)(4 * blockIdx.x, INK_PREFILL_ARGS);
}
KERNEL __launch_bounds__(128) void ink_attn_prefill_128_kp16(INK_PREFILL_PARAMS) {
  for (int b = 0; b < 16; b += 4) INK_PREFILL_GENERIC(128)(16 * blockIdx.x + b, INK_PREFILL_ARGS);
}

// The grid of the shared-tile form (f16 caches, no window): block (8
// tokens from 8 * blockIdx.x, K/V head blockIdx.y), warp w the token
// 8 * blockIdx.x + w / g of query head blockIdx.y * g + w % g, each with the
// generic form's arithmetic in its order.
template <int HD>
FORCE_INLINE void ink_prefill_grouped(INK_PREFILL_PARAMS) {
  __shared__ float g[1][128];
  const int w = threadIdx.x >> 5, grp = nh / nkv;
  const int t = 8 * blockIdx.x + w / grp, h = blockIdx.y * grp + w % grp;
  if (t < nt) ink_prefill_warp<0, 0, TQ_KBITS, TQ_VBITS, HD>(t, h, g[0], INK_PREFILL_ARGS);
}
KERNEL void ink_attn_prefill_sh_32(INK_PREFILL_PARAMS) { ink_prefill_grouped<32>(INK_PREFILL_ARGS); }
KERNEL void ink_attn_prefill_sh_64(INK_PREFILL_PARAMS) { ink_prefill_grouped<64>(INK_PREFILL_ARGS); }
KERNEL void ink_attn_prefill_sh_128(INK_PREFILL_PARAMS) { ink_prefill_grouped<128>(INK_PREFILL_ARGS); }
