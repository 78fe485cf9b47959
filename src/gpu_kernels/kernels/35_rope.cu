// Rotary embeddings: NeoX pairs in place and the MLA rows with a caller's
// cos/sin table (the fused head norm, rotation and cache store follows the
// cache rows, in 42_rope_store.cu).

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
