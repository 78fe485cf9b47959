// The fused head norm, NeoX rotation and key/value cache store of the
// rms_norm_rope operations, over cache rows of every mode.

// One value of a block-wide store in which only some threads hold a value:
// a turbo store takes every thread (the group sums), a quantised one whole
// warps.
template <int M, int BITS>
FORCE_INLINE void kv_store_part(u16* c, long long e, int hd, float x, float norm, bool on) {
  if (M >= 4)
    kv_put_tq<BITS>(c, e, hd, x, norm, on);
  else if (on)
    kv_put<M>(c, e, hd, x);
}

// Block B: query head B (B < qrows) or key head B - qrows; RMS norm, NeoX
// rotation of the first n_rot values, and for key heads with a cache the
// store of the rotated key and its value head (kvt: per-token caches and
// positions at step[2 * token]). fr and cs are optional tables of the
// frequencies and of (sin, cos) per token and pair. The cache rows are in
// modes KM and VM (the store of 40_kv.cu).
template <int KM, int VM, int KB, int VB>
FORCE_INLINE void norm_rope_heads(const float* x, int x_stride, const float* w, float* out, int n, float eps, int per,
                                  int n_rot, const int* step, float base, const float* v, u16* kc, u16* vc, int qrows,
                                  const float* qx, int q_stride, const float* qw, float* qo, int qper,
                                  const double* fr, const u64* kvt, const float* cs) {
  __shared__ float scratch[32];
  const int B = blockIdx.x, t = threadIdx.x, half = n_rot / 2;
  const bool query = B < qrows;
  const int h = query ? B : B - qrows;
  const int heads = query ? qper : per;
  const float* in = query ? qx + (long long)h * q_stride : x + (long long)h * x_stride;
  const float* wr = query ? qw : w;
  float* o = (query ? qo : out) + (long long)h * n;
  const int tok = h / heads;
  const int pos = kvt ? step[2 * tok] : step[0] + tok;
  float s = 0.0f;
  for (int i = t; i < n; i += 256) s += in[i] * in[i];
  const float sc = 1.0f / sqrtf(block_sum(s, scratch) / n + eps);
  for (int i = t; i < n; i += 256) o[i] = in[i] * sc * wr[i];
  __syncthreads();
  if (t < half) {
    float sn, c;
    if (cs) {
      sn = cs[2 * (tok * half + t)];
      c = cs[2 * (tok * half + t) + 1];
    } else {
      rope_angle((double)pos, fr ? fr[t] : rope_freq_of(base, t, n_rot), sn, c);
    }
    const float a = o[t], b = o[t + half];
    o[t] = a * c - b * sn;
    o[t + half] = a * sn + b * c;
  }
  if (query) return;
  u16* kcache = kvt ? (u16*)kvt[2 * tok] : kc;
  u16* vcache = kvt ? (u16*)kvt[2 * tok + 1] : vc;
  if (!kcache) return;
  __syncthreads();
  const float* vh = v + (long long)h * n;
  const long long e = ((long long)pos * per + h % per) * n;
  if (KM < 4 && VM < 4) {
    // Warps lie inside a 32-value block of the row (n is a multiple of 32).
    for (int j = t; j < n; j += 256) {
      kv_store_one<KM, KB>(kcache, e + j, n, o[j], 1.0f);
      kv_store_one<VM, VB>(vcache, e + j, n, vh[j], 1.0f);
    }
    return;
  }
  // A turbo half: the head (128, 256 or 512 values) in shared memory, the
  // group norms of the unrotated values, the rotation of each group by the
  // first warp, then the stores in passes of the whole block.
  __shared__ float kq[512], vq[512];
  const int nt = blockDim.x, passes = (n + nt - 1) / nt;
  for (int j = t; j < n; j += nt) {
    kq[j] = o[j];
    vq[j] = vh[j];
  }
  __syncthreads();
  float sk[2] = {1.0f, 1.0f}, sv[2] = {1.0f, 1.0f};
  for (int p = 0; p < passes; ++p) {
    const int j = p * nt + t;
    const bool on = j < n;
    if (KM >= 4) sk[p] = (float)sqrt(tq_group_sum(on ? (double)kq[j] * kq[j] : 0.0));
    if (VM >= 4) sv[p] = (float)sqrt(tq_group_sum(on ? (double)vq[j] * vq[j] : 0.0));
  }
  if (t < 32)
    for (int g = 0; g < n; g += 128) {
      if (KM >= 4) tq_wht4(kq + g, false);
      if (VM >= 4) tq_wht4(vq + g, false);
    }
  __syncthreads();
  for (int p = 0; p < passes; ++p) {
    const int j = p * nt + t;
    const bool on = j < n;
    kv_store_part<KM, KB>(kcache, e + j, n, on ? kq[j] : 0.0f, sk[p], on);
    __syncthreads();
    kv_store_part<VM, VB>(vcache, e + j, n, on ? vq[j] : 0.0f, sv[p], on);
    __syncthreads();
  }
}

KERNEL void rms_norm_rope(const float* x, int x_stride, const float* w, float* out, int n, float eps, int per,
                          int n_rot, const int* step, float base, const float* v, u16* kc, u16* vc, int qrows,
                          const float* qx, int q_stride, const float* qw, float* qo, int qper, const double* fr,
                          const u64* kvt, const float* cs) {
  norm_rope_heads<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS>(x, x_stride, w, out, n, eps, per, n_rot, step, base, v, kc, vc,
                                                      qrows, qx, q_stride, qw, qo, qper, fr, kvt, cs);
}
