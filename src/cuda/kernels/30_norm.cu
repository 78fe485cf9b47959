// Row norms: RMS norm (with residual add and int8 copy), L2 norm, gated head
// norm.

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
