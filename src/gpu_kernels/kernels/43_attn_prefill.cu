// Prompt attention: T new query rows of one sequence, each against the
// cache up to its own position, as flash attention. A block of four warps
// takes 64 query rows of one head (16 a warp); key tiles of BK positions
// pass through shared memory as f16, scores and the value sums are f16
// products accumulated in f32, and the softmax runs online per row.
//
// Fragments (m16n8k16, 01_asm.cu): lane l has group g = l / 4 and k = l % 4;
// a warp's score tile j holds, per thread, the scores of rows g and g + 8
// against keys 8j + 2k and 8j + 2k + 1; an output tile i the same rows at
// dimensions 8i + 2k, 8i + 2k + 1. The CUDA-core forms compute the same
// values from shared memory, the probabilities through the staging tile.
//
// The tiers (fa_tier): what a device's products and loads are.
//   FA_AMPERE  8.0 on: m16n8k16, fragments by ldmatrix; with two f16
//              caches the tiles come by cp.async, the V tile while the
//              scores use K, the next K tile while the sums use V
//   FA_TURING  7.5: each m16n8k16 as two m16n8k8, fragments by plain reads
//   FA_FMA     7.5 without tensor cores (MMA_FMA): scores by f32 FMAs of
//              the halves, P V by packed f16 FMAs over runs of 8 keys, each
//              run's sum widened into the f32 accumulator
//   FA_VOLTA   7.0 with the m8n8k4 tier (GEMM_TC): attn_prefill_volta
//   FA_CORES   7.0 otherwise (and the HIP unit without matrix cores): the
//              m16n8k16 values by f32 FMAs from shared memory
#define FA_AMPERE 0
#define FA_TURING 1
#define FA_FMA 2
#define FA_VOLTA 3
#define FA_CORES 4
FORCE_INLINE constexpr int fa_tier(int arch, bool fma, bool volta_tc) {
  return volta_tc ? FA_VOLTA : arch >= 800 ? FA_AMPERE : arch >= 750 ? (fma ? FA_FMA : FA_TURING) : FA_CORES;
}
#ifdef MMA_FMA
#define FA_TIER fa_tier(__CUDA_ARCH__, true, GEMM_TC)
#else
#define FA_TIER fa_tier(__CUDA_ARCH__, false, GEMM_TC)
#endif

// The key tile: 64 KB of shared memory on compute capability 7.5 and on AMD
// GPUs (the HIP unit) cannot hold 32 keys of 256 dimensions.
#if (defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 750) || defined(TORVEX_HIP) || GEMM_WMMA
#define FA_BK_FOR(hd) ((hd) == 256 ? 16 : FA_BK)
#else
#define FA_BK_FOR(hd) FA_BK
#endif

FORCE_INLINE u32 fa_pack(float lo, float hi) { return (u32)f2h(lo) | ((u32)f2h(hi) << 16); }
FORCE_INLINE u32 fa_pair(u16 lo, u16 hi) { return (u32)lo | ((u32)hi << 16); }

// The warp's 16 x 8NT score fragments S = Q K^T over `dims` dimensions: q
// the warp's first query row, k the first key row (both f16, `pitch`
// halves a row; dims a multiple of 16).
template <int NT>
FORCE_INLINE void fa_scores_tc_pitch(const u16* q, const u16* k, int pitch, int dims, float (*s)[4]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, c = 2 * (lane & 3);
  for (int d0 = 0; d0 < dims; d0 += 16) {
    const u16* qa = q + g * pitch + d0 + c;
    const u32 a[4] = {*(const u32*)qa, *(const u32*)(qa + 8 * pitch), *(const u32*)(qa + 8),
                      *(const u32*)(qa + 8 * pitch + 8)};
    for (int j = 0; j < NT; ++j) {
      const u16* kb = k + (8 * j + g) * pitch + d0 + c;
      const u32 b[2] = {*(const u32*)kb, *(const u32*)(kb + 8)};
      mma_f16_16x8x16(s[j], a, b, s[j]);
    }
  }
}
template <int HD, int BK>
FORCE_INLINE void fa_scores_tc(const u16* q, const u16* k, float s[BK / 8][4]) {
  fa_scores_tc_pitch<BK / 8>(q, k, HD + 8, HD, s);
}
// O += P V: the probabilities p in score-fragment order (rounded to f16
// here), v the first value row of the tile (f16, pitch HD + 8).
template <int HD, int BK>
FORCE_INLINE void fa_pv_tc(const u16* v, const float p[BK / 8][4], float o[HD / 8][4]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, c = 2 * (lane & 3);
  for (int kk = 0; kk < BK / 16; ++kk) {
    const u32 a[4] = {fa_pack(p[2 * kk][0], p[2 * kk][1]), fa_pack(p[2 * kk][2], p[2 * kk][3]),
                      fa_pack(p[2 * kk + 1][0], p[2 * kk + 1][1]), fa_pack(p[2 * kk + 1][2], p[2 * kk + 1][3])};
    const u16* v0 = v + (16 * kk + c) * (HD + 8) + g;
    for (int i = 0; i < HD / 8; ++i) {
      const u16* vb = v0 + 8 * i;
      const u32 b[2] = {fa_pair(vb[0], vb[HD + 8]), fa_pair(vb[8 * (HD + 8)], vb[9 * (HD + 8)])};
      mma_f16_16x8x16(o[i], a, b, o[i]);
    }
  }
}

