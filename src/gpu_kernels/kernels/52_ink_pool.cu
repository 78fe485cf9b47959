// Inkling 2: the short convolutions over time with a residual (one token,
// and a chunk with its history update), the router, and the expert pool's
// slot lookup, mailbox post and weighted sums.

// The output of one token of channel c from its inputs x[0..nc-1] (oldest
// first): residual, static taps, the optional per-token taps of the
// channel's group (tp, lag 0 the current input), over sqrt(D + 1).
FORCE_INLINE float ink_conv_value(const float* x, const float* w, const float* tp, int c, int nc) {
  float o = 0.0f;
  for (int k = 0; k < nc; ++k) o += x[k] * w[(long long)c * nc + k];
  if (tp)
    for (int lag = 0; lag < nc; ++lag) o += x[nc - 1 - lag] * tp[lag];
  return (x[nc - 1] + o) / sqrtf((float)((tp ? 2 * nc : nc) + 1));
}

// Thread = channel: one token; the history moves on by one.
KERNEL void ink_conv(const float* cur, const float* w, const float* taps, float* hist, float* out, int n, int nc,
                     int per) {
  const int c = blockIdx.x * 256 + threadIdx.x;
  if (c >= n || nc > 8 || nc < 1) return;
  float x[8];
  for (int k = 0; k < nc - 1; ++k) x[k] = hist[(long long)k * n + c];
  x[nc - 1] = cur[c];
  out[c] = ink_conv_value(x, w, taps ? taps + (long long)(c / per) * nc : 0, c, nc);
  for (int k = 0; k < nc - 1; ++k) hist[(long long)k * n + c] = x[k + 1];
}

// Mode 0: token blockIdx.y of the chunk (inputs before the chunk from the
// history); mode 1, after it: the history becomes the last nc - 1 inputs.
KERNEL void ink_conv_batch(const float* cur, const float* w, const float* taps, float* hist, float* out, int n,
                           int nc, int per, int nt, int mode) {
  const int c = blockIdx.x * 256 + threadIdx.x;
  if (c >= n || nc > 8 || nc < 1) return;
  if (mode == 0) {
    const int t = blockIdx.y;
    float x[8];
    for (int k = 0; k < nc; ++k) {
      const int s = t - (nc - 1) + k;
      x[k] = s < 0 ? hist[(long long)(nc - 1 + s) * n + c] : cur[(long long)s * n + c];
    }
    const float* tp = taps ? taps + ((long long)t * (n / per) + c / per) * nc : 0;
    out[(long long)t * n + c] = ink_conv_value(x, w, tp, c, nc);
    return;
  }
  float old[8];
  for (int k = 0; k < nc - 1; ++k) old[k] = hist[(long long)k * n + c];
  for (int k = 0; k < nc - 1; ++k) {
    const int src = nt - (nc - 1) + k;
    hist[(long long)k * n + c] = src >= 0 ? cur[(long long)src * n + c] : old[nc - 1 + src];
  }
}

