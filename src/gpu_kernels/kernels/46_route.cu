// Mixture-of-experts routing (one warp a token), the expert-slot lookup
// with the CPU expert worker's mailbox, the L2 prefetch of the next
// layer's expert slots, and the combines of the expert outputs.

#define TOPK_R 16

// The k best of a token's n <= 512 logits (softmax or sigmoid scores) by
// the whole warp: lane j < k gets the j-th choice and its weight, the
// chosen scores renormalised (times extra_scale when not 0). A score's bit
// pattern plus 1 orders like the score (0: none); ties go to the lower
// expert index.
FORCE_INLINE void topk_warp(const float* p, int n, int k, float extra_scale, int sig, int* id, float* wt) {
  const int lane = threadIdx.x & 31;
  const float neg_inf = -__int_as_float(0x7f800000);
  float sc[TOPK_R];
  for (int r = 0; r < TOPK_R; ++r) {
    const int i = lane + 32 * r;
    sc[r] = i < n ? p[i] : neg_inf;
  }
  if (sig) {
    for (int r = 0; r < TOPK_R; ++r)
      if (lane + 32 * r < n) sc[r] = 1.0f / (1.0f + expf(-sc[r]));
  } else {
    float m = neg_inf;
    for (int r = 0; r < TOPK_R; ++r) m = fmaxf(m, sc[r]);
    m = warp_max(m);
    float s = 0.0f;
    for (int r = 0; r < TOPK_R; ++r) {
      sc[r] = lane + 32 * r < n ? expf(sc[r] - m) : 0.0f;
      s += sc[r];
    }
    s = warp_sum(s);
    for (int r = 0; r < TOPK_R; ++r) sc[r] = sc[r] / s;
  }
  u32 taken = 0;
  float sum = 0.0f, mine = 0.0f;
  int my_id = 0;
  for (int j = 0; j < k; ++j) {
    u32 best = 0;
    int bi = 0x7fffffff;
    for (int r = 0; r < TOPK_R; ++r) {
      const int i = lane + 32 * r;
      if (i >= n || ((taken >> r) & 1u)) continue;
      const u32 key = __float_as_uint(sc[r]) + 1u;
      if (key > best) {
        best = key;
        bi = i;
      }
    }
    for (int o = 16; o > 0; o >>= 1) {
      const u32 ob = __shfl_xor_sync(0xffffffffu, best, o);
      const int oi = __shfl_xor_sync(0xffffffffu, bi, o);
      if (ob > best || (ob == best && oi < bi)) {
        best = ob;
        bi = oi;
      }
    }
    if ((bi & 31) == lane) taken |= 1u << (bi >> 5);
    const float cs = __uint_as_float(best - 1u);
    if (lane == j) {
      my_id = bi;
      mine = cs;
    }
    sum += cs;
  }
  // The floor keeps a NaN sum (not fmaxf, which would drop it and give the
  // other choices huge finite weights).
  float w = mine * (1.0f / (sum < 6.103515625e-5f ? 6.103515625e-5f : sum));
  if (extra_scale != 0.0f) w *= extra_scale;
  *id = my_id;
  *wt = w;
}

// Block b routes token b.
KERNEL void router_topk(const float* p, int n, int k, float extra_scale, int* ids, float* wts, int sig) {
  const int b = blockIdx.x, lane = threadIdx.x;
  int id;
  float w;
  topk_warp(p + (long long)b * n, n, k, extra_scale, sig, &id, &w);
  if (lane < k) {
    ids[(long long)b * k + lane] = id;
    wts[(long long)b * k + lane] = w;
  }
}

// All T tokens of a decode step in one block of 8 warps: the routing, each
// choice's slot (negative: not resident) and device weight, and with a
// mailbox the routing words, T, and either the skip word or the input rows,
// a system-wide fence and the request word.
KERNEL void moe_route(const float* p, int n, int k, float extra_scale, const int* table, int* ids, float* wts,
                      int* slots, float* wh, const float* h, u32* mb, int nh, int h_off, const int* step, int T,
                      int* pid, int sig) {
  __shared__ int miss;
  const int tid = threadIdx.x, lane = tid & 31, w = tid >> 5;
  const u32 seq = (u32)step[1];
  if (tid == 0) miss = 0;
  __syncthreads();
  for (int t = w; t < T; t += 8) {
    int id;
    float wt;
    topk_warp(p + (long long)t * n, n, k, extra_scale, sig, &id, &wt);
    if (lane >= k) continue;
    const int o = t * k + lane, s = table[id];
    ids[o] = id;
    wts[o] = wt;
    slots[o] = s;
    wh[o] = s >= 0 ? wt : 0.0f;
    if (mb) {
      mb[32 + o] = (u32)id;
      mb[32 + k * T + o] = __float_as_uint(wt);
      mb[32 + 2 * k * T + o] = (u32)s;
    }
    if (pid && t == T - 1) pid[lane] = id;
    if (s < 0) miss = 1;
  }
  __syncthreads();
  if (!mb) return;
  volatile u32* words = mb;
  if (tid == 0) words[1] = (u32)T;
  if (!miss) {
    if (tid == 0) words[2] = seq;
    return;
  }
  for (long long i = tid; i < (long long)nh * T; i += 256) mb[h_off + i] = __float_as_uint(h[i]);
  __threadfence_system();
  __syncthreads();
  if (tid == 0) words[0] = seq;
}