// One m16n8k16 product of a tier: two m16n8k8 products on FA_TURING.
template <int TIER>
FORCE_INLINE void fa_mma(float d[4], const u32 a[4], const u32 b[2]) {
  if (TIER == FA_TURING) {
    const u32 lo[2] = {a[0], a[1]}, hi[2] = {a[2], a[3]};
    mma_f16_16x8x8(d, lo, b[0], d);
    mma_f16_16x8x8(d, hi, b[1], d);
  } else {
    mma_f16_16x8x16(d, a, b, d);
  }
}
// The scores of a tensor-core tier: fragments by ldmatrix on FA_AMPERE
// (Q's four 8 x 8 quarters, two key groups' halves a load), by plain reads
// otherwise.
template <int HD, int BK, int TIER>
FORCE_INLINE void fa_scores_tier(const u16* q, const u16* k, float s[BK / 8][4]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, c = 2 * (lane & 3);
  for (int d0 = 0; d0 < HD; d0 += 16) {
    u32 a[4];
    if (TIER == FA_AMPERE) {
      ldmatrix_x4(a, q + (lane & 15) * (HD + 8) + d0 + 8 * (lane >> 4));
    } else {
      const u16* qa = q + g * (HD + 8) + d0 + c;
      a[0] = *(const u32*)qa;
      a[1] = *(const u32*)(qa + 8 * (HD + 8));
      a[2] = *(const u32*)(qa + 8);
      a[3] = *(const u32*)(qa + 8 * (HD + 8) + 8);
    }
    for (int j = 0; j < BK / 8; j += 2) {
      u32 b[4];
      if (TIER == FA_AMPERE) {
        ldmatrix_x4(b, k + (8 * j + (lane & 7) + 8 * (lane >> 4)) * (HD + 8) + d0 + 8 * ((lane >> 3) & 1));
      } else {
        const u16* kb = k + (8 * j + g) * (HD + 8) + d0 + c;
        b[0] = *(const u32*)kb;
        b[1] = *(const u32*)(kb + 8);
        b[2] = *(const u32*)(kb + 8 * (HD + 8));
        b[3] = *(const u32*)(kb + 8 * (HD + 8) + 8);
      }
      fa_mma<TIER>(s[j], a, b);
      fa_mma<TIER>(s[j + 1], a, b + 2);
    }
  }
}
// O += P V on a tensor-core tier: the values' fragments by transposed
// ldmatrix on FA_AMPERE (two output tiles a load), by plain reads otherwise.
template <int HD, int BK, int TIER>
FORCE_INLINE void fa_pv_tier(const u16* v, const float p[BK / 8][4], float o[HD / 8][4]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, c = 2 * (lane & 3);
  for (int kk = 0; kk < BK / 16; ++kk) {
    const u32 a[4] = {fa_pack(p[2 * kk][0], p[2 * kk][1]), fa_pack(p[2 * kk][2], p[2 * kk][3]),
                      fa_pack(p[2 * kk + 1][0], p[2 * kk + 1][1]), fa_pack(p[2 * kk + 1][2], p[2 * kk + 1][3])};
    for (int i = 0; i < HD / 8; i += 2) {
      u32 b[4];
      if (TIER == FA_AMPERE) {
        ldmatrix_x4_trans(b, v + (16 * kk + (lane & 7) + 8 * ((lane >> 3) & 1)) * (HD + 8) + 8 * i + 8 * (lane >> 4));
      } else {
        const u16* vb = v + (16 * kk + c) * (HD + 8) + 8 * i + g;
        b[0] = fa_pair(vb[0], vb[HD + 8]);
        b[1] = fa_pair(vb[8 * (HD + 8)], vb[9 * (HD + 8)]);
        b[2] = fa_pair(vb[8], vb[HD + 8 + 8]);
        b[3] = fa_pair(vb[8 * (HD + 8) + 8], vb[9 * (HD + 8) + 8]);
      }
      fa_mma<TIER>(o[i], a, b);
      fa_mma<TIER>(o[i + 1], a, b + 2);
    }
  }
}

// Rows k0 .. k0 + BK - 1 of one f16 cache's K/V head kvh into a tile (pitch
// HD + 8) by asynchronous 16-byte copies, zeros past `last`; one group.
template <int HD, int BK>
FORCE_INLINE void fa_copy_tile(const u16* cache, u16* tile, int k0, int last, int nkv, int kvh) {
  for (int i = threadIdx.x; i < BK * HD / 8; i += blockDim.x) {
    const int r = i / (HD / 8), c = 8 * (i % (HD / 8)), pos = k0 + r;
    u16* dst = tile + r * (HD + 8) + c;
    if (pos <= last)
      cp_async_16(dst, cache + ((long long)pos * nkv + kvh) * HD + c);
    else
      *(uint4*)dst = make_uint4(0u, 0u, 0u, 0u);
  }
  cp_async_commit();
}

// Whether row t (below T) may see key block b of its QSA mask row.
FORCE_INLINE bool fa_block_seen(const u32* qm, int mw, int t, int b) {
  return (qm[(long long)t * mw + (b >> 5)] >> (b & 31)) & 1u;
}

