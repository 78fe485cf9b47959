// Hyper-connection residual streams: the output head's SiLU, the mix of a
// token's streams into one vector, the write back into the streams.

#define HC_MHC 0x100
#define HC_LEAVE 0x200
#define HC_ENTER 0x400

KERNEL void hc_silu(float* x, float sc, int n) {
  const long long i = global_index();
  if (i < n) x[i] = silu(x[i] * sc);
}

// Block (value tile, token t).
KERNEL void hc_mix(const float* xn, const float* g, float* out, int n, int hc) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const long long t = blockIdx.y;
  if (i >= n) return;
  if (hc & HC_MHC) {
    const int s = hc & 0xff, out_dim = (hc >> 16) & 0xff;
    const float* dyn = g + 32 + t * out_dim;
    float acc = 0.0f;
    for (int c = 0; c < s; ++c) acc += sigmoid(g[c] + dyn[c]) * xn[(t * s + c) * n + i];
    out[t * n + i] = acc;
    return;
  }
  float acc = 0.0f;
  for (int c = 0; c < hc; ++c) {
    const long long at = (t * hc + c) * n + i;
    acc += xn[at] * sigmoid(g[at]);
  }
  out[t * n + i] = acc * (1.0f / hc);
}

// The mHC weights of a token: post[c] and the residual matrix m (s x s, made
// doubly stochastic by 20 rounds of Sinkhorn normalisation in the log
// domain, or the identity when out_dim <= 2s).
FORCE_INLINE void hc_weights(const float* inj, long long t, int s, int out_dim, float* post, float* m) {
  const float* dyn = inj + 32 + t * out_dim;
  for (int c = 0; c < s; ++c) post[c] = 2.0f * sigmoid(inj[s + c] + dyn[s + c]);
  if (out_dim <= 2 * s) {
    for (int k = 0; k < s * s; ++k) m[k] = (k / s == k % s) ? 1.0f : 0.0f;
    return;
  }
  for (int k = 0; k < s * s; ++k) m[k] = inj[2 * s + k] + dyn[2 * s + k];
  for (int round = 0; round < 20; ++round) {
    for (int d = 0; d < s; ++d) {
      float mx = m[d * s];
      for (int c = 1; c < s; ++c) mx = fmaxf(mx, m[d * s + c]);
      float sum = 0.0f;
      for (int c = 0; c < s; ++c) sum += expf(m[d * s + c] - mx);
      const float lse = mx + logf(sum);
      for (int c = 0; c < s; ++c) m[d * s + c] -= lse;
    }
    for (int c = 0; c < s; ++c) {
      float mx = m[c];
      for (int d = 1; d < s; ++d) mx = fmaxf(mx, m[d * s + c]);
      float sum = 0.0f;
      for (int d = 0; d < s; ++d) sum += expf(m[d * s + c] - mx);
      const float lse = mx + logf(sum);
      for (int d = 0; d < s; ++d) m[d * s + c] -= lse;
    }
  }
  for (int k = 0; k < s * s; ++k) m[k] = expf(m[k]);
}

// Block (value tile, token t): out written back into the token's streams.
KERNEL void hc_write(float* r, float* out, const float* inj, int n, int hc, int clear) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const long long t = blockIdx.y;
  if (!(hc & HC_MHC)) {
    if (i >= n) return;
    const float y = out[t * n + i];
    for (int c = 0; c < hc; ++c) r[(t * hc + c) * n + i] += y * 2.0f * sigmoid(inj[t * hc + c] / hc);
    if (clear) out[t * n + i] = 0.0f;
    return;
  }
  const int s = hc & 0xff, out_dim = (hc >> 16) & 0xff;
  if (hc & HC_ENTER) {
    if (i >= n) return;
    for (int c = 0; c < s; ++c) r[(t * s + c) * n + i] = out[t * n + i];
    return;
  }
  __shared__ float post[4], m[16];
  if (threadIdx.x == 0) hc_weights(inj, t, s, out_dim, post, m);
  __syncthreads();
  if (i >= n) return;
  float old[4];
  for (int c = 0; c < s; ++c) old[c] = r[(t * s + c) * n + i];
  const float y = out[t * n + i];
  float mean = 0.0f;
  for (int d = 0; d < s; ++d) {
    float v = post[d] * y;
    for (int c = 0; c < s; ++c) v += m[d * s + c] * old[c];
    r[(t * s + d) * n + i] = v;
    mean += v;
  }
  if (hc & HC_LEAVE) out[t * n + i] = mean / s;
  else if (clear) out[t * n + i] = 0.0f;
}
