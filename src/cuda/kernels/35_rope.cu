// Rotary embeddings: NeoX pairs in place, the MLA rows with a caller's
// cos/sin table, and the fused head norm, rotation and cache store.

// The sine and cosine of pair i at position pos, in double precision;
// f = the pair's frequency.
FORCE_INLINE void rope_angle(double pos, double f, float& s, float& c) {
  const double theta = pos * f;
  s = (float)sin(theta);
  c = (float)cos(theta);
}
FORCE_INLINE double rope_freq_of(float base, int i, int n_rot) { return pow((double)base, (-2.0 * i) / n_rot); }

// The frequency table of (base, n_rot): fr[i] = base^(-2i / n_rot), i < n_rot / 2.
KERNEL void rope_freq(double* fr, float base, int n_rot) {
  for (int i = threadIdx.x; i < n_rot / 2; i += blockDim.x) fr[i] = rope_freq_of(base, i, n_rot);
}

// The (sine, cosine) table of a step: element e = t (n_rot / 2) + i holds
// angle i of token t, at position step[2t] with kvt, else step[0] + t.
KERNEL void rope_cs(float* cs, const int* step, const u64* kvt, int nt, int n_rot, const double* fr) {
  const int half = n_rot / 2;
  const long long e = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (half == 0 || e >= (long long)nt * half) return;
  const int t = (int)(e / half), i = (int)(e % half);
  const int pos = kvt ? step[2 * t] : step[0] + t;
  float s, c;
  rope_angle((double)pos, fr[i], s, c);
  cs[2 * e] = s;
  cs[2 * e + 1] = c;
}

// Block k = token k, thread i = pair i, for lo <= i < hi; heads stride
// floats apart, per heads a token.
KERNEL void rope_neox(float* x, int stride, int per, int n_rot, const int* step, float base, int lo, int hi) {
  const int k = blockIdx.x, i = threadIdx.x, half = n_rot / 2;
  if (i < lo || i >= hi) return;
  float s, c;
  rope_angle((double)step[0] + k, rope_freq_of(base, i, n_rot), s, c);
  for (int h = 0; h < per; ++h) {
    float* v = x + ((long long)k * per + h) * stride;
    const float a = v[i], b = v[i + half];
    v[i] = a * c - b * s;
    v[i + half] = a * s + b * c;
  }
}

// One thread per output value: the scaled row with its last n_rot values
// rotated in adjacent pairs by cs (cosine, sine), backwards with inverse;
// beyond hd zeros, or 1 at sink + (row % nh).
KERNEL void ds_rope(const float* x, int xs, float* y, int ys, int rows, int nh, int hd, int ow, int n_rot,
                    const float* cs, int inverse, float scale, u64 sink) {
  const long long e = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= (long long)rows * ow) return;
  const long long r = e / ow;
  const int j = (int)(e % ow), off = hd - n_rot;
  const float* in = x + r * xs;
  float v;
  if (j >= hd) {
    v = (sink > 0 && (u64)j == sink + (u64)(r % nh)) ? 1.0f : 0.0f;
  } else if (j < off) {
    v = in[j] * scale;
  } else {
    const int p = (j - off) / 2;
    const float c = cs[2 * p];
    const float s = inverse ? -cs[2 * p + 1] : cs[2 * p + 1];
    const float a = in[off + 2 * p], b = in[off + 2 * p + 1];
    v = ((j - off) % 2 == 0 ? a * c - b * s : a * s + b * c) * scale;
  }
  y[r * ys + j] = v;
}

// One value into a cache row of the build's cache mode. This build stores
// f16 caches; the quantised and turbo formats come with the cache kernels.
FORCE_INLINE void cache_store(u16* cache, int mode, long long at, float v) {
  if (mode != 0) kernel_trap();
  cache[at] = f2h(v);
}

// Block B: query head B (B < qrows) or key head B - qrows; RMS norm, NeoX
// rotation of the first n_rot values, and for key heads with a cache the
// store of the rotated key and its value head (kvt: per-token caches and
// positions at step[2 * token]). fr and cs are optional tables of the
// frequencies and of (sin, cos) per token and pair.
KERNEL void rms_norm_rope(const float* x, int x_stride, const float* w, float* out, int n, float eps, int per,
                          int n_rot, const int* step, float base, const float* v, u16* kc, u16* vc, int qrows,
                          const float* qx, int q_stride, const float* qw, float* qo, int qper, const double* fr,
                          const u64* kvt, const float* cs) {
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
  const long long e = ((long long)pos * per + h % per) * n;
  for (int j = t; j < n; j += 256) {
    cache_store(kcache, K_MODE, e + j, o[j]);
    cache_store(vcache, V_MODE, e + j, v[(long long)h * n + j]);
  }
}