// The row of 64 query rows' dimension c for head h of token t, scaled,
// rotated first for a turbo key cache (one warp, `stage` hd floats).
template <int KM, int HD>
FORCE_INLINE void fa_load_queries(const float* q, u16* qs, float* stage, int q0, int T, int nh, int h, float scale) {
  const int lane = threadIdx.x & 31, w = threadIdx.x >> 5;
  for (int rr = 0; rr < 16; ++rr) {
    const int r = 16 * w + rr, t = q0 + r;
    const float* src = q + ((long long)t * nh + h) * HD;
    if (KM >= 4) {
      for (int c = lane; c < HD; c += 32) stage[c] = t < T ? src[c] : 0.0f;
      __syncwarp();
      for (int g = 0; g < HD; g += 128) tq_wht4(stage + g, false);
      for (int c = lane; c < HD; c += 32) qs[r * (HD + 8) + c] = f2h(stage[c] * scale);
      __syncwarp();
    } else {
      for (int c = lane; c < HD; c += 32) qs[r * (HD + 8) + c] = f2h(t < T ? src[c] * scale : 0.0f);
    }
  }
}

// Keys and values of positions k0 .. k0 + BK - 1 of K/V head kvh as f16
// rows (pitch HD + 8), zeros past `last`.
template <int KM, int VM, int KB, int VB, int HD, int BK>
FORCE_INLINE void fa_load_tile(const u16* kc, const u16* vc, u16* ks, u16* vs, int k0, int last, int nkv, int kvh) {
  for (int i = threadIdx.x; i < BK * HD / 2; i += blockDim.x) {
    const int r = i / (HD / 2), c = 2 * (i % (HD / 2)), pos = k0 + r;
    u32 kw = 0, vw = 0;
    if (pos <= last) {
      const long long row = (long long)pos * nkv + kvh;
      if (KM == 0)
        kw = *(const u32*)(kc + row * HD + c);
      else
        kw = fa_pack(ldkv1_at<KM, KB>(kc, row, c, HD), ldkv1_at<KM, KB>(kc, row, c + 1, HD));
      if (VM == 0)
        vw = *(const u32*)(vc + row * HD + c);
      else
        vw = fa_pack(ldkv1_at<VM, VB>(vc, row, c, HD), ldkv1_at<VM, VB>(vc, row, c + 1, HD));
    }
    *(u32*)(ks + r * (HD + 8) + c) = kw;
    *(u32*)(vs + r * (HD + 8) + c) = vw;
  }
}

// The mask bits of key blocks k0 / 4 .. + BK / 4 - 1 for row t (below T);
// rows past T see nothing (their mask rows are not read).
template <int BK>
FORCE_INLINE u32 fa_tile_bits(const u32* qm, int mw, int t, int T, int k0) {
  return t < T ? (qm[(long long)t * mw + (k0 >> 7)] >> ((k0 >> 2) & 31)) & ((1u << (BK / 4)) - 1u) : 0u;
}

// The factor of a finished row: its sum L at maximum m, the sink joining
// the denominator only; 0 for a row that saw nothing.
FORCE_INLINE float fa_row_scale(float L, float m, const float* sink, int h) {
  const float neg_inf = -__int_as_float(0x7f800000);
  const float sk = sink ? sink[h] : neg_inf;
  const float M = fmaxf(m, sk);
  const float sc = m == neg_inf ? 0.0f : expf(m - M);
  const float den = L * sc + (sk == neg_inf ? 0.0f : expf(sk - M));
  return den > 0.0f ? sc / den : 0.0f;
}

// Output value v of dimension d for head h of token t, gated when qg is given.
template <int HD>
FORCE_INLINE void fa_store(float* out, const float* qg, int t, int nh, int h, int d, float v) {
  out[((long long)t * nh + h) * HD + d] = qg ? v * sigmoid(qg[((long long)t * nh + h) * 2 * HD + HD + d]) : v;
}

// One warp's finished row of a turbo V cache, staged in st: rotated back,
// then stored (rows past T are not).
template <int HD>
FORCE_INLINE void fa_store_turbo_row(float* st, float* out, const float* qg, int t, int T, int nh, int h) {
  const int lane = threadIdx.x & 31;
  __syncwarp();
  for (int gi = 0; gi < HD; gi += 128) tq_wht4(st + gi, true);
  if (t < T)
    for (int c = lane; c < HD; c += 32) fa_store<HD>(out, qg, t, nh, h, c, st[c]);
  __syncwarp();
}