// Block (x, j): the 128-byte lines of the first `bytes` bytes of choice j's
// slot into L2, when the expert is resident.
KERNEL void moe_prefetch(const int* ids, int k, const int* table, const u8* base, long long stride, long long bytes) {
  const int j = blockIdx.y;
  if (j >= k) return;
  const int s = table[ids[j]];
  if (s < 0) return;
  const u8* slot = base + (long long)s * stride;
  const long long lines = bytes / 128, threads = (long long)gridDim.x * blockDim.x;
  for (long long g = (long long)blockIdx.x * blockDim.x + threadIdx.x; g < lines; g += threads)
    prefetch_l2(slot + g * 128);
}

// Waits until the mapped word equals `want` (volatile reads, `ns` between
// polls), then fences system-wide; after `limit` polls the other side is
// taken as gone and the kernel traps.
FORCE_INLINE void mailbox_poll(const u32* word, u32 want, unsigned limit, unsigned ns) {
  volatile const u32* w = word;
  unsigned polls = 0;
  while (*w != want) {
    if (++polls >= limit) kernel_trap();
    __nanosleep(ns);
  }
  __threadfence_system();
}

// Whether a choice of the step missed the device (a negative slot, with a
// mailbox), into *miss for the whole block; on a miss thread 0 first waits
// for the worker's done word (mailbox word 16) to equal seq, 100 ns between
// polls, trapping after 2^27 polls (the worker is gone), then fences
// system-wide before the block reads the answer.
FORCE_INLINE void mailbox_wait_misses(const u32* mb, const int* slots, int k, u32 seq, int* miss) {
  if (threadIdx.x == 0) {
    int m = 0;
    if (mb)
      for (int j = 0; j < k; ++j)
        if (slots[j] < 0) m = 1;
    if (m) mailbox_poll(mb + 16, seq, 1u << 27, 100);
    *miss = m;
  }
  __syncthreads();
}

// Token t = grid row: x += the weighted device outputs (weight 0: skipped),
// the CPU worker's row when a choice missed (after its done word equals
// step[1]), and the gated shared expert.
KERNEL __launch_bounds__(256) void moe_combine(float* x, const float* ye, const float* w, int k, const float* sh, const float* sg, u32* mb,
                        int y_off, const int* step, const int* slots, int n) {
  __shared__ int miss;
  const int t = blockIdx.y, i = blockIdx.x * 256 + threadIdx.x;
  const u32 seq = (u32)step[1];
  x += (long long)t * n;
  ye += (long long)t * k * n;
  w += (long long)t * k;
  slots += (long long)t * k;
  if (sh) sh += (long long)t * n;
  if (sg) sg += t;
  mailbox_wait_misses(mb, slots, k, seq, &miss);
  if (i >= n) return;
  float v = 0.0f;
  for (int j = 0; j < k; ++j)
    if (w[j] != 0.0f) v += w[j] * ye[(long long)j * n + i];
  if (miss) {
    volatile const u32* row = mb + y_off + (long long)t * n;
    v += __uint_as_float(row[i]);
  }
  if (sh) v += (sg ? sigmoid(sg[0]) : 1.0f) * sh[i];
  x[i] = x[i] + v;
}

// Thread i = token i / n, value i % n: x += the weighted rows that inv names
// and the gated shared expert.
KERNEL __launch_bounds__(256) void moe_combine_seq(float* x, const float* ye, const float* wts, const int* inv, int k, const float* sh,
                            const float* sg, int n, int T) {
  const long long i = (long long)blockIdx.x * 256 + threadIdx.x;
  if (i >= (long long)T * n) return;
  const long long t = i / n, d = i % n;
  float v = 0.0f;
  for (int j = 0; j < k; ++j) v += wts[t * k + j] * ye[(long long)inv[t * k + j] * n + d];
  if (sh) v += (sg ? sigmoid(sg[t]) : 1.0f) * sh[i];
  x[i] += v;
}
