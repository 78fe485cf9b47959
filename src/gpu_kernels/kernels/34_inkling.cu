// Inkling 2: the depth mix of saved states and the loop controllers (a
// per-token form and a form tiled over 64 tokens).

// Block (query row k, token t): softmax over the nb saved states and the
// current one of their RMS-normalised dot products with q[k].
KERNEL void ink_mix(const float* blocks, int nb, const float* cur, const float* q, float* out, int n, int nt) {
  __shared__ float scratch[32];
  const long long k = blockIdx.x, t = blockIdx.y;
  const float* qk = q + k * n;
  float scale[5] = {}, score[5] = {};
  for (int s = 0; s <= nb; ++s) {
    const float* x = s < nb ? blocks + ((long long)s * nt + t) * n : cur + t * n;
    float sq = 0.0f, dot = 0.0f;
    for (int i = threadIdx.x; i < n; i += blockDim.x) {
      sq += x[i] * x[i];
      dot += x[i] * qk[i];
    }
    sq = block_sum(sq, scratch);
    dot = block_sum(dot, scratch);
    scale[s] = 1.0f / sqrtf(sq / n + 1e-6f);
    score[s] = dot * scale[s] / sqrtf((float)n);
  }
  float mx = score[0];
  for (int s = 1; s <= nb; ++s) mx = fmaxf(mx, score[s]);
  float sum = 0.0f;
  for (int s = 0; s <= nb; ++s) {
    score[s] = expf(score[s] - mx);
    sum += score[s];
  }
  for (int s = 0; s <= nb; ++s) scale[s] *= score[s] / sum;
  float* o = out + (k * nt + t) * n;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    float v = 0.0f;
    for (int s = 0; s <= nb; ++s) v += scale[s] * (s < nb ? blocks[((long long)s * nt + t) * n + i] : cur[t * n + i]);
    o[i] = v;
  }
}

// Block (rank row r, controller j, token t): the gate of rank row r.
KERNEL void ink_ctrl_gate(const u16* down, const float* cur, int nins, const float* msg, float* gate, int n, int rank,
                          int nt) {
  __shared__ float scratch[32];
  const long long r = blockIdx.x, j = blockIdx.y, t = blockIdx.z, count = gridDim.y;
  const float* x = cur + ((long long)min((int)j, nins - 1) * nt + t) * n;
  const float* m = msg + (j * nt + t) * n;
  const u16* row = down + (j * rank + r) * 2 * n;
  float a = 0.0f, b = 0.0f, sx = 0.0f, sm = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    a += h2f(row[i]) * x[i];
    b += h2f(row[n + i]) * m[i];
    sx += x[i] * x[i];
    sm += m[i] * m[i];
  }
  a = block_sum(a, scratch);
  b = block_sum(b, scratch);
  sx = block_sum(sx, scratch);
  sm = block_sum(sm, scratch);
  if (threadIdx.x == 0) gate[(t * count + j) * rank + r] = a / sqrtf(sx / n + 1e-6f) + b / sqrtf(sm / n + 1e-6f);
}

// The controller's new state from its gains: x - tanh(F) x + tanh(G) m.
FORCE_INLINE float ctrl_update(float x, float m, float g, float f) {
  g = fminf(fmaxf(g, -10.0f), 10.0f);
  f = fminf(fmaxf(f, -10.0f), 10.0f);
  return x - tanhf(f) * x + tanhf(g) * m;
}

// Thread for channel c of controller blockIdx.y and token blockIdx.z.
KERNEL void ink_ctrl_out(const u16* gain, const u16* forget, const float* gate, const float* cur, int nins,
                         const float* msg, float* out, int n, int rank, int nt) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const long long j = blockIdx.y, t = blockIdx.z, count = gridDim.y;
  if (c >= n) return;
  const float* g = gate + (t * count + j) * rank;
  float G = 0.0f, F = 0.0f;
  for (int r = 0; r < rank; ++r) {
    G += g[r] * h2f(gain[(j * rank + r) * n + c]);
    F += g[r] * h2f(forget[(j * rank + r) * n + c]);
  }
  const float x = cur[((long long)min((int)j, nins - 1) * nt + t) * n + c];
  out[(j * nt + t) * n + c] = ctrl_update(x, msg[(j * nt + t) * n + c], G, F);
}