// The flash path: block x takes 64 rows from the end (the longest first),
// block y is the query head.
template <int KM, int VM, int KB, int VB, int HD, int BK, int TIER>
FORCE_INLINE void attn_prefill_t(const float* q, const u16* kc, const u16* vc, const float* qg, float* out,
                                 const int* step, int T, int nh, int nkv, float scale, const u32* qm, int mw,
                                 const float* sink, int win) {
  DYNAMIC_SHARED(u16, sh);
  __shared__ float stage[4][HD];
  u16* qs = sh;
  u16* ks = qs + 64 * (HD + 8);
  u16* vs = ks + BK * (HD + 8);
  u16* ps = vs + BK * (HD + 8);
  constexpr bool tensor = TIER == FA_AMPERE || TIER == FA_TURING;
  // Two f16 caches on 8.0 on: the tiles by asynchronous copies, each
  // overlapped with the products over the other.
  constexpr bool overlap = TIER == FA_AMPERE && KM == 0 && VM == 0;
  const float neg_inf = -__int_as_float(0x7f800000);
  const int lane = threadIdx.x & 31, w = threadIdx.x >> 5, g = lane >> 2, k = lane & 3;
  const int tiles = (T + 63) / 64, q0 = (tiles - 1 - (int)blockIdx.x) * 64, h = blockIdx.y;
  const int kvh = h / (nh / nkv), p0 = step[0];
  const int last = p0 + (q0 + 64 < T ? q0 + 64 : T) - 1;
  if (overlap) fa_copy_tile<HD, BK>(kc, ks, 0, last, nkv, kvh);
  fa_load_queries<KM, HD>(q, qs, stage[w], q0, T, nh, h, scale);
  // This thread's two rows: r = 16w + g + 8e.
  int trow[2], prow[2];
  for (int e = 0; e < 2; ++e) {
    trow[e] = q0 + 16 * w + g + 8 * e;
    prow[e] = p0 + trow[e];
  }
  float m[2] = {neg_inf, neg_inf}, l[2] = {0.0f, 0.0f};
  float o[HD / 8][4];
  for (int i = 0; i < HD / 8; ++i)
    for (int e = 0; e < 4; ++e) o[i][e] = 0.0f;
  u16* pw = ps + 16 * w * (BK + 8);
  for (int k0 = 0; k0 <= last; k0 += BK) {
    if (overlap) {
      cp_async_wait_all();
      __syncthreads();  // the K tile is in; every warp is done with the last V tile
      fa_copy_tile<HD, BK>(vc, vs, k0, last, nkv, kvh);
    } else {
      __syncthreads();
      fa_load_tile<KM, VM, KB, VB, HD, BK>(kc, vc, ks, vs, k0, last, nkv, kvh);
      __syncthreads();
    }
    // The mask bits of the tile's BK / 4 key blocks, per row; rows past T
    // see nothing (their mask rows are not read). A warp none of whose rows
    // sees the tile skips its products (not the block's copies).
    u32 bits[2] = {~0u, ~0u};
    bool skip = false;
    if (qm) {
      for (int e = 0; e < 2; ++e) bits[e] = fa_tile_bits<BK>(qm, mw, trow[e], T, k0);
      skip = !__any_sync(0xffffffffu, (bits[0] | bits[1]) != 0);
    }
    float s[BK / 8][4];
    if (!skip) {
      for (int j = 0; j < BK / 8; ++j)
        for (int e = 0; e < 4; ++e) s[j][e] = 0.0f;
      if (tensor) {
        fa_scores_tier<HD, BK, TIER>(qs + 16 * w * (HD + 8), ks, s);
      } else {
        for (int j = 0; j < BK / 8; ++j)
          for (int e = 0; e < 4; ++e) {
            const u16* qr = qs + (16 * w + g + 8 * (e >> 1)) * (HD + 8);
            const u16* kr = ks + (8 * j + 2 * k + (e & 1)) * (HD + 8);
            float acc = 0.0f;
            for (int d = 0; d < HD; ++d) acc = fmaf(h2f(qr[d]), h2f(kr[d]), acc);
            s[j][e] = acc;
          }
      }
      // Causal, window and mask; the online softmax of each row.
      for (int e2 = 0; e2 < 2; ++e2) {
        float mx = neg_inf;
        for (int j = 0; j < BK / 8; ++j)
          for (int c = 0; c < 2; ++c) {
            const int key = k0 + 8 * j + 2 * k + c, pos = prow[e2];
            const bool hidden = key > pos || (win > 0 && key + win <= pos) ||
                                (qm && !((bits[e2] >> ((key - k0) >> 2)) & 1u));
            float& v = s[j][2 * e2 + c];
            if (hidden) v = neg_inf;
            mx = fmaxf(mx, v);
          }
        mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 1));
        mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 2));
        const float mn = fmaxf(m[e2], mx);
        const float ms = mn == neg_inf ? 0.0f : mn;
        const float c = expf(m[e2] - ms);
        float sum = 0.0f;
        for (int j = 0; j < BK / 8; ++j)
          for (int cc = 0; cc < 2; ++cc) {
            float& v = s[j][2 * e2 + cc];
            v = expf(v - ms);
            sum += v;
          }
        l[e2] = l[e2] * c + sum;
        for (int i = 0; i < HD / 8; ++i) {
          o[i][2 * e2] *= c;
          o[i][2 * e2 + 1] *= c;
        }
        m[e2] = mn;
      }
    }
    if (overlap) {
      cp_async_wait_all();
      __syncthreads();  // the V tile is in; every warp is done with the K tile
      if (k0 + BK <= last) fa_copy_tile<HD, BK>(kc, ks, k0 + BK, last, nkv, kvh);
    }
    if (skip) continue;
    // O += P V.
    if (tensor) {
      fa_pv_tier<HD, BK, TIER>(vs, s, o);
    } else {
      for (int j = 0; j < BK / 8; ++j)
        for (int e = 0; e < 4; ++e) pw[(g + 8 * (e >> 1)) * (BK + 8) + 8 * j + 2 * k + (e & 1)] = f2h(s[j][e]);
      __syncwarp();
      if (TIER == FA_FMA) {
        // Dimensions 8i + 2k and + 1 of a row are one packed pair.
        for (int i = 0; i < HD / 8; ++i)
          for (int e2 = 0; e2 < 2; ++e2) {
            const u16* pr = pw + (g + 8 * e2) * (BK + 8);
            const u16* vcol = vs + 8 * i + 2 * k;
            for (int r0 = 0; r0 < BK; r0 += 8) {
              u32 acc = 0;
              for (int key = r0; key < r0 + 8; ++key)
                acc = fma_f16x2(fa_pair(pr[key], pr[key]), *(const u32*)(vcol + key * (HD + 8)), acc);
              o[i][2 * e2] += h2f((u16)(acc & 0xffffu));
              o[i][2 * e2 + 1] += h2f((u16)(acc >> 16));
            }
          }
      } else {
        for (int i = 0; i < HD / 8; ++i)
          for (int e = 0; e < 4; ++e) {
            const u16* pr = pw + (g + 8 * (e >> 1)) * (BK + 8);
            const u16* vcol = vs + 8 * i + 2 * k + (e & 1);
            float acc = 0.0f;
            for (int key = 0; key < BK; ++key) acc = fmaf(h2f(pr[key]), h2f(vcol[key * (HD + 8)]), acc);
            o[i][e] += acc;
          }
      }
      __syncwarp();
    }
  }
  // The finish: the sink joins the denominator only.
  float inv[2];
  for (int e = 0; e < 2; ++e) {
    float L = l[e];
    L += __shfl_xor_sync(0xffffffffu, L, 1);
    L += __shfl_xor_sync(0xffffffffu, L, 2);
    inv[e] = fa_row_scale(L, m[e], sink, h);
  }
  if (VM >= 4) {
    float* st = stage[w];
    for (int rr = 0; rr < 16; ++rr) {
      const int e = rr >> 3;
      if (g == (rr & 7))
        for (int i = 0; i < HD / 8; ++i) {
          st[8 * i + 2 * k] = o[i][2 * e] * inv[e];
          st[8 * i + 2 * k + 1] = o[i][2 * e + 1] * inv[e];
        }
      fa_store_turbo_row<HD>(st, out, qg, q0 + 16 * w + rr, T, nh, h);
    }
    return;
  }
  for (int e = 0; e < 2; ++e) {
    const int t = trow[e];
    if (t >= T) continue;
    for (int i = 0; i < HD / 8; ++i)
      for (int c = 0; c < 2; ++c) fa_store<HD>(out, qg, t, nh, h, 8 * i + 2 * k + c, o[i][2 * e + c] * inv[e]);
  }
}

