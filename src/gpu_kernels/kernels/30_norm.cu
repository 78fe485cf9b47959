// Row norms: RMS norm (with residual add and int8 copy), L2 norm, gated head
// norm.

// Block r normalises row r (512 threads; the sum in the order of a
// 256-thread block). With res, x becomes x + res first; with xq, the
// results are also written in the int8 layout of gridDim.x rows.
KERNEL void rms_norm(float* x, int x_stride, const float* w, float* out, int out_stride, int n, float eps,
                     signed char* xq, const float* res, int wr) {
  __shared__ float scratch[32];
  const int r = blockIdx.x, t = threadIdx.x;
  float* xr = x + (long long)r * x_stride;
  const float* rr = res ? res + (long long)r * x_stride : nullptr;
  const float* wrow = w + (long long)(r % wr) * n;
  float* orow = out + (long long)r * out_stride;
  float s = 0.0f;
  if (t < 256) {
    int i = t;
    for (; i + 768 < n; i += 1024) {
      float v[4];
      for (int k = 0; k < 4; ++k) {
        v[k] = xr[i + 256 * k];
        if (rr) {
          v[k] += rr[i + 256 * k];
          xr[i + 256 * k] = v[k];
        }
      }
      for (int k = 0; k < 4; ++k) s += v[k] * v[k];
    }
    for (; i < n; i += 256) {
      float v = xr[i];
      if (rr) {
        v += rr[i];
        xr[i] = v;
      }
      s += v * v;
    }
  }
  const float sc = 1.0f / sqrtf(block_sum(s, scratch) / n + eps);
  if (!xq) {
    int i = t;
    for (; i + 3 * 512 < n; i += 4 * 512) {
      float v[4], g[4];
      for (int k = 0; k < 4; ++k) {
        v[k] = xr[i + 512 * k];
        g[k] = wrow[i + 512 * k];
      }
      for (int k = 0; k < 4; ++k) orow[i + 512 * k] = v[k] * sc * g[k];
    }
    for (; i < n; i += 512) orow[i] = xr[i] * sc * wrow[i];
    return;
  }
  const long long rows = gridDim.x;
  signed char* q = xq + (long long)r * n;
  float* scales = (float*)(xq + rows * n) + (long long)r * (n / 32);
  for (int base = 0; base < n; base += 8 * 512) {
    const int i = base + 8 * t;
    const unsigned mask = __ballot_sync(0xffffffffu, i < n);
    if (i < n) {
      float v[8];
      for (int k = 0; k < 8; ++k) {
        v[k] = xr[i + k] * sc * wrow[i + k];
        orow[i + k] = v[k];
      }
      quant8(v, q, scales, i, mask);
    }
  }
}

// In place: row r is vector r % per of token r / per.
KERNEL void l2_norm(float* x, int n, int per, int stride, float eps) {
  __shared__ float scratch[32];
  const int r = blockIdx.x;
  float* row = x + (long long)(r / per) * stride + (long long)(r % per) * n;
  float s = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) s += row[i] * row[i];
  s = block_sum(s, scratch);
  const float sc = 1.0f / fmaxf(sqrtf(s), eps);
  for (int i = threadIdx.x; i < n; i += blockDim.x) row[i] *= sc;
}

// In place on head h of o: RMS norm times w times sigmoid(z) (sig) or
// silu(z); with xq, the heads also go into the int8 layout of gridDim.x
// heads.
KERNEL void norm_gate(float* o, const float* w, const float* z, unsigned n, float eps, signed char* xq, int sig) {
  __shared__ float scratch[32];
  const long long h = blockIdx.x;
  float* head = o + h * n;
  const float* gate = z + h * n;
  const int nn = (int)n;
  float s = 0.0f;
  for (int i = threadIdx.x; i < nn; i += blockDim.x) s += head[i] * head[i];
  const float sc = 1.0f / sqrtf(block_sum(s, scratch) / nn + eps);
  for (int i = threadIdx.x; i < nn; i += blockDim.x) {
    const float g = sig ? sigmoid(gate[i]) : silu(gate[i]);
    head[i] = head[i] * sc * w[i] * g;
  }
  if (!xq) return;
  __syncthreads();
  const long long heads = gridDim.x;
  quant_row(head, xq + h * nn, (float*)(xq + heads * nn) + h * (nn / 32), nn);
}
