// Elementwise and gated activations; the fused forms write only the int8
// copy of the activation.

FORCE_INLINE long long global_index() { return (long long)blockIdx.x * blockDim.x + threadIdx.x; }

KERNEL void add(float* x, const float* y, int n) {
  const long long i = global_index();
  if (i < n) x[i] = x[i] + y[i];
}

KERNEL void swiglu(float* g, const float* u, int n) {
  const long long i = global_index();
  if (i < n) g[i] = silu(g[i]) * u[i];
}

KERNEL void swiglu_clamp(float* g, const float* u, int n, float lim) {
  const long long i = global_index();
  if (i < n) g[i] = silu(fminf(g[i], lim)) * fminf(fmaxf(u[i], -lim), lim);
}

KERNEL void softcap(float* x, int n, float cap) {
  const long long i = global_index();
  if (i < n) x[i] = cap * tanhf(x[i] / cap);
}

// The SiTU activation of gate gv and up u (already scaled).
FORCE_INLINE float situ_value(float gv, float u, float beta, float lb) {
  if (lb > 0.0f) u = lb * tanhf(u / lb);
  return beta * tanhf(gv / beta) / (1.0f + expf(-gv)) * u;
}

// Rows of 2n floats (n gate values, then n up values); the gate values are
// replaced by the activation.
KERNEL void situ(float* y, int n, int rows, const float* sc, float beta, float lb) {
  const long long i = global_index();
  if (i >= (long long)n * rows) return;
  const long long r = i / n, j = i % n;
  const float s = sc ? sc[r] : 1.0f;
  float* row = y + r * 2 * n;
  row[j] = situ_value(row[j] * s, row[n + j] * s, beta, lb);
}

// Block (c, t), one warp: values c*256 .. c*256+255 of row t, eight per
// lane, quantised into the int8 layout of gridDim.y rows.
KERNEL void situ_q(const float* y, int n, const float* sc, float beta, float lb, signed char* out) {
  const int t = blockIdx.y;
  const int i = blockIdx.x * 256 + 8 * threadIdx.x;
  const unsigned mask = __ballot_sync(0xffffffffu, i < n);
  if (i >= n) return;
  const float s = sc ? sc[t] : 1.0f;
  const float* row = y + (long long)t * 2 * n;
  float v[8];
  for (int k = 0; k < 8; ++k) v[k] = situ_value(row[i + k] * s, row[n + i + k] * s, beta, lb);
  const long long rows = gridDim.y;
  quant8(v, out + (long long)t * n, (float*)(out + rows * n) + (long long)t * (n / 32), i, mask);
}

KERNEL void swiglu_q(const float* g, const float* u, int n, signed char* out) {
  const int t = blockIdx.y;
  const int i = blockIdx.x * 256 + 8 * threadIdx.x;
  const unsigned mask = __ballot_sync(0xffffffffu, i < n);
  if (i >= n) return;
  const float* gr = g + (long long)t * n;
  const float* ur = u + (long long)t * n;
  float v[8];
  for (int k = 0; k < 8; ++k) v[k] = silu(gr[i + k]) * ur[i + k];
  const long long rows = gridDim.y;
  quant8(v, out + (long long)t * n, (float*)(out + rows * n) + (long long)t * (n / 32), i, mask);
}
