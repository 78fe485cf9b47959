// The vision tower's layer norm, bias with activation, two-dimensional
// rotary embedding of the patch tokens, and bidirectional attention over
// all patch tokens (scalar, and on the tensor cores for heads up to 128).

// One block of 256 a row: (x - mean) / sqrt(var + eps) * w + b.
KERNEL void vit_norm(const float* x, float* out, const float* w, const float* b, int n, float eps) {
  __shared__ float scratch[32];
  const float* in = x + (long long)blockIdx.x * n;
  float* o = out + (long long)blockIdx.x * n;
  float s = 0.0f;
  for (int i = threadIdx.x; i < n; i += 256) s += in[i];
  const float mean = block_sum(s, scratch) / n;
  float v = 0.0f;
  for (int i = threadIdx.x; i < n; i += 256) v += (in[i] - mean) * (in[i] - mean);
  const float inv = 1.0f / sqrtf(block_sum(v, scratch) / n + eps);
  for (int i = threadIdx.x; i < n; i += 256) o[i] = (in[i] - mean) * inv * w[i] + b[i];
}

// Column c of row blockIdx.y (rows `stride` apart), in place: the bias, then
// the activation of `act` (0 or an unknown code: none).
KERNEL void vit_bias(float* y, int stride, const float* bias, int cols, int act) {
  const int c = blockIdx.x * 256 + threadIdx.x;
  if (c >= cols) return;
  float* at = y + (long long)blockIdx.y * stride + c;
  const float x = *at + bias[c];
  float r = x;
  if (act == 1) {
    r = 0.5f * x * (1.0f + tanhf(0.79788456f * x * (1.0f + 0.044715f * x * x)));
  } else if (act == 2) {
    const float z = 0.70710678f * x, t = 1.0f / (1.0f + 0.3275911f * fabsf(z));
    const float e =
        1.0f - (((((1.0614054f * t - 1.4531521f) * t) + 1.4214138f) * t - 0.28449672f) * t + 0.2548296f) * t *
                   expf(-z * z);
    r = z >= 0.0f ? 0.5f * x * (1.0f + e) : 0.5f * x * (1.0f - e);
  } else if (act == 3) {
    r = x / (1.0f + expf(-1.702f * x));
  } else if (act == 4) {
    r = x / (1.0f + expf(-x));
  }
  *at = r;
}

// Token blockIdx.x (merge blocks of m x m patches, mx blocks a grid row):
// the first quarter of each head's pairs turns with the patch row, the
// second with its column.
KERNEL void vit_rope(float* x, int nh, int hd, int m, int mx, float base) {
  const int t = blockIdx.x, half = hd / 2, sec = half / 2, b = t / (m * m);
  const int col = (b % mx) * m + t % m, row = (b / mx) * m + (t / m) % m;
  const float ts = powf(base, -2.0f / half);
  for (int e = threadIdx.x; e < nh * half; e += blockDim.x) {
    const int h = e / half, i = e % half;
    const float pos = (float)(i < sec ? row : col);
    const float ang = pos * powf(ts, (float)(i < sec ? i : i - sec));
    float sn, cs;
    sincosf(ang, &sn, &cs);
    float* v = x + ((long long)t * nh + h) * hd;
    const float a = v[i], bb = v[i + half];
    v[i] = a * cs - bb * sn;
    v[i + half] = a * sn + bb * cs;
  }
}

#define VIT_PARAMS \
  const float *q, const float *k, const float *v, float *out, int n, int nh, int hd, float scale

// Scalar attention: 32 query rows of head blockIdx.y a block, 8 a warp;
// tiles of 32 keys, lane = key for the scores, lane + 32c = value c of the
// output (hd <= 128).
KERNEL void vit_attn(VIT_PARAMS) {
  DYNAMIC_SHARED(float, smem);
  float* qs = smem;
  float* ks = qs + 32 * hd;
  float* vs = ks + 32 * (hd + 1);
  float* ps = vs + 32 * hd;
  const int tid = threadIdx.x, lane = tid & 31, w = tid >> 5, h = blockIdx.y, q0 = blockIdx.x * 32;
  const long long rs = (long long)nh * hd;
  const float neg_inf = -__int_as_float(0x7f800000);
  for (int i = tid; i < 32 * hd; i += 128) {
    const int r = i / hd, c = i % hd;
    qs[i] = q0 + r < n ? q[(q0 + r) * rs + (long long)h * hd + c] * scale : 0.0f;
  }
  float m[8], l[8], o[8][4];
  for (int r = 0; r < 8; ++r) {
    m[r] = neg_inf;
    l[r] = 0.0f;
    for (int c = 0; c < 4; ++c) o[r][c] = 0.0f;
  }
  float* pw = ps + w * 256;
  for (int k0 = 0; k0 < n; k0 += 32) {
    __syncthreads();
    for (int i = tid; i < 32 * hd; i += 128) {
      const int r = i / hd, c = i % hd;
      const bool in = k0 + r < n;
      ks[r * (hd + 1) + c] = in ? k[(k0 + r) * rs + (long long)h * hd + c] : 0.0f;
      vs[i] = in ? v[(k0 + r) * rs + (long long)h * hd + c] : 0.0f;
    }
    __syncthreads();
    const bool valid = k0 + lane < n;
    for (int r = 0; r < 8; ++r) {
      const float* qr = qs + (8 * w + r) * hd;
      float s = 0.0f;
      for (int c = 0; c < hd; ++c) s += qr[c] * ks[lane * (hd + 1) + c];
      const float mn = fmaxf(m[r], warp_max(valid ? s : neg_inf));
      const float p = valid ? __expf(s - mn) : 0.0f;
      const float corr = __expf(m[r] - mn);
      l[r] = l[r] * corr + p;
      for (int c = 0; c < 4; ++c) o[r][c] *= corr;
      pw[r * 32 + lane] = p;
      m[r] = mn;
    }
    __syncwarp();
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 4; ++c) {
        const int d = lane + 32 * c;
        if (d >= hd) continue;
        float acc = 0.0f;
        for (int j = 0; j < 32; ++j) acc += pw[r * 32 + j] * vs[j * hd + d];
        o[r][c] += acc;
      }
    __syncwarp();
  }
  for (int r = 0; r < 8; ++r) {
    const float L = warp_sum(l[r]);
    const int t = q0 + 8 * w + r;
    if (t >= n) continue;
    for (int c = 0; c < 4; ++c) {
      const int d = lane + 32 * c;
      if (d < hd) out[t * rs + (long long)h * hd + d] = o[r][c] / L;
    }
  }
}