// The order-preserving key of a score (-0 as +0, negatives below positives).
FORCE_INLINE u32 ink_key(float s) {
  const u32 b = s == 0.0f ? 0u : __float_as_uint(s);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// One warp a token row: the k experts of the largest biased sigmoid scores
// (ties to the lower index), weighted by their unbiased sigmoids.
KERNEL void ink_route(const float* logits, const float* bias, int* ids, float* wts, const float* gu_sc,
                      const float* dn_sc, float* gsc_out, int n, int k, float exp_scale) {
  const int row = blockIdx.x, lane = threadIdx.x & 31;
  const float* lg = logits + (long long)row * n;
  float p[16];
  u32 key[16];
  for (int r = 0; r < 16; ++r) {
    const int i = lane + 32 * r;
    p[r] = i < n ? 1.0f / (1.0f + expf(-lg[i])) : 0.0f;
    key[r] = i < n ? ink_key(p[r] + (bias ? bias[i] : 0.0f)) : 0u;
  }
  u32 taken = 0;
  float P = 0.0f, mine = 0.0f;
  int my_id = 0;
  for (int j = 0; j < k; ++j) {
    // Largest key, then lowest index: a valid entry packs as key and the
    // complement of its index; none is 0.
    u64 best = 0;
    for (int r = 0; r < 16; ++r) {
      const int i = lane + 32 * r;
      if (i >= n || ((taken >> r) & 1u)) continue;
      const u64 v = ((u64)key[r] << 32) | (u64)(0xffffffffu - (u32)i);
      if (v > best) best = v;
    }
    for (int o = 16; o > 0; o >>= 1) {
      const u64 other = __shfl_xor_sync(0xffffffffu, best, o);
      if (other > best) best = other;
    }
    const int win = (int)(0xffffffffu - (u32)(best & 0xffffffffu));
    float pw = 0.0f;
    if ((win & 31) == lane) {
      taken |= 1u << (win >> 5);
      pw = p[win >> 5];
    }
    pw = __shfl_sync(0xffffffffu, pw, win & 31);
    if (lane == j) {
      my_id = win;
      mine = pw;
    }
    P += pw;
  }
  if (lane >= k) return;
  const long long o = (long long)row * k + lane;
  ids[o] = my_id;
  wts[o] = mine * exp_scale / (P + 1e-20f) * (dn_sc ? dn_sc[my_id] : 1.0f);
  if (gsc_out) gsc_out[o] = gu_sc ? gu_sc[my_id] : 1.0f;
}

// One block: each choice's pool slot and device weight, the routing words,
// then the skip word, or the activation, a system-wide fence and the
// request word.
KERNEL void ink_slots(const int* ids, const float* wts, const int* table, int* slots, float* wh, const float* h,
                      u32* mb, int nh, int h_off, const int* step, int k) {
  __shared__ int miss;
  const int tid = threadIdx.x;
  const u32 seq = (u32)step[1];
  if (tid == 0) miss = 0;
  __syncthreads();
  if (tid < k) {
    const int id = ids[tid], s = table[id];
    const float w = wts[tid];
    slots[tid] = s;
    wh[tid] = s >= 0 ? w : 0.0f;
    mb[32 + tid] = (u32)id;
    mb[32 + k + tid] = __float_as_uint(w);
    mb[32 + 2 * k + tid] = (u32)s;
    if (s < 0) miss = 1;
  }
  __syncthreads();
  volatile u32* words = mb;
  if (tid == 0) words[1] = 1u;
  if (!miss) {
    if (tid == 0) words[2] = seq;
    return;
  }
  for (int i = tid; i < nh; i += 256) mb[h_off + i] = __float_as_uint(h[i]);
  __threadfence_system();
  __syncthreads();
  if (tid == 0) words[0] = seq;
}

// acc = the worker's answer (after its done word, when an expert missed)
// plus the pooled experts' weighted outputs.
KERNEL void ink_ffn_sum_mb(float* acc, const float* d, const float* wh, int k, int n, u32* mb, int y_off,
                           const int* step, const int* slots) {
  __shared__ int miss;
  const int c = blockIdx.x * 256 + threadIdx.x;
  mailbox_wait_misses(mb, slots, k, (u32)step[1], &miss);
  if (c >= n) return;
  float o = 0.0f;
  if (miss) {
    volatile const u32* answer = mb + y_off;
    o = __uint_as_float(answer[c]);
  }
  for (int e = 0; e < k; ++e)
    if (wh[e] != 0.0f) o += wh[e] * d[(long long)e * n + c];
  acc[c] = o;
}

// Token blockIdx.y: acc = the CPU row (when given) plus the weighted expert
// outputs in expert order.
KERNEL void ink_ffn_sum(float* acc, const float* d, const float* wts, int ne, int n, const float* cpu) {
  const int c = blockIdx.x * 256 + threadIdx.x;
  const long long t = blockIdx.y;
  if (c >= n) return;
  float o = cpu ? cpu[t * n + c] : 0.0f;
  for (int e = 0; e < ne; ++e) o += wts[t * ne + e] * d[(t * ne + e) * n + c];
  acc[t * n + c] = o;
}