// The flash path on the m8n8k4 tier: the blocks, tiles and online softmax
// of attn_prefill_t in the layout of those products. Quad pair p of a warp
// (lanes 4p .. 4p + 3, 4p + 16 .. 4p + 19) takes the warp's rows 8 (p & 1)
// onwards against the keys (and, in P V, the dimensions) 8 (p >> 1) onwards
// of each group of 16. Element i of a lane's score tile j is row
// 8 (p & 1) + (l & 1) + (i & 2) + 4 (l >= 16) against key
// 16j + 8 (p >> 1) + (i & 4) + (l & 2) + (i & 1); its output tile d the same
// rows at dimension 16d + 8 (p >> 1) + the same column. A lane holds two rows
// (e = (i >> 1) & 1); a row's values meet across lanes l ^ 2 and l ^ 8. The
// probabilities reach the products as halves through the warp's staging
// rows.
FORCE_INLINE int fa_volta_row(int lane, int e) { return 8 * ((lane >> 2) & 1) + (lane & 1) + 2 * e + 4 * (lane >> 4); }
FORCE_INLINE int fa_volta_col(int lane, int i) { return 8 * ((lane >> 3) & 1) + (i & 4) + (lane & 2) + (i & 1); }
template <int KM, int VM, int KB, int VB, int HD, int BK>
FORCE_INLINE void attn_prefill_volta(const float* q, const u16* kc, const u16* vc, const float* qg, float* out,
                                     const int* step, int T, int nh, int nkv, float scale, const u32* qm, int mw,
                                     const float* sink, int win) {
  DYNAMIC_SHARED(u16, sh);
  __shared__ float stage[4][HD];
  u16* qs = sh;
  u16* ks = qs + 64 * (HD + 8);
  u16* vs = ks + BK * (HD + 8);
  u16* ps = vs + BK * (HD + 8);
  const float neg_inf = -__int_as_float(0x7f800000);
  const int lane = threadIdx.x & 31, w = threadIdx.x >> 5;
  // The operand row (of A) and column (of B) this lane gives its quad pair.
  const int orow = 8 * ((lane >> 2) & 1) + (lane & 3) + 4 * (lane >> 4), ocol = 8 * ((lane >> 3) & 1) + (lane & 3) + 4 * (lane >> 4);
  const int tiles = (T + 63) / 64, q0 = (tiles - 1 - (int)blockIdx.x) * 64, h = blockIdx.y;
  const int kvh = h / (nh / nkv), p0 = step[0];
  const int last = p0 + (q0 + 64 < T ? q0 + 64 : T) - 1;
  fa_load_queries<KM, HD>(q, qs, stage[w], q0, T, nh, h, scale);
  int trow[2], prow[2];
  for (int e = 0; e < 2; ++e) {
    trow[e] = q0 + 16 * w + fa_volta_row(lane, e);
    prow[e] = p0 + trow[e];
  }
  float m[2] = {neg_inf, neg_inf}, l[2] = {0.0f, 0.0f};
  float o[HD / 16][8];
  for (int d = 0; d < HD / 16; ++d)
    for (int i = 0; i < 8; ++i) o[d][i] = 0.0f;
  const u16* qw = qs + 16 * w * (HD + 8);
  u16* pw = ps + 16 * w * (BK + 8);
  for (int k0 = 0; k0 <= last; k0 += BK) {
    __syncthreads();
    fa_load_tile<KM, VM, KB, VB, HD, BK>(kc, vc, ks, vs, k0, last, nkv, kvh);
    __syncthreads();
    u32 bits[2] = {~0u, ~0u};
    if (qm) {
      for (int e = 0; e < 2; ++e) bits[e] = fa_tile_bits<BK>(qm, mw, trow[e], T, k0);
      if (!__any_sync(0xffffffffu, (bits[0] | bits[1]) != 0)) continue;
    }
    float s[BK / 16][8];
    for (int j = 0; j < BK / 16; ++j)
      for (int i = 0; i < 8; ++i) s[j][i] = 0.0f;
    for (int d0 = 0; d0 < HD; d0 += 4) {
      const u32 a[2] = {*(const u32*)(qw + orow * (HD + 8) + d0), *(const u32*)(qw + orow * (HD + 8) + d0 + 2)};
      for (int j = 0; j < BK / 16; ++j) {
        const u16* kr = ks + (16 * j + ocol) * (HD + 8) + d0;
        const u32 b[2] = {*(const u32*)kr, *(const u32*)(kr + 2)};
        mma_f16_8x8x4(s[j], a, b, s[j]);
      }
    }
    // Causal, window and mask; the online softmax of each row.
    for (int e = 0; e < 2; ++e) {
      float mx = neg_inf;
      for (int j = 0; j < BK / 16; ++j)
        for (int i = 0; i < 8; ++i) {
          if (((i >> 1) & 1) != e) continue;
          const int key = k0 + 16 * j + fa_volta_col(lane, i), pos = prow[e];
          const bool hidden = key > pos || (win > 0 && key + win <= pos) ||
                              (qm && !((bits[e] >> ((key - k0) >> 2)) & 1u));
          if (hidden) s[j][i] = neg_inf;
          mx = fmaxf(mx, s[j][i]);
        }
      mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 2));
      mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 8));
      const float mn = fmaxf(m[e], mx);
      const float ms = mn == neg_inf ? 0.0f : mn;
      const float c = expf(m[e] - ms);
      float sum = 0.0f;
      for (int j = 0; j < BK / 16; ++j)
        for (int i = 0; i < 8; ++i)
          if (((i >> 1) & 1) == e) {
            s[j][i] = expf(s[j][i] - ms);
            sum += s[j][i];
          }
      l[e] = l[e] * c + sum;
      for (int d = 0; d < HD / 16; ++d)
        for (int i = 0; i < 8; ++i)
          if (((i >> 1) & 1) == e) o[d][i] *= c;
      m[e] = mn;
    }
    // O += P V: P as rows of halves in the staging tile, read back as A.
    for (int j = 0; j < BK / 16; ++j)
      for (int i = 0; i < 8; ++i)
        pw[fa_volta_row(lane, (i >> 1) & 1) * (BK + 8) + 16 * j + fa_volta_col(lane, i)] = f2h(s[j][i]);
    __syncwarp();
    for (int kk = 0; kk < BK; kk += 4) {
      const u32 a[2] = {*(const u32*)(pw + orow * (BK + 8) + kk), *(const u32*)(pw + orow * (BK + 8) + kk + 2)};
      for (int d = 0; d < HD / 16; ++d) {
        const u16* vcol = vs + kk * (HD + 8) + 16 * d + ocol;
        const u32 b[2] = {fa_pair(vcol[0], vcol[HD + 8]), fa_pair(vcol[2 * (HD + 8)], vcol[3 * (HD + 8)])};
        mma_f16_8x8x4(o[d], a, b, o[d]);
      }
    }
    __syncwarp();
  }
  // The finish: the sink joins the denominator only.
  float inv[2];
  for (int e = 0; e < 2; ++e) {
    float L = l[e];
    L += __shfl_xor_sync(0xffffffffu, L, 2);
    L += __shfl_xor_sync(0xffffffffu, L, 8);
    inv[e] = fa_row_scale(L, m[e], sink, h);
  }
  if (VM >= 4) {
    float* st = stage[w];
    for (int rr = 0; rr < 16; ++rr) {
      for (int e = 0; e < 2; ++e)
        if (fa_volta_row(lane, e) == rr)
          for (int d = 0; d < HD / 16; ++d)
            for (int i = 0; i < 8; ++i)
              if (((i >> 1) & 1) == e) st[16 * d + fa_volta_col(lane, i)] = o[d][i] * inv[e];
      fa_store_turbo_row<HD>(st, out, qg, q0 + 16 * w + rr, T, nh, h);
    }
    return;
  }
  for (int d = 0; d < HD / 16; ++d)
    for (int i = 0; i < 8; ++i) {
      const int e = (i >> 1) & 1;
      if (trow[e] < T) fa_store<HD>(out, qg, trow[e], nh, h, 16 * d + fa_volta_col(lane, i), o[d][i] * inv[e]);
    }
}