// Tensor-core attention for heads padded to HP (80 or 128) columns: 64
// query rows of head blockIdx.y a block, 16 a warp, tiles of 32 keys (the
// fragment products of 43_attn_prefill.cu).
template <int HP>
FORCE_INLINE void vit_attn_tc(VIT_PARAMS) {
  __shared__ u16 qs[64 * (HP + 8)], ks[32 * (HP + 8)], vs[32 * (HP + 8)];
  const int tid = threadIdx.x, lane = tid & 31, w = tid >> 5, g = lane >> 2, kq = lane & 3;
  const int h = blockIdx.y, q0 = blockIdx.x * 64;
  const long long rs = (long long)nh * hd;
  const float neg_inf = -__int_as_float(0x7f800000);
  // The pad columns stay zero; the loads write the hd real ones, four
  // floats at a time.
  for (int i = tid; i < 64 * (HP + 8); i += 128) qs[i] = 0;
  for (int i = tid; i < 32 * (HP + 8); i += 128) ks[i] = vs[i] = 0;
  __syncthreads();
  for (int i = tid; i < 64 * (hd / 4); i += 128) {
    const int r = i / (hd / 4), c = 4 * (i % (hd / 4));
    const float* src = q + (q0 + r) * rs + (long long)h * hd + c;
    for (int e = 0; e < 4; ++e) qs[r * (HP + 8) + c + e] = f2h(q0 + r < n ? src[e] * scale : 0.0f);
  }
  float m[2] = {neg_inf, neg_inf}, l[2] = {0.0f, 0.0f};
  float o[HP / 8][4];
  for (int i = 0; i < HP / 8; ++i)
    for (int e = 0; e < 4; ++e) o[i][e] = 0.0f;
  for (int k0 = 0; k0 < n; k0 += 32) {
    __syncthreads();
    for (int i = tid; i < 32 * (hd / 4); i += 128) {
      const int r = i / (hd / 4), c = 4 * (i % (hd / 4));
      const bool in = k0 + r < n;
      const long long at = (k0 + r) * rs + (long long)h * hd + c;
      for (int e = 0; e < 4; ++e) {
        ks[r * (HP + 8) + c + e] = f2h(in ? k[at + e] : 0.0f);
        vs[r * (HP + 8) + c + e] = f2h(in ? v[at + e] : 0.0f);
      }
    }
    __syncthreads();
    float s[4][4];
    for (int j = 0; j < 4; ++j)
      for (int e = 0; e < 4; ++e) s[j][e] = 0.0f;
    fa_scores_tc<HP, 32>(qs + 16 * w * (HP + 8), ks, s);
    for (int e2 = 0; e2 < 2; ++e2) {
      float mx = neg_inf;
      for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 2; ++c) {
          float& x = s[j][2 * e2 + c];
          if (k0 + 8 * j + 2 * kq + c >= n) x = neg_inf;
          mx = fmaxf(mx, x);
        }
      mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 1));
      mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 2));
      const float mn = fmaxf(m[e2], mx);
      const float c = __expf(m[e2] - mn);
      float sum = 0.0f;
      for (int j = 0; j < 4; ++j)
        for (int cc = 0; cc < 2; ++cc) {
          float& x = s[j][2 * e2 + cc];
          x = __expf(x - mn);
          sum += x;
        }
      l[e2] = l[e2] * c + sum;
      for (int i = 0; i < HP / 8; ++i) {
        o[i][2 * e2] *= c;
        o[i][2 * e2 + 1] *= c;
      }
      m[e2] = mn;
    }
    fa_pv_tc<HP, 32>(vs, s, o);
  }
  for (int e = 0; e < 2; ++e) {
    float L = l[e];
    L += __shfl_xor_sync(0xffffffffu, L, 1);
    L += __shfl_xor_sync(0xffffffffu, L, 2);
    const int t = q0 + 16 * w + g + 8 * e;
    if (t >= n) continue;
    for (int i = 0; i < HP / 8; ++i)
      for (int c = 0; c < 2; ++c) {
        const int d = 8 * i + 2 * kq + c;
        if (d < hd) out[t * rs + (long long)h * hd + d] = o[i][2 * e + c] / L;
      }
  }
}

KERNEL void vit_attn_tc_80(VIT_PARAMS) { vit_attn_tc<80>(q, k, v, out, n, nh, hd, scale); }
KERNEL void vit_attn_tc_128(VIT_PARAMS) { vit_attn_tc<128>(q, k, v, out, n, nh, hd, scale); }

#undef VIT_PARAMS
