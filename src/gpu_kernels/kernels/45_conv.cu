// Causal depthwise convolutions: the one-token step with SiLU over a
// sequence's state (and the fused L2 norm of 128-channel heads), the chunk
// form with its state update and snapshots, and the DFlash draft's
// convolution with per-token taps.

// Thread c of 128 a block: one token; with tab, grid row r is batch row r
// (state tab[2r], input and output advanced by r rows). The first nn blocks
// are L2-normalised over their 128 channels.
KERNEL void conv_silu(const float* qkv, float* state, const float* w, float* y, int ch, int kw, int nn, float eps,
                      const u64* tab) {
  __shared__ float scratch[32];
  const int b = blockIdx.x, c = b * 128 + threadIdx.x;
  if (tab) {
    const int r = blockIdx.y;
    state = (float*)tab[2 * r];
    qkv += (long long)r * ch;
    y += (long long)r * ch;
  }
  float v = 0.0f;
  if (c < ch) {
    const float* wc = w + (long long)c * kw;
    float acc = 0.0f;
    for (int s = 0; s < kw - 1; ++s) acc += state[(long long)s * ch + c] * wc[s];
    acc += qkv[c] * wc[kw - 1];
    v = silu(acc);
    for (int s = 0; s < kw - 2; ++s) state[(long long)s * ch + c] = state[(long long)(s + 1) * ch + c];
    state[(long long)(kw - 2) * ch + c] = qkv[c];
  }
  if (b < nn) v = v / fmaxf(sqrtf(block_sum(v * v, scratch)), eps);
  if (c < ch) y[c] = v;
}

// Input s of channel c relative to a chunk: the chunk's row s, or for s < 0
// the state's slot kw - 1 + s.
FORCE_INLINE float conv_in(const float* qkv, const float* state, int ch, int kw, int s, int c) {
  return s >= 0 ? qkv[(long long)s * ch + c] : state[(long long)(kw - 1 + s) * ch + c];
}

// Every token of a chunk at once; the state is only read.
KERNEL void conv_seq(const float* qkv, const float* state, const float* w, float* y, int ch, int kw, int T) {
  const long long i = (long long)blockIdx.x * 256 + threadIdx.x;
  if (i >= (long long)T * ch) return;
  const int t = (int)(i / ch), c = (int)(i % ch);
  float acc = 0.0f;
  for (int k = 0; k < kw; ++k) acc += conv_in(qkv, state, ch, kw, t - (kw - 1) + k, c) * w[(long long)c * kw + k];
  y[i] = silu(acc);
}

// After conv_seq: the states after the first tokens into the snapshots, then
// the last kw - 1 inputs as the new state (in place, slots ascending).
KERNEL void conv_state(const float* qkv, float* state, int ch, int kw, int T, float* snap, int nsnap) {
  const int c = blockIdx.x * 256 + threadIdx.x;
  if (c >= ch) return;
  const int ns = nsnap < T - 1 ? nsnap : T - 1;
  if (snap)
    for (int n = 1; n <= ns; ++n)
      for (int s = 0; s < kw - 1; ++s)
        snap[((long long)(n - 1) * (kw - 1) + s) * ch + c] = conv_in(qkv, state, ch, kw, n - (kw - 1) + s, c);
  for (int s = 0; s < kw - 1; ++s) state[(long long)s * ch + c] = conv_in(qkv, state, ch, kw, T - (kw - 1) + s, c);
}

// Channel i of token t (grid row): static plus per-token taps of group
// i / gs, causal within the call, no activation.
KERNEL void dflash2_conv(const float* x, const float* dyn, const float* base, float* out, int H, int gs, int K, int T,
                         int part) {
  const int i = blockIdx.x * 256 + threadIdx.x, t = blockIdx.y;
  if (i >= H || t >= T) return;
  const int G = H / gs, g = i / gs;
  float acc = 0.0f;
  for (int off = 0; off < K && off <= t; ++off) {
    const float tap = base[((long long)part * K + off) * H + i] + dyn[(((long long)t * 2 + part) * K + off) * G + g];
    acc = fmaf(tap, x[(long long)(t - off) * H + i], acc);
  }
  out[(long long)t * H + i] = acc;
}