// The flash path of a tier.
template <int KM, int VM, int KB, int VB, int HD, int BK, int TIER>
FORCE_INLINE void attn_prefill_tier(const float* q, const u16* kc, const u16* vc, const float* qg, float* out,
                                    const int* step, int T, int nh, int nkv, float scale, const u32* qm, int mw,
                                    const float* sink, int win) {
  if (TIER == FA_VOLTA)
    attn_prefill_volta<KM, VM, KB, VB, HD, BK>(q, kc, vc, qg, out, step, T, nh, nkv, scale, qm, mw, sink, win);
  else
    attn_prefill_t<KM, VM, KB, VB, HD, BK, TIER>(q, kc, vc, qg, out, step, T, nh, nkv, scale, qm, mw, sink, win);
}

#if GEMM_WMMA
// The flash path on AMD matrix cores: the blocks, tiles and online softmax
// of attn_prefill_t in the layout of the wave products. Element i of a
// lane's score tile j is row TORVEX_WMMA_ROW(i, lane) of the warp's 16
// against key 16j + lane mod 16; its output tile d the same row at dimension
// 16d + lane mod 16. A lane keeps the maximum and sum of its 8 rows; a row's
// values meet across the 16 lanes that hold it. The probabilities reach the
// products as halves through the warp's staging rows; the values are read
// down their columns.
template <int KM, int VM, int KB, int VB, int HD, int BK>
FORCE_INLINE void attn_prefill_wmma(const float* q, const u16* kc, const u16* vc, const float* qg, float* out,
                                    const int* step, int T, int nh, int nkv, float scale, const u32* qm, int mw,
                                    const float* sink, int win) {
  DYNAMIC_SHARED(u16, sh);
  __shared__ float stage[4][HD];
  u16* qs = sh;
  u16* ks = qs + 64 * (HD + 8);
  u16* vs = ks + BK * (HD + 8);
  u16* ps = vs + BK * (HD + 8);
  const float neg_inf = -__int_as_float(0x7f800000);
  const int lane = threadIdx.x & 31, w = threadIdx.x >> 5, col = lane & 15;
  const int tiles = (T + 63) / 64, q0 = (tiles - 1 - (int)blockIdx.x) * 64, h = blockIdx.y;
  const int kvh = h / (nh / nkv), p0 = step[0];
  const int last = p0 + (q0 + 64 < T ? q0 + 64 : T) - 1;
  fa_load_queries<KM, HD>(q, qs, stage[w], q0, T, nh, h, scale);
  int trow[8], prow[8];
  for (int i = 0; i < 8; ++i) {
    trow[i] = q0 + 16 * w + TORVEX_WMMA_ROW(i, lane);
    prow[i] = p0 + trow[i];
  }
  float m[8], l[8];
  float o[HD / 16][8];
  for (int i = 0; i < 8; ++i) {
    m[i] = neg_inf;
    l[i] = 0.0f;
    for (int d = 0; d < HD / 16; ++d) o[d][i] = 0.0f;
  }
  u16* pw = ps + 16 * w * (BK + 8);
  for (int k0 = 0; k0 <= last; k0 += BK) {
    __syncthreads();
    fa_load_tile<KM, VM, KB, VB, HD, BK>(kc, vc, ks, vs, k0, last, nkv, kvh);
    __syncthreads();
    // The mask bits of the tile's BK / 4 key blocks for each row; rows past
    // T see nothing.
    u32 bits[8];
    u32 any = 0;
    for (int i = 0; i < 8; ++i) {
      bits[i] = qm ? fa_tile_bits<BK>(qm, mw, trow[i], T, k0) : ~0u;
      any |= bits[i];
    }
    if (qm && !__any_sync(0xffffffffu, any != 0)) continue;
    float s[BK / 16][8];
    for (int j = 0; j < BK / 16; ++j) {
      for (int i = 0; i < 8; ++i) s[j][i] = 0.0f;
      for (int d0 = 0; d0 < HD; d0 += 16)
        wmma_f16_16x16x16(s[j], qs + 16 * w * (HD + 8) + d0, HD + 8, ks + 16 * j * (HD + 8) + d0, HD + 8);
    }
    // Causal, window and mask; the online softmax of each row.
    for (int i = 0; i < 8; ++i) {
      float mx = neg_inf;
      for (int j = 0; j < BK / 16; ++j) {
        const int key = k0 + 16 * j + col, pos = prow[i];
        const bool hidden =
            key > pos || (win > 0 && key + win <= pos) || (qm && !((bits[i] >> ((key - k0) >> 2)) & 1u));
        if (hidden) s[j][i] = neg_inf;
        mx = fmaxf(mx, s[j][i]);
      }
      for (int x = 1; x < 16; x <<= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, x));
      const float mn = fmaxf(m[i], mx);
      const float ms = mn == neg_inf ? 0.0f : mn;
      const float c = expf(m[i] - ms);
      float sum = 0.0f;
      for (int j = 0; j < BK / 16; ++j) {
        s[j][i] = expf(s[j][i] - ms);
        sum += s[j][i];
      }
      l[i] = l[i] * c + sum;
      for (int d = 0; d < HD / 16; ++d) o[d][i] *= c;
      m[i] = mn;
    }
    // O += P V.
    for (int j = 0; j < BK / 16; ++j)
      for (int i = 0; i < 8; ++i) pw[TORVEX_WMMA_ROW(i, lane) * (BK + 8) + 16 * j + col] = f2h(s[j][i]);
    __syncwarp();
    for (int kk = 0; kk < BK / 16; ++kk)
      for (int d = 0; d < HD / 16; ++d)
        wmma_f16_16x16x16_bcols(o[d], pw + 16 * kk, BK + 8, vs + (16 * kk) * (HD + 8) + 16 * d, HD + 8);
    __syncwarp();
  }
  // The finish: the sink joins the denominator only.
  float inv[8];
  for (int i = 0; i < 8; ++i) {
    float L = l[i];
    for (int x = 1; x < 16; x <<= 1) L += __shfl_xor_sync(0xffffffffu, L, x);
    inv[i] = fa_row_scale(L, m[i], sink, h);
  }
  if (VM >= 4) {
    float* st = stage[w];
    for (int rr = 0; rr < 16; ++rr) {
      for (int i = 0; i < 8; ++i)
        if (TORVEX_WMMA_ROW(i, lane) == rr)
          for (int d = 0; d < HD / 16; ++d) st[16 * d + col] = o[d][i] * inv[i];
      fa_store_turbo_row<HD>(st, out, qg, q0 + 16 * w + rr, T, nh, h);
    }
    return;
  }
  for (int i = 0; i < 8; ++i) {
    if (trow[i] >= T) continue;
    for (int d = 0; d < HD / 16; ++d) fa_store<HD>(out, qg, trow[i], nh, h, 16 * d + col, o[d][i] * inv[i]);
  }
}
#endif

