// Multi-head latent attention, absorbed form: one latent row of hd f16
// values a position serves every head as the key (all hd values) and as
// the value (the first vd). Keys are split over gridDim.z blocks; a split's
// record (maximum, sum, weighted value sum) goes to `part` for mla_combine
// when there is more than one.

// Keys [from, to) of split z of n: ceil(n / nsp) rounded up to 32 a split.
FORCE_INLINE void mla_split(int n, int z, int nsp, int* from, int* to) {
  int per = (n + nsp - 1) / nsp;
  per = (per + 31) / 32 * 32;
  *from = z * per;
  *to = *from + per < n ? *from + per : n;
}

FORCE_INLINE int mla_position(const int* idx, int ns, int t, int j) { return idx ? idx[(long long)t * ns + j] : j; }

// Writes a head's result: the normalised row, or the split record.
FORCE_INLINE void mla_store(float* out, float* part, long long th, int z, int nsp, int vd, int d, float v, float m,
                            float l, bool head) {
  if (nsp == 1) {
    out[th * vd + d] = l > 0.0f ? v / l : 0.0f;
    return;
  }
  float* rec = part + (th * nsp + z) * (vd + 2);
  if (head) {
    rec[0] = m;
    rec[1] = l;
  }
  rec[2 + d] = v;
}

// CUDA cores: block (query t, heads 4y .. 4y + 3, split z), a warp a head;
// tiles of 32 latent rows as f16 pairs with an odd word pitch; lane c keeps
// value dimensions 64k + 2c and 64k + 2c + 1.
KERNEL void mla_attn(const float* q, const u16* kc, const int* idx, const int* cnt, float* out, float* part, int nh,
                     int hd, int vd, int ns, int nsp) {
  DYNAMIC_SHARED(float, smem);
  const int t = blockIdx.x, z = blockIdx.z, tid = threadIdx.x, lane = tid & 31, w = tid >> 5;
  const int h = blockIdx.y * 4 + w, pitch = hd / 2 + 1;
  float* qs = smem;
  u32* ks = (u32*)(qs + 4 * hd);
  const float neg_inf = -__int_as_float(0x7f800000);
  const long long th = (long long)t * nh + h;
  for (int i = tid; i < 4 * hd; i += 128) qs[i] = q[((long long)t * nh + blockIdx.y * 4) * hd + i];
  int from, to;
  mla_split(cnt[t], z, nsp, &from, &to);
  float m = neg_inf, l = 0.0f, acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = 0.0f;
  const float* qr = qs + w * hd;
  for (int j0 = from; j0 < to; j0 += 32) {
    __syncthreads();
    for (int i = tid; i < 32 * (hd / 2); i += 128) {
      const int r = i / (hd / 2), c = i % (hd / 2);
      ks[r * pitch + c] =
          j0 + r < to ? *(const u32*)(kc + (long long)mla_position(idx, ns, t, j0 + r) * hd + 2 * c) : 0u;
    }
    __syncthreads();
    const bool valid = j0 + lane < to;
    float se = 0.0f, so = 0.0f;
    for (int c = 0; c < hd / 2; ++c) {
      const u32 wd = ks[lane * pitch + c];
      se += qr[2 * c] * h2f((u16)(wd & 0xffffu));
      so += qr[2 * c + 1] * h2f((u16)(wd >> 16));
    }
    const float s = valid ? se + so : neg_inf;
    const float mn = fmaxf(m, warp_max(s));
    const float a = expf(m - mn), p = valid ? expf(s - mn) : 0.0f;
    l = l * a + warp_sum(p);
    m = mn;
    for (int i = 0; i < 16; ++i) acc[i] *= a;
    for (int j = 0; j < 32; ++j) {
      const float pj = __shfl_sync(0xffffffffu, p, j);
      for (int k = 0; k < vd / 64; ++k) {
        const u32 wd = ks[j * pitch + 32 * k + lane];
        acc[2 * k] += pj * h2f((u16)(wd & 0xffffu));
        acc[2 * k + 1] += pj * h2f((u16)(wd >> 16));
      }
    }
  }
  for (int k = 0; k < vd / 64; ++k)
    for (int e = 0; e < 2; ++e)
      mla_store(out, part, th, z, nsp, vd, 64 * k + 2 * lane + e, acc[2 * k + e], m, l, lane == 0 && k == 0 && e == 0);
}