// Block (controller j, token tile T): 16 x 16 threads, each 4 tokens x 4
// rank rows, over the normalised rows (input, then message) in 64-column
// steps. n a multiple of 64, rank at most 64.
KERNEL void ink_ctrl_gate_b(const u16* down, const float* cur, int nins, const float* msg, float* gate, int n,
                            int rank, int nt) {
  __shared__ float xs[64][65];
  __shared__ u16 ws[64][65];
  __shared__ float inv[64][2];
  const long long j = blockIdx.x, count = gridDim.x;
  const int t0 = blockIdx.y * 64;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const float* x = cur + (long long)min((int)j, nins - 1) * nt * n;
  const float* m = msg + j * nt * n;
  for (int tok = warp; tok < 64; tok += 8) {
    const int t = t0 + tok;
    float sx = 0.0f, sm = 0.0f;
    if (t < nt)
      for (int i = lane; i < n; i += 32) {
        const float a = x[(long long)t * n + i], b = m[(long long)t * n + i];
        sx += a * a;
        sm += b * b;
      }
    sx = warp_sum(sx);
    sm = warp_sum(sm);
    if (lane == 0) {
      inv[tok][0] = t < nt ? rsqrtf(sx / n + 1e-6f) : 0.0f;
      inv[tok][1] = t < nt ? rsqrtf(sm / n + 1e-6f) : 0.0f;
    }
  }
  __syncthreads();
  const int ty = tid / 16, tx = tid % 16;
  float acc[4][4] = {};
  for (int col0 = 0; col0 < 2 * n; col0 += 64) {
    const bool msg_part = col0 >= n;
    const float* src = msg_part ? m : x;
    const int c0 = msg_part ? col0 - n : col0;
    for (int e = tid; e < 64 * 64; e += 256) {
      const int tok = e / 64, col = e % 64, t = t0 + tok;
      xs[tok][col] = t < nt ? src[(long long)t * n + c0 + col] * inv[tok][msg_part ? 1 : 0] : 0.0f;
      const int rr = e / 64;
      ws[rr][col] = rr < rank ? down[(j * rank + rr) * 2 * n + col0 + col] : (u16)0;
    }
    __syncthreads();
    for (int k = 0; k < 64; ++k) {
      float a[4], b[4];
      for (int p = 0; p < 4; ++p) a[p] = xs[ty * 4 + p][k];
      for (int q = 0; q < 4; ++q) b[q] = h2f(ws[tx * 4 + q][k]);
      for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q) acc[p][q] += a[p] * b[q];
    }
    __syncthreads();
  }
  for (int p = 0; p < 4; ++p) {
    const long long t = t0 + ty * 4 + p;
    if (t >= nt) continue;
    for (int q = 0; q < 4; ++q) {
      const int rr = tx * 4 + q;
      if (rr < rank) gate[(t * count + j) * rank + rr] = acc[p][q];
    }
  }
}

// Block (controller j, channel tile C, token tile T): 16 x 16 threads, each
// 4 tokens x 4 channels.
KERNEL void ink_ctrl_out_b(const u16* gain, const u16* forget, const float* gate, const float* cur, int nins,
                           const float* msg, float* out, int n, int rank, int nt) {
  __shared__ float gs[64][65];
  __shared__ u16 gn[64][65];
  __shared__ u16 fg[64][65];
  const long long j = blockIdx.x, count = gridDim.x;
  const int c0 = blockIdx.y * 64, t0 = blockIdx.z * 64;
  const int tid = threadIdx.x;
  for (int e = tid; e < 64 * 64; e += 256) {
    const int a = e / 64, b = e % 64;
    const int t = t0 + a;
    gs[a][b] = t < nt && b < rank ? gate[((long long)t * count + j) * rank + b] : 0.0f;
    const bool in = a < rank && c0 + b < n;
    gn[a][b] = in ? gain[(j * rank + a) * n + c0 + b] : (u16)0;
    fg[a][b] = in ? forget[(j * rank + a) * n + c0 + b] : (u16)0;
  }
  __syncthreads();
  const int ty = tid / 16, tx = tid % 16;
  float G[4][4] = {}, F[4][4] = {};
  for (int r = 0; r < rank; ++r) {
    float g[4], wg[4], wf[4];
    for (int p = 0; p < 4; ++p) g[p] = gs[ty * 4 + p][r];
    for (int q = 0; q < 4; ++q) {
      wg[q] = h2f(gn[r][tx * 4 + q]);
      wf[q] = h2f(fg[r][tx * 4 + q]);
    }
    for (int p = 0; p < 4; ++p)
      for (int q = 0; q < 4; ++q) {
        G[p][q] += g[p] * wg[q];
        F[p][q] += g[p] * wf[q];
      }
  }
  const float* x = cur + (long long)min((int)j, nins - 1) * nt * n;
  for (int p = 0; p < 4; ++p) {
    const long long t = t0 + ty * 4 + p;
    if (t >= nt) continue;
    for (int q = 0; q < 4; ++q) {
      const int c = c0 + tx * 4 + q;
      if (c >= n) continue;
      out[(j * nt + t) * n + c] = ctrl_update(x[t * n + c], msg[(j * nt + t) * n + c], G[p][q], F[p][q]);
    }
  }
}
