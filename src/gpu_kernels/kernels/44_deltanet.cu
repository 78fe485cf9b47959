// The gated delta-net: the gates of a run of tokens, and the recurrence
// over the tokens of one sequence (or one token of each batch row) with the
// state rows in registers.

FORCE_INLINE float softplus(float v) { return v > 20.0f ? v : log1pf(expf(v)); }

// In place: beta becomes its sigmoid, g the log-decay softplus(g + dt_bias)
// times a, per value head h = i % nv.
KERNEL void ssm_gates(float* beta, float* g, const float* dt_bias, const float* a, int n, int nv) {
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  const int h = i % nv;
  beta[i] = sigmoid(beta[i]);
  g[i] = softplus(g[i] + dt_bias[h]) * a[h];
}

// The sum of a row's partials over its L lanes (exclusive-or distances L/2
// down to 1), in every lane of the row.
FORCE_INLINE float dn_row_sum(float v, int L) {
  for (int d = L >> 1; d > 0; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  return v;
}

// Block (h, b, r): value head h, state rows from b * 8R (R = 512 / dk rows a
// warp, L = dk / 16 lanes a row, 16 floats a lane in the float4 groups s,
// s + L, s + 2L, s + 3L of the row), batch row r when tab is given (its
// state at tab[2r + 1], one token, gates used as they are). Tokens are
// staged through shared memory C at a time.
KERNEL void deltanet_seq(const float* y, float* S, const float* beta, const float* g, float* o, int nk, int nv,
                         int ilv, int dk, int dv, float scale, int T, int ych, float* snap, int nsnap,
                         const float* dtb, const float* ga, const u64* tab) {
  __shared__ float kq[4096], vals[512], gb[64];
  const int h = blockIdx.x, tid = threadIdx.x, lane = tid & 31, w = tid >> 5;
  const int R = 512 / dk, L = dk / 16, s = lane % L, rows = 8 * R;
  const int jb = blockIdx.y * rows, j = jb + w * R + lane / L;
  const bool active = jb + w * R < dv;
  if (tab) {
    const int r = blockIdx.z;
    S = (float*)tab[2 * r + 1];
    y += (long long)r * ych;
    beta += (long long)r * nv;
    g += (long long)r * nv;
    if (o) o += (long long)r * nv * dv;
  }
  const int kh = ilv ? h / (nv / nk) : h % nk;
  const long long state_floats = (long long)nv * dv * dk;
  float* row = S + ((long long)h * dv + j) * dk;
  float st[16];
  if (active)
    for (int i = 0; i < 4; ++i)
      for (int c = 0; c < 4; ++c) st[4 * i + c] = row[4 * (s + i * L) + c];
  const int C = 2048 / dk < dk / 8 ? 2048 / dk : dk / 8;
  const int last_snap = nsnap < T - 1 ? nsnap : T - 1;
  for (int t0 = 0; t0 < T; t0 += C) {
    const int n = T - t0 < C ? T - t0 : C;
    __syncthreads();
    for (int i = tid; i < n * 2 * dk; i += 256) {
      const int tt = i / (2 * dk), e = i % (2 * dk);
      const float* in = y + (long long)(t0 + tt) * ych;
      kq[i] = e < dk ? in[(long long)(nk + kh) * dk + e] : in[(long long)kh * dk + e - dk];
    }
    for (int i = tid; i < n * rows; i += 256) {
      const int tt = i / rows, rr = i % rows;
      vals[i] = jb + rr < dv ? y[(long long)(t0 + tt) * ych + 2LL * nk * dk + (long long)h * dv + jb + rr] : 0.0f;
    }
    if (tid < n) {
      gb[tid] = g[(long long)(t0 + tid) * nv + h];
      gb[32 + tid] = beta[(long long)(t0 + tid) * nv + h];
    }
    __syncthreads();
    if (!active) continue;
    for (int tt = 0; tt < n; ++tt) {
      const int t = t0 + tt;
      float ng = gb[tt], bt = gb[32 + tt];
      if (dtb) {
        ng = softplus(ng + dtb[h]) * ga[h];
        bt = sigmoid(bt);
      }
      const float decay = expf(ng);
      const float* k = kq + tt * 2 * dk;
      const float* q = k + dk;
      float sk = 0.0f;
      for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 4; ++c) {
          st[4 * i + c] *= decay;
          sk += st[4 * i + c] * k[4 * (s + i * L) + c];
        }
      sk = dn_row_sum(sk, L);
      const float d = bt * (vals[tt * rows + w * R + lane / L] - sk);
      float out = 0.0f;
      for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 4; ++c) {
          st[4 * i + c] += d * k[4 * (s + i * L) + c];
          out += st[4 * i + c] * q[4 * (s + i * L) + c];
        }
      if (o) {
        out = dn_row_sum(out, L);
        if (s == 0) o[(long long)t * nv * dv + (long long)h * dv + j] = out * scale;
      }
      if (snap && t < last_snap) {
        float* dst = snap + t * state_floats + ((long long)h * dv + j) * dk;
        for (int i = 0; i < 4; ++i)
          for (int c = 0; c < 4; ++c) dst[4 * (s + i * L) + c] = st[4 * i + c];
      }
    }
  }
  if (active)
    for (int i = 0; i < 4; ++i)
      for (int c = 0; c < 4; ++c) row[4 * (s + i * L) + c] = st[4 * i + c];
}