// The reference path: one query row at a time, in f32, keys in chunks of
// 32 (warp w takes keys w, w + 4, ...); block x takes rows 64x to 64x + 63.
template <int KM, int VM, int KB, int VB, int HD>
FORCE_INLINE void attn_prefill_ref(const float* q, const u16* kc, const u16* vc, const float* qg, float* out,
                                   const int* step, int T, int nh, int nkv, float scale, const u32* qm, int mw,
                                   const float* sink, int win) {
  if (KM >= 4 || VM >= 4) kernel_trap();  // the reference build has no turbo caches
  __shared__ float qrow[HD], lg[32];
  const float neg_inf = -__int_as_float(0x7f800000);
  const int tid = threadIdx.x, lane = tid & 31, w = tid >> 5, h = blockIdx.y, kvh = h / (nh / nkv);
  for (int t = 64 * blockIdx.x; t < 64 * (int)blockIdx.x + 64 && t < T; ++t) {
    const int p = step[0] + t;
    __syncthreads();
    for (int c = tid; c < HD; c += 128) qrow[c] = q[((long long)t * nh + h) * HD + c];
    __syncthreads();
    float m = neg_inf, l = 0.0f, acc[(HD + 127) / 128];
    for (int i = 0; i < (HD + 127) / 128; ++i) acc[i] = 0.0f;
    for (int c0 = 0; c0 <= p; c0 += 32) {
      for (int j = w; j < 32; j += 4) {
        const int key = c0 + j;
        float d = 0.0f;
        if (key <= p)
          for (int c = lane; c < HD; c += 32) d += qrow[c] * ldkv1_at<KM, KB>(kc, (long long)key * nkv + kvh, c, HD);
        d = warp_sum(d);
        const bool hidden = key > p || (win > 0 && key + win <= p) || (qm && !fa_block_seen(qm, mw, t, key >> 2));
        if (lane == 0) lg[j] = hidden ? neg_inf : d * scale;
      }
      __syncthreads();
      float mn = m;
      for (int j = 0; j < 32; ++j) mn = fmaxf(mn, lg[j]);
      if (mn != neg_inf) {
        const float c = expf(m - mn);
        l *= c;
        for (int i = 0; i < (HD + 127) / 128; ++i) acc[i] *= c;
        for (int j = 0; j < 32 && c0 + j <= p; ++j) {
          const float e = expf(lg[j] - mn);
          l += e;
          for (int i = 0; i < (HD + 127) / 128; ++i)
            if (tid + 128 * i < HD)
              acc[i] += e * ldkv1_at<VM, VB>(vc, (long long)(c0 + j) * nkv + kvh, tid + 128 * i, HD);
        }
        m = mn;
      }
      __syncthreads();
    }
    const float inv = fa_row_scale(l, m, sink, h);
    for (int i = 0; i < (HD + 127) / 128; ++i) {
      const int c = tid + 128 * i;
      if (c < HD) fa_store<HD>(out, qg, t, nh, h, c, acc[i] * inv);
    }
  }
}

