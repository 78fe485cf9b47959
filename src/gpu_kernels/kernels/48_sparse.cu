// Attention over per-query key lists (f16 caches) and the lightning
// indexer's scores, tiled and per query, with the same fused
// multiply-adds in the same order (bit-equal).

// Block (query t, K/V head g), warp w = query head g * per + w; tiles of 32
// list entries in shared memory (keys padded to hd + 1 floats).
KERNEL void attn_sel(const float* q, const u16* kc, const u16* vc, const int* idx, const int* cnt, float* out, int nh,
                     int nkv, int hd, int ns, float scale) {
  DYNAMIC_SHARED(float, smem);
  const int t = blockIdx.x, g = blockIdx.y, tid = threadIdx.x, lane = tid & 31, w = tid >> 5;
  const int per = nh / nkv, nthreads = 32 * per, n = cnt[t];
  float* qs = smem;
  float* ks = qs + per * hd;
  float* vs = ks + 32 * (hd + 1);
  float* ps = vs + 32 * hd;
  const float neg_inf = -__int_as_float(0x7f800000);
  const int h = g * per + w;
  for (int i = tid; i < per * hd; i += nthreads) qs[i] = q[((long long)t * nh + g * per) * hd + i];
  float m = neg_inf, l = 0.0f, acc[8];
  for (int r = 0; r < 8; ++r) acc[r] = 0.0f;
  for (int j0 = 0; j0 < n; j0 += 32) {
    __syncthreads();
    for (int i = tid; i < 32 * hd; i += nthreads) {
      const int r = i / hd, c = i % hd;
      float kv = 0.0f, vv = 0.0f;
      if (j0 + r < n) {
        const long long row = (long long)idx[(long long)t * ns + j0 + r] * nkv + g;
        kv = h2f(kc[row * hd + c]);
        vv = h2f(vc[row * hd + c]);
      }
      ks[r * (hd + 1) + c] = kv;
      vs[i] = vv;
    }
    __syncthreads();
    const bool valid = j0 + lane < n;
    const float* qr = qs + w * hd;
    float d = 0.0f;
    for (int c = 0; c < hd; ++c) d = fmaf(qr[c], ks[lane * (hd + 1) + c], d);
    const float s = valid ? d * scale : neg_inf;
    const float mn = fmaxf(m, warp_max(s));
    const float a = expf(m - mn), p = valid ? expf(s - mn) : 0.0f;
    l = l * a + warp_sum(p);
    m = mn;
    ps[w * 32 + lane] = p;
    __syncwarp();
    for (int r = 0; r < hd / 32; ++r) {
      float v = 0.0f;
      for (int j = 0; j < 32; ++j) v += ps[w * 32 + j] * vs[j * hd + lane + 32 * r];
      acc[r] = acc[r] * a + v;
    }
    __syncwarp();
  }
  float* o = out + ((long long)t * nh + h) * hd;
  for (int r = 0; r < hd / 32; ++r) o[lane + 32 * r] = l > 0.0f ? acc[r] / l : 0.0f;
}

// 64 keys x 64 queries a block, thread (tx, ty) 4 keys x 4 queries; per head
// the dot products over dimensions 0..127, then the weighted ReLU.
KERNEL void idx_score(const float* q, const float* w, const float* k, float* out, int nt, int nk, int nh) {
  __shared__ float kt[128 * 68], qt[32 * 68];
  const int tid = threadIdx.x, tx = tid & 15, ty = tid >> 4;
  const int j0 = blockIdx.x * 64, t0 = blockIdx.y * 64;
  if (j0 > nk - nt + t0 + 63) return;
  for (int i = tid; i < 64 * 128; i += 256) {
    const int key = i / 128, dim = i % 128;
    kt[dim * 68 + key] = j0 + key < nk ? k[(long long)(j0 + key) * 128 + dim] : 0.0f;
  }
  float s[4][4];
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) s[a][b] = 0.0f;
  for (int h = 0; h < nh; ++h) {
    float d[4][4];
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) d[a][b] = 0.0f;
    for (int slice = 0; slice < 4; ++slice) {
      __syncthreads();
      for (int i = tid; i < 64 * 32; i += 256) {
        const int qq = i / 32, dim = i % 32;
        qt[dim * 68 + qq] = t0 + qq < nt ? q[((long long)(t0 + qq) * nh + h) * 128 + slice * 32 + dim] : 0.0f;
      }
      __syncthreads();
      for (int dim = 0; dim < 32; ++dim)
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b)
            d[a][b] = fmaf(qt[dim * 68 + 4 * ty + b], kt[(slice * 32 + dim) * 68 + 4 * tx + a], d[a][b]);
    }
    for (int b = 0; b < 4; ++b) {
      const int t = t0 + 4 * ty + b;
      const float wt = t < nt ? w[(long long)t * nh + h] : 0.0f;
      for (int a = 0; a < 4; ++a) s[a][b] = fmaf(fmaxf(d[a][b], 0.0f), wt, s[a][b]);
    }
  }
  for (int b = 0; b < 4; ++b)
    for (int a = 0; a < 4; ++a) {
      const int t = t0 + 4 * ty + b, key = j0 + 4 * tx + a;
      if (t < nt && key < nk) out[(long long)t * nk + key] = s[a][b];
    }
}

// 32 keys and one query (grid row) a block: warp w takes nh / 8 heads, lane
// = key; then threads 0..31 sum their key's heads in head order.
KERNEL void idx_score_dec(const float* q, const float* w, const float* k, float* out, int nk, int nh) {
  __shared__ float ks[32 * 129], dh[64 * 32];
  const int tid = threadIdx.x, lane = tid & 31, wp = tid >> 5, t = blockIdx.y, j0 = blockIdx.x * 32;
  for (int i = tid; i < 32 * 128; i += 256) {
    const int key = i / 128, dim = i % 128;
    ks[key * 129 + dim] = j0 + key < nk ? k[(long long)(j0 + key) * 128 + dim] : 0.0f;
  }
  __syncthreads();
  const int hw = nh / 8;
  for (int h = wp * hw; h < (wp + 1) * hw; ++h) {
    const float* qr = q + ((long long)t * nh + h) * 128;
    float d = 0.0f;
    for (int dim = 0; dim < 128; ++dim) d = fmaf(qr[dim], ks[lane * 129 + dim], d);
    dh[h * 32 + lane] = d;
  }
  __syncthreads();
  if (tid >= 32 || j0 + tid >= nk) return;
  float s = 0.0f;
  for (int h = 0; h < nh; ++h) s = fmaf(fmaxf(dh[h * 32 + tid], 0.0f), w[(long long)t * nh + h], s);
  out[(long long)t * nk + j0 + tid] = s;
}