// Tensor cores: block (query t, heads 32y .. 32y + 31, split z), eight
// warps. Scores by m16n8k16 products into a shared 32 x 33 array, the
// online softmax by warp w for heads 4w .. 4w + 3 (lane = key), then O by
// warp w for heads 16 (w % 2) .. + 15 and value dimensions (w / 2) vd / 4
// .. + vd / 4 - 1.
KERNEL void mla_attn_tc(const float* q, const u16* kc, const int* idx, const int* cnt, float* out, float* part, int nh,
                        int hd, int vd, int ns, int nsp, const float* qp, int qps, float qsc) {
  DYNAMIC_SHARED(u16, sh);
  const int t = blockIdx.x, z = blockIdx.z, tid = threadIdx.x, lane = tid & 31, w = tid >> 5;
  const int g = lane >> 2, c2 = 2 * (lane & 3), h0 = blockIdx.y * 32, pitch = hd + 8;
  u16* qs = sh;
  u16* ks = qs + 32 * pitch;
  float* S = (float*)(ks + 32 * pitch);
  u16* P = (u16*)(S + 32 * 33);
  float* resc = (float*)(P + 32 * 40);
  float* lsum = resc + 32;
  const float neg_inf = -__int_as_float(0x7f800000);
  for (int i = tid; i < 32 * hd; i += 256) {
    const int r = i / hd, d = i % hd;
    const long long th = (long long)t * nh + h0 + r;
    const float v = qp && d >= vd ? qp[th * qps + d - vd] : qp ? q[th * vd + d] : q[th * hd + d];
    qs[r * pitch + d] = f2h(v * qsc);
  }
  int from, to;
  mla_split(cnt[t], z, nsp, &from, &to);
  float m[4], l[4];
  for (int r = 0; r < 4; ++r) {
    m[r] = neg_inf;
    l[r] = 0.0f;
  }
  const int oh = 16 * (w % 2), od = (w / 2) * (vd / 4);
  float o[16][4];
  for (int i = 0; i < 16; ++i)
    for (int e = 0; e < 4; ++e) o[i][e] = 0.0f;
  for (int j0 = from; j0 < to; j0 += 32) {
    __syncthreads();
    for (int i = tid; i < 32 * (hd / 2); i += 256) {
      const int r = i / (hd / 2), c = 2 * (i % (hd / 2));
      *(u32*)(ks + r * pitch + c) =
          j0 + r < to ? *(const u32*)(kc + (long long)mla_position(idx, ns, t, j0 + r) * hd + c) : 0u;
    }
    __syncthreads();
    {
      float s[1][4] = {{0.0f, 0.0f, 0.0f, 0.0f}};
      fa_scores_tc_pitch<1>(qs + oh * pitch, ks + 8 * (w / 2) * pitch, pitch, hd, s);
      for (int e = 0; e < 4; ++e) S[(oh + g + 8 * (e >> 1)) * 33 + 8 * (w / 2) + c2 + (e & 1)] = s[0][e];
    }
    __syncthreads();
    const bool valid = j0 + lane < to;
    for (int r = 0; r < 4; ++r) {
      const int hh = 4 * w + r;
      const float s = valid ? S[hh * 33 + lane] : neg_inf;
      const float mn = fmaxf(m[r], warp_max(s));
      const float a = expf(m[r] - mn), p = valid ? expf(s - mn) : 0.0f;
      l[r] = l[r] * a + warp_sum(p);
      m[r] = mn;
      P[hh * 40 + lane] = f2h(p);
      if (lane == 0) resc[hh] = a;
    }
    __syncthreads();
    const float a0 = resc[oh + g], a1 = resc[oh + g + 8];
    for (int i = 0; i < vd / 32; ++i) {
      o[i][0] *= a0;
      o[i][1] *= a0;
      o[i][2] *= a1;
      o[i][3] *= a1;
    }
    for (int kk = 0; kk < 2; ++kk) {
      const u16* pa = P + (oh + g) * 40 + 16 * kk + c2;
      const u32 a[4] = {*(const u32*)pa, *(const u32*)(pa + 8 * 40), *(const u32*)(pa + 8),
                        *(const u32*)(pa + 8 * 40 + 8)};
      for (int i = 0; i < vd / 32; ++i) {
        const u16* vb = ks + (16 * kk + c2) * pitch + od + 8 * i + g;
        const u32 b[2] = {fa_pair(vb[0], vb[pitch]), fa_pair(vb[8 * pitch], vb[9 * pitch])};
        mma_f16_16x8x16(o[i], a, b, o[i]);
      }
    }
  }
  // The softmax warps hand over the heads' maxima and sums.
  __syncthreads();
  for (int r = 0; r < 4; ++r)
    if (lane == 0) {
      resc[4 * w + r] = m[r];
      lsum[4 * w + r] = l[r];
    }
  __syncthreads();
  for (int e2 = 0; e2 < 2; ++e2) {
    const int hh = oh + g + 8 * e2;
    const long long th = (long long)t * nh + h0 + hh;
    for (int i = 0; i < vd / 32; ++i)
      for (int e = 0; e < 2; ++e)
        mla_store(out, part, th, z, nsp, vd, od + 8 * i + c2 + e, o[i][2 * e2 + e], resc[hh], lsum[hh],
                  od == 0 && i == 0 && c2 == 0 && e == 0);
  }
}

// One block a (query, head) row: the splits with a positive sum, weighted
// by exp(m_z - M).
KERNEL void mla_combine(const float* part, float* out, int vd, int nsp) {
  const long long th = blockIdx.x;
  const float* rec = part + th * nsp * (vd + 2);
  float M = -__int_as_float(0x7f800000);
  for (int z = 0; z < nsp; ++z)
    if (rec[z * (vd + 2) + 1] > 0.0f) M = fmaxf(M, rec[z * (vd + 2)]);
  float L = 0.0f;
  for (int z = 0; z < nsp; ++z)
    if (rec[z * (vd + 2) + 1] > 0.0f) L += expf(rec[z * (vd + 2)] - M) * rec[z * (vd + 2) + 1];
  for (int v = threadIdx.x; v < vd; v += 128) {
    float s = 0.0f;
    for (int z = 0; z < nsp; ++z)
      if (rec[z * (vd + 2) + 1] > 0.0f) s += expf(rec[z * (vd + 2)] - M) * rec[z * (vd + 2) + 2 + v];
    out[th * vd + v] = L > 0.0f ? s / L : 0.0f;
  }
}