#define PREFILL_PARAMS                                                                                           \
  const float *q, const u16 *kc, const u16 *vc, const float *qg, float *out, const int *step, int T, int nh, \
      int nkv, float scale, const u32 *qm, int mw, const float *sink, int win
#if LLAMA_Q8
#define PREFILL(HD)                                                                                             \
  attn_prefill_ref<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, HD>(q, kc, vc, qg, out, step, T, nh, nkv, scale, qm, mw, \
                                                           sink, win)
#elif GEMM_WMMA
#define PREFILL(HD)                                                                                               \
  attn_prefill_wmma<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, HD, FA_BK_FOR(HD)>(q, kc, vc, qg, out, step, T, nh, nkv, \
                                                                          scale, qm, mw, sink, win)
#else
#define PREFILL(HD)                                                                                          \
  attn_prefill_tier<K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, HD, FA_BK_FOR(HD), FA_TIER>(q, kc, vc, qg, out, step, T, \
                                                                                   nh, nkv, scale, qm, mw, sink, win)
#endif

KERNEL void attn_prefill_64(PREFILL_PARAMS) { PREFILL(64); }
KERNEL void attn_prefill_128(PREFILL_PARAMS) { PREFILL(128); }
KERNEL void attn_prefill_256(PREFILL_PARAMS) { PREFILL(256); }

#undef PREFILL_PARAMS
#undef PREFILL
