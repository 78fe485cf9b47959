// Per-layer embeddings: the gate of each stream from a key and a query, and
// the residual update with a dilated causal convolution over a ring of the
// last 16 normalised rows.

// Block (stream c, token t); gridDim.x streams.
KERNEL void ple_gate(const float* key, const float* query, const float* value, float* gated, int n) {
  __shared__ float scratch[32];
  const long long c = blockIdx.x, t = blockIdx.y, hc = gridDim.x;
  const long long b = (t * hc + c) * n;
  float dot = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) dot += key[b + i] * query[b + i];
  const float s = block_sum(dot, scratch) / sqrtf((float)n);
  const float mag = sqrtf(fmaxf(fabsf(s), 1e-6f));
  const float gate = sigmoid(s > 0.0f ? mag : (s < 0.0f ? -mag : 0.0f));
  for (int i = threadIdx.x; i < n; i += blockDim.x) gated[b + i] = value[t * n + i] * gate;
}

// Thread i walks channel i over the nt tokens of the call, in order.
KERNEL void ple_conv(float* r, const float* gated, const float* norm, const float* kw, float* ring, const int* step,
                     int d, int nt) {
  const long long i = global_index();
  if (i >= d) return;
  for (int t = 0; t < nt; ++t) {
    const int p = step[0] + t;
    const long long at = (long long)t * d + i;
    float acc = kw[4 * i + 3] * norm[at];
    for (int k = 0; k < 3; ++k) {
      const int q = p - 9 + 3 * k;
      if (q >= 0) acc += kw[4 * i + k] * ring[(long long)(q % 16) * d + i];
    }
    r[at] = r[at] + gated[at] + silu(acc);
    ring[(long long)(p % 16) * d + i] = norm[at];
  }
}
