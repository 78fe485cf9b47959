// Matrix products over many positions: Y[m][r] = sc · Σ_c W[r][c] X[m][c],
// combined with Y by `act` (0 store, 1 silu(y) · result, 2 y + result).
//
// Families (all 256 threads, 64 weight rows per block):
//   gemm_   128 positions per block, float input
//   gemms_  32 positions per block, float input
//   gemmm_  64 positions per block, half-precision input (x_to_f16), with
//           the optional fused sum of split-K segments
//   gemmi_  128 positions per block, int8 input (quant_q8)
//   gemmis_ 32 positions per block, int8 input
//   gemmd_  small batches of int8 input, 128 rows per block, split columns
// With a tile list (`tiles`, one per grid y) a block takes that tile's
// matrix and positions; `gemm_`/`gemmi_` skip tiles of at most 32 positions
// and the small-tile kernels take exactly those. Grid z > 1 splits the
// columns: segment z stores its partial sums at y + z·nd·y_stride.

// The tile loop unrolled by two only: full unrolling multiplies the
// compile time of the 162 tile kernels for little gain.
#ifdef TORVEX_HOST
#define GM_UNROLL2
#else
#define GM_UNROLL2 _Pragma("unroll 2")
#endif

struct GemmTile {
  const u8* w;
  int m0;
  int cnt;
};

// Input layouts.
#define GX_FLOAT 0
#define GX_HALF 1
#define GX_INT8 2

FORCE_INLINE float gm_act(float old, float v, int act) {
  if (act == 1) return silu(old) * v;
  if (act == 2) return old + v;
  return v;
}

// The int8 rows of quant_q8: per row cols codes, cols/32 scales, cols/16 sums.
FORCE_INLINE unsigned long long gm_q8_row_bytes(int cols) { return (unsigned long long)cols + cols / 8 + cols / 4; }

// A position's input value c as a float.
template <int XK>
FORCE_INLINE float gm_x(const void* x, long long row, int xstr, int cols, int c) {
  if constexpr (XK == GX_FLOAT) {
    return ((const float*)x)[row * xstr + c];
  } else {
    static_assert(XK == GX_HALF, "int8 inputs take gm_tile_i8");
    (void)cols;
    return h2f(((const u16*)x)[row * xstr + c]);
  }
}

// The 8 weight values a thread loads for the 32-column step at c0: row
// tid / 4 of the block's 64, values c0 + 8 (tid % 4) .. + 7; 0 past the rows.
template <int T>
FORCE_INLINE void gm_wload(const u8* w, int rows, int cols, int c0, float v[8]) {
  constexpr int sbb = WeightType<T>::sbb;
  const unsigned long long row_bytes = (unsigned long long)cols / 256 * sbb + (unsigned long long)(cols % 256) * sbb / 256;
  const int r = blockIdx.x * 64 + threadIdx.x / 4, grp = c0 / 8 + threadIdx.x % 4;
  if (r < rows) {
    wdec8<T>(w + (unsigned long long)r * row_bytes + (unsigned long long)(grp / 32) * sbb, grp % 32, v, tq_lut);
  } else {
    for (int j = 0; j < 8; ++j) v[j] = 0.0f;
  }
}

// Input value `col` of position p of the tile at m0 (row xrow[m] or m); 0
// past cnt.
template <int XK>
FORCE_INLINE float gm_xload(const void* x, int m0, int cnt, int p, const int* xrow, int xstr, int cols, int col) {
  if (p >= cnt) return 0.0f;
  const long long m = m0 + p;
  return gm_x<XK>(x, xrow ? (long long)xrow[m] : m, xstr, cols, col);
}

// The results of a block's tile into y (combined by act, times sc), from
// the accumulators of the CUDA-core tiles: thread t holds rows
// 4 (t mod 16) .. + 3 against positions (t / 16) PP .. + PP - 1.
template <int PP>
FORCE_INLINE void gm_store_rows(const float (&acc)[4][PP], int m0, int cnt, float* y, int ys, int rows, int act,
                                float sc) {
  const int tr = threadIdx.x % 16, tp = threadIdx.x / 16, row0 = blockIdx.x * 64;
  for (int j = 0; j < PP; ++j) {
    const int p = tp * PP + j;
    if (p >= cnt) continue;
    float* yr = y + (long long)(m0 + p) * ys;
    for (int i = 0; i < 4; ++i) {
      const int r = row0 + 4 * tr + i;
      if (r < rows) yr[r] = gm_act(yr[r], acc[i][j] * sc, act);
    }
  }
}

// The same from the m16n8 fragments of the tensor-core tiles: warp rows
// 16 mt .. + 15, NT n8 tiles of positions from pbase; element e of lane l is
// row l / 4 (+ 8 from e = 2), position 2 (l mod 4) + e mod 2.
template <int NT>
FORCE_INLINE void gm_store_frags(const float (&acc)[NT][4], int m0, int cnt, int pbase, int mt, float* y, int ys,
                                 int rows, int act, float sc) {
  const int lane = threadIdx.x & 31, g = lane >> 2, q = lane & 3, row0 = blockIdx.x * 64;
  for (int nt = 0; nt < NT; ++nt)
    for (int e = 0; e < 4; ++e) {
      const int r = row0 + 16 * mt + g + (e >= 2 ? 8 : 0), p = pbase + 8 * nt + 2 * q + (e & 1);
      if (p >= cnt || r >= rows) continue;
      float* o = y + (long long)(m0 + p) * ys + r;
      *o = gm_act(*o, acc[nt][e] * sc, act);
    }
}

// One block: 64 rows from `row0` of W against positions m0 .. m0 + cnt - 1
// (cnt ≤ NP), over the 64-column units [u0, u1).
template <int T, int NP, int XK>
FORCE_INLINE void gm_tile(const u8* w, int m0, int cnt, const void* x, int xstr, const int* xrow, float* y, int ys,
                          int rows, int cols, int u0, int u1, int act, float sc) {
  constexpr int PP = NP / 16;  // positions per thread
  __shared__ float ws[64][33];
  __shared__ float xs[NP][33];
  const int tid = threadIdx.x;
  const int tr = tid % 16, tp = tid / 16;
  float acc[4][PP];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < PP; ++j) acc[i][j] = 0.0f;
  for (int c0 = 64 * u0; c0 < 64 * u1; c0 += 32) {
    {
      float v[8];
      gm_wload<T>(w, rows, cols, c0, v);
      for (int j = 0; j < 8; ++j) ws[tid / 4][8 * (tid % 4) + j] = v[j];
    }
    for (int i = tid; i < NP * 32; i += 256)
      xs[i / 32][i % 32] = gm_xload<XK>(x, m0, cnt, i / 32, xrow, xstr, cols, c0 + i % 32);
    __syncthreads();
    GM_UNROLL2
    for (int c = 0; c < 32; ++c) {
      float wv[4];
      for (int i = 0; i < 4; ++i) wv[i] = ws[4 * tr + i][c];
      for (int j = 0; j < PP; ++j) {
        const float xv = xs[tp * PP + j][c];
        for (int i = 0; i < 4; ++i) acc[i][j] += wv[i] * xv;
      }
    }
    __syncthreads();
  }
  gm_store_rows<PP>(acc, m0, cnt, y, ys, rows, act, sc);
}

#ifndef MMA_FMA
// The tensor-core form of gm_tile, for weights of the integer path: per
// 32-column step the block decodes its 64 weight rows and converts its
// positions' inputs into half-precision tiles in shared memory (rows padded
// to 40 values, 80 bytes, so ldmatrix rows stay 16-byte aligned and spread
// over the banks); warp w multiplies rows 16 (w mod 4) .. + 15 against
// positions (w / 4) NP/2 .. + NP/2 - 1 in m16n8k16 steps (two m16n8k8 below
// compute capability 8.0, inside the wrapper), accumulating in floats.
// Half-precision inputs come in by cp.async when rows are 16-byte aligned.
// Float weights keep gm_tile: half precision would cost them more than the
// products' tolerance.
template <int T, int NP, int XK>
FORCE_INLINE void gm_tile_tc(const u8* w, int m0, int cnt, const void* x, int xstr, const int* xrow, float* y, int ys,
                             int rows, int cols, int u0, int u1, int act, float sc) {
  constexpr int NT = NP / 16;  // n8 tiles per warp
  __align__(16) __shared__ u16 wh[64][40];
  __align__(16) __shared__ u16 xh[NP][40];
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int mt = warp & 3, pbase = (warp >> 2) * (NP / 2);
  bool async_x = false;
  if constexpr (XK == GX_HALF) async_x = (xstr & 7) == 0 && (((unsigned long long)x) & 15) == 0;
  float acc[NT][4];
  for (int i = 0; i < NT; ++i)
    for (int e = 0; e < 4; ++e) acc[i][e] = 0.0f;
  for (int c0 = 64 * u0; c0 < 64 * u1; c0 += 32) {
    {
      float v[8];
      gm_wload<T>(w, rows, cols, c0, v);
      for (int j = 0; j < 8; ++j) wh[tid / 4][8 * (tid % 4) + j] = f2h(v[j]);
    }
    if (async_x) {
      // Four 16-byte pieces of 8 halves per position.
      for (int i = tid; i < NP * 4; i += 256) {
        const int p = i / 4, seg = i % 4;
        u16* dst = &xh[p][8 * seg];
        if (p < cnt) {
          const long long m = m0 + p;
          const long long row = xrow ? (long long)xrow[m] : m;
          cp_async_16(dst, (const u16*)x + row * xstr + c0 + 8 * seg);
        } else {
          for (int j = 0; j < 8; ++j) dst[j] = 0;
        }
      }
      cp_async_commit();
      cp_async_wait_all();
    } else {
      for (int i = tid; i < NP * 32; i += 256)
        xh[i / 32][i % 32] = f2h(gm_xload<XK>(x, m0, cnt, i / 32, xrow, xstr, cols, c0 + i % 32));
    }
    __syncthreads();
    for (int kk = 0; kk < 32; kk += 16) {
      // A: matrices (rows 0-7, 8-15) x (columns kk .. + 7, kk + 8 .. + 15);
      // lane l gives row l mod 8 of matrix l / 8.
      u32 a[4];
      {
        const int i = lane >> 3;
        ldmatrix_x4(a, &wh[16 * mt + (i & 1) * 8 + (lane & 7)][kk + (i >> 1) * 8]);
      }
      for (int nt = 0; nt < NT; ++nt) {
        // B: positions as the columns, the k values of each contiguous.
        u32 b[2];
        const int l = lane & 15;
        ldmatrix_x2(b, &xh[pbase + 8 * nt + (l & 7)][kk + (l >> 3) * 8]);
        mma_f16_16x8x16(acc[nt], a, b, acc[nt]);
      }
    }
    __syncthreads();
  }
  gm_store_frags<NT>(acc, m0, cnt, pbase, mt, y, ys, rows, act, sc);
}
#endif

#if GEMM_WMMA
// The form of gm_tile_tc for the matrix cores of AMD GPUs (HIP on targets
// with WMMA): the same half-precision tiles in shared memory (rows of 40
// halves, 80 bytes, so every row starts 16-byte aligned); warp w multiplies
// rows 16 (w mod 4) .. + 15 against positions (w / 4) NP/2 .. + NP/2 - 1 in
// 16 x 16 tiles, D = W X^T with both operands' k values contiguous, and
// accumulates in floats. Element i of a lane's tile is row
// TORVEX_WMMA_ROW(i, lane), position lane mod 16.
template <int T, int NP, int XK>
FORCE_INLINE void gm_tile_wmma(const u8* w, int m0, int cnt, const void* x, int xstr, const int* xrow, float* y,
                               int ys, int rows, int cols, int u0, int u1, int act, float sc) {
  constexpr int NT = NP / 32;  // 16-position tiles per warp
  __align__(16) __shared__ u16 wh[64][40];
  __align__(16) __shared__ u16 xh[NP][40];
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int mt = warp & 3, pbase = (warp >> 2) * (NP / 2);
  float acc[NT][8];
  for (int i = 0; i < NT; ++i)
    for (int e = 0; e < 8; ++e) acc[i][e] = 0.0f;
  for (int c0 = 64 * u0; c0 < 64 * u1; c0 += 32) {
    {
      float v[8];
      gm_wload<T>(w, rows, cols, c0, v);
      for (int j = 0; j < 8; ++j) wh[tid / 4][8 * (tid % 4) + j] = f2h(v[j]);
    }
    for (int i = tid; i < NP * 32; i += 256)
      xh[i / 32][i % 32] = f2h(gm_xload<XK>(x, m0, cnt, i / 32, xrow, xstr, cols, c0 + i % 32));
    __syncthreads();
    for (int kk = 0; kk < 32; kk += 16)
      for (int nt = 0; nt < NT; ++nt) wmma_f16_16x16x16(acc[nt], &wh[16 * mt][kk], 40, &xh[pbase + 16 * nt][kk], 40);
    __syncthreads();
  }
  const int row0 = blockIdx.x * 64;
  for (int nt = 0; nt < NT; ++nt)
    for (int e = 0; e < 8; ++e) {
      const int r = row0 + 16 * mt + TORVEX_WMMA_ROW(e, lane), p = pbase + 16 * nt + (lane & 15);
      if (p >= cnt || r >= rows) continue;
      float* o = y + (long long)(m0 + p) * ys + r;
      *o = gm_act(*o, acc[nt][e] * sc, act);
    }
}
#endif

// The int8 form of a block's tile: per 32-column step the block decodes its
// 64 weight rows into integer codes with a scale and an offset per 8 values
// (wdec8i) and stages its positions' int8 codes (quant_q8 rows) with their
// scale and the code sums per 8 values in shared memory; every product of a
// row and a position is then
//   scale(p) · Σ_groups (d · Σ q·qx − m · Σ qx)
// with exact integer dots: __dp4a in the FMA tier (and below compute
// capability 8.0), m16n8k32 int8 tensor-core products from 8.0 on, one per
// 16-value half with the other half's codes zero, so each half keeps its own
// scale and offset (wdec8i's d and m hold for 16 values).
template <int T, int NP>
FORCE_INLINE void gm_tile_i8(const u8* w, int m0, int cnt, const u8* x, const int* xrow, float* y, int ys, int rows,
                             int cols, int u0, int u1, int act, float sc) {
  constexpr int sbb = WeightType<T>::sbb;
  __shared__ int wqs[64][9];  // codes, 8 words a row (one padding word)
  __shared__ float wds[64][4], wms[64][4];
  __shared__ int xqs[NP][9];
  __shared__ int xsums[NP][4];
  __shared__ float xscs[NP];
  const int tid = threadIdx.x;
  const int row0 = blockIdx.x * 64;
  const unsigned long long row_bytes =
      (unsigned long long)cols / 256 * sbb + (unsigned long long)(cols % 256) * sbb / 256;
  const unsigned long long xrow_bytes = gm_q8_row_bytes(cols);
#if defined(MMA_FMA) || __CUDA_ARCH__ < 800
  constexpr int PP = NP / 16;  // positions per thread
  const int tr = tid % 16, tp = tid / 16;
  float acc[4][PP];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < PP; ++j) acc[i][j] = 0.0f;
#else
  constexpr int NT = NP / 16;  // n8 tiles per warp
  const int lane = tid & 31, warp = tid >> 5;
  const int mt = warp & 3, pbase = (warp >> 2) * (NP / 2);
  const int g8 = lane >> 2, q4 = lane & 3;
  float acc[NT][4];
  for (int i = 0; i < NT; ++i)
    for (int e = 0; e < 4; ++e) acc[i][e] = 0.0f;
#endif
  for (int c0 = 64 * u0; c0 < 64 * u1; c0 += 32) {
    {
      // Row tid / 4, group tid % 4 of this step.
      const int r = tid / 4, grp = tid % 4, gg = c0 / 8 + grp;
      signed char q[8];
      float d = 0.0f, m = 0.0f;
      if (row0 + r < rows) {
        wdec8i<T>(w + (unsigned long long)(row0 + r) * row_bytes + (unsigned long long)(gg / 32) * sbb, gg % 32, q, d, m);
      } else {
        for (int j = 0; j < 8; ++j) q[j] = 0;
      }
      wqs[r][2 * grp] = i8x4_pack(q);
      wqs[r][2 * grp + 1] = i8x4_pack(q + 4);
      wds[r][grp] = d;
      wms[r][grp] = m;
    }
    for (int i = tid; i < NP * 4; i += 256) {
      const int p = i / 4, grp = i % 4;
      int a = 0, b = 0;
      float scale = 0.0f;
      if (p < cnt) {
        const long long mrow = xrow ? (long long)xrow[m0 + p] : (long long)(m0 + p);
        const u8* r = x + (unsigned long long)mrow * xrow_bytes;
        a = i8x4_load((const signed char*)r + c0 + 8 * grp);
        b = i8x4_load((const signed char*)r + c0 + 8 * grp + 4);
        scale = ((const float*)(r + cols))[c0 / 32];
      }
      xqs[p][2 * grp] = a;
      xqs[p][2 * grp + 1] = b;
      xsums[p][grp] = __dp4a(0x01010101, b, __dp4a(0x01010101, a, 0));
      if (grp == 0) xscs[p] = scale;
    }
    __syncthreads();
#if defined(MMA_FMA) || __CUDA_ARCH__ < 800
    for (int i = 0; i < 4; ++i) {
      const int r = 4 * tr + i;
      for (int j = 0; j < PP; ++j) {
        const int p = tp * PP + j;
        float part = 0.0f;
        for (int grp = 0; grp < 4; ++grp) {
          const int isum = __dp4a(wqs[r][2 * grp + 1], xqs[p][2 * grp + 1], __dp4a(wqs[r][2 * grp], xqs[p][2 * grp], 0));
          part += wds[r][grp] * (float)isum - wms[r][grp] * (float)xsums[p][grp];
        }
        acc[i][j] += part * xscs[p];
      }
    }
#else
    {
      const int ra = 16 * mt + g8, rb = ra + 8;
      const u32 a0 = (u32)wqs[ra][q4], a1 = (u32)wqs[rb][q4], a2 = (u32)wqs[ra][4 + q4], a3 = (u32)wqs[rb][4 + q4];
      const u32 lo[4] = {a0, a1, 0u, 0u}, hi[4] = {0u, 0u, a2, a3};
      for (int nt = 0; nt < NT; ++nt) {
        const int pb = pbase + 8 * nt + g8;
        const u32 b[2] = {(u32)xqs[pb][q4], (u32)xqs[pb][4 + q4]};
        const int zero[4] = {0, 0, 0, 0};
        int s0[4], s1[4];
        mma_s8_16x8x32(s0, lo, b, zero);
        mma_s8_16x8x32(s1, hi, b, zero);
        for (int e = 0; e < 4; ++e) {
          const int r = e >= 2 ? rb : ra, p = pbase + 8 * nt + 2 * q4 + (e & 1);
          const float part = (wds[r][0] * (float)s0[e] - wms[r][0] * (float)(xsums[p][0] + xsums[p][1])) +
                             (wds[r][2] * (float)s1[e] - wms[r][2] * (float)(xsums[p][2] + xsums[p][3]));
          acc[nt][e] += part * xscs[p];
        }
      }
    }
#endif
    __syncthreads();
  }
#if defined(MMA_FMA) || __CUDA_ARCH__ < 800
  gm_store_rows<PP>(acc, m0, cnt, y, ys, rows, act, sc);
#else
  gm_store_frags<NT>(acc, m0, cnt, pbase, mt, y, ys, rows, act, sc);
#endif
}

// The product of one block's tile: int8 inputs in the int8 form; for
// integer-path weights the matrix-core form on AMD targets that have one and
// the tensor-core form outside the FMA tier; else the float form.
template <int T, int NP, int XK>
FORCE_INLINE void gm_tile_any(const u8* w, int m0, int cnt, const void* x, int xstr, const int* xrow, float* y, int ys,
                              int rows, int cols, int u0, int u1, int act, float sc) {
  if constexpr (XK == GX_INT8) {
    (void)xstr;
    gm_tile_i8<T, NP>(w, m0, cnt, (const u8*)x, xrow, y, ys, rows, cols, u0, u1, act, sc);
  } else {
#if GEMM_WMMA
    if constexpr (WeightType<T>::path == 2)
      gm_tile_wmma<T, NP, XK>(w, m0, cnt, x, xstr, xrow, y, ys, rows, cols, u0, u1, act, sc);
    else
#elif !defined(MMA_FMA)
    if constexpr (WeightType<T>::path == 2)
      gm_tile_tc<T, NP, XK>(w, m0, cnt, x, xstr, xrow, y, ys, rows, cols, u0, u1, act, sc);
    else
#endif
      gm_tile<T, NP, XK>(w, m0, cnt, x, xstr, xrow, y, ys, rows, cols, u0, u1, act, sc);
  }
}

// The tile of this block and the column units of its split-K segment, then
// the product. SMALL: the kernel takes the tiles of at most 32 positions.
template <int T, int NP, int XK, bool SMALL>
FORCE_INLINE void gm_body(const GemmTile* tiles, const u8* wd, int nd, const void* x, int xstr, const int* xrow,
                          float* y, int ys, int rows, int n64, int act, float sc) {
  const u8* w = wd;
  int m0, cnt;
  if (tiles) {
    const GemmTile t = tiles[blockIdx.y];
    if (SMALL != (t.cnt <= 32)) return;
    w = t.w;
    m0 = t.m0;
    cnt = t.cnt;
  } else {
    m0 = blockIdx.y * NP;
    cnt = min(NP, nd - m0);
    if (cnt <= 0) return;
  }
  const int ks = gridDim.z, z = blockIdx.z;
  const int u0 = (int)((long long)n64 * z / ks), u1 = (int)((long long)n64 * (z + 1) / ks);
  if (ks > 1) y += (long long)z * nd * ys;
  // The tile may carry more positions than one block of NP takes.
  for (int p = 0; p < cnt; p += NP)
    gm_tile_any<T, NP, XK>(w, m0 + p, min(NP, cnt - p), x, xstr, xrow, y, ys, rows, 64 * n64, u0, u1, act, sc);
}

// The fused split-K sum of gemmm_: the last segment of a tile to finish adds
// the segments in order into yo and resets the tile's counter.
FORCE_INLINE void gm_fused_sum(const float* part, int nd, int rows, float* yo, int yo_stride, int yact,
                               unsigned* cnt) {
  __shared__ unsigned last;
  __threadfence();
  __syncthreads();
  const unsigned tile = blockIdx.y * gridDim.x + blockIdx.x;
  if (threadIdx.x == 0) last = atomicAdd(&cnt[tile], 1u) == gridDim.z - 1;
  __syncthreads();
  if (!last) return;
  __threadfence();
  const int m0 = blockIdx.y * 64, cntp = min(64, nd - m0);
  for (int i = threadIdx.x; i < cntp * 64; i += blockDim.x) {
    const int p = i / 64, r = blockIdx.x * 64 + i % 64;
    if (r >= rows) continue;
    float s = 0.0f;
    for (unsigned z = 0; z < gridDim.z; ++z) s += part[((long long)z * nd + m0 + p) * rows + r];
    float* o = yo + (long long)(m0 + p) * yo_stride + r;
    *o = gm_act(*o, s, yact);
  }
  if (threadIdx.x == 0) cnt[tile] = 0;
}

// Small batches of int8 input: block b takes rows 128·(b / ks) .. + 127 and
// column segment b mod ks; warp w its rows 16w .. 16w + 15, lanes across the
// columns in integer dots of 8 values (wdec8i's codes against the input's,
// __dp4a). With ks > 1 the segments' partial sums meet in `scr`
// ([segment][position][row]) and the last segment of a row block to finish
// adds them in order, counting in `flag`.
template <int T>
FORCE_INLINE void gd_body(const u8* w, const u8* x, int nd, int ks, float* scr, unsigned* flag, float* y, int ys,
                          int rows, int cols, int act, float sc) {
  constexpr int sbb = WeightType<T>::sbb;
  const int rb = blockIdx.x / ks, z = blockIdx.x % ks;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int groups = cols / 8;
  const int g0 = (int)((long long)groups * z / ks), g1 = (int)((long long)groups * (z + 1) / ks);
  const unsigned long long row_bytes = (unsigned long long)cols / 256 * sbb + (unsigned long long)(cols % 256) * sbb / 256;
  for (int i = 0; i < 16; ++i) {
    const int r = 128 * rb + 16 * warp + i;
    if (r >= rows) break;
    const u8* wr = w + (unsigned long long)r * row_bytes;
    for (int m = 0; m < nd; ++m) {
      float acc = 0.0f;
      for (int g = g0 + lane; g < g1; g += 32) {
        signed char q[8];
        float d, mo;
        wdec8i<T>(wr + (unsigned long long)(g / 32) * sbb, g % 32, q, d, mo);
        const signed char* xr = (const signed char*)x + (unsigned long long)m * gm_q8_row_bytes(cols);
        const int x0 = i8x4_load(xr + 8 * g), x1 = i8x4_load(xr + 8 * g + 4);
        float part = d * (float)__dp4a(i8x4_pack(q + 4), x1, __dp4a(i8x4_pack(q), x0, 0));
        if (mo != 0.0f) part -= mo * (float)__dp4a(0x01010101, x1, __dp4a(0x01010101, x0, 0));
        acc += part * ((const float*)(xr + cols))[g / 4];
      }
      acc = warp_sum(acc);
      if (lane != 0) continue;
      if (ks == 1) {
        float* o = y + (long long)m * ys + r;
        *o = gm_act(*o, acc * sc, act);
      } else {
        scr[((long long)z * nd + m) * rows + r] = acc;
      }
    }
  }
  if (ks == 1) return;
  __shared__ unsigned last;
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) last = atomicAdd(&flag[rb], 1u) == (unsigned)ks - 1;
  __syncthreads();
  if (!last) return;
  __threadfence();
  for (int i = threadIdx.x; i < 128 * nd; i += blockDim.x) {
    const int m = i / 128, r = 128 * rb + i % 128;
    if (r >= rows) continue;
    float s = 0.0f;
    for (int k = 0; k < ks; ++k) s += scr[((long long)k * nd + m) * rows + r];
    float* o = y + (long long)m * ys + r;
    *o = gm_act(*o, s * sc, act);
  }
  if (threadIdx.x == 0) flag[rb] = 0;
}

// Activations as half-precision rows of `cols` values.
KERNEL void x_to_f16(const float* x, int x_stride, int nd, int cols, u16* out) {
  const long long base = ((long long)blockIdx.x * blockDim.x + threadIdx.x) * 4;
  for (int k = 0; k < 4; ++k) {
    const long long i = base + k;
    if (i >= (long long)nd * cols) return;
    const long long m = i / cols, c = i % cols;
    out[i] = f2h(x[m * x_stride + c]);
  }
}

// The split-K segments of each output added in order, then combined by act.
KERNEL void gemm_splitk_sum(const float* part, int ks, int nd, int rows, float* y, int y_stride, int act) {
  const long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= (long long)nd * rows) return;
  const long long m = i / rows, r = i % rows;
  float s = 0.0f;
  for (int k = 0; k < ks; ++k) s += part[(long long)k * nd * rows + i];
  float* o = y + m * y_stride + r;
  *o = gm_act(*o, s, act);
}

// Rows of activations into the int8 rows the int8 products read: per row
// cols codes, cols/32 scales (the rule of the activation quantiser), then
// cols/16 sums of the restored values.
KERNEL void quant_q8(const float* x, int x_stride, u8* out, int cols) {
  const float* row = x + (long long)blockIdx.x * x_stride;
  u8* o = out + (unsigned long long)blockIdx.x * gm_q8_row_bytes(cols);
  float* scales = (float*)(o + cols);
  float* sums = scales + cols / 32;
  gv_quantise(row, 0, 1, cols, (signed char*)o, scales);
  __syncthreads();
  for (int k = threadIdx.x; k < cols / 16; k += blockDim.x) {
    float s = 0.0f;
    for (int j = 0; j < 16; ++j) s += (float)(signed char)o[16 * k + j] * scales[(16 * k) / 32];
    sums[k] = s;
  }
}

#define GEMM_PARAMS                                                                                          \
  const GemmTile *tiles, const u8 *wd, int nd, const float *x, int x_stride, const int *xrow, float *y,     \
      int y_stride, int rows, int n64, int act, float sc
#define GEMM_ARGS tiles, wd, nd, x, x_stride, xrow, y, y_stride, rows, n64, act, sc
#define GEMMM_PARAMS                                                                                         \
  const GemmTile *tiles, const u8 *wd, int nd, const u16 *x, int x_stride, const int *xrow, float *y,       \
      int y_stride, int rows, int n64, int act, float sc, float *yo, int yo_stride, int yact, unsigned *cnt
#define GEMMI_PARAMS                                                                                         \
  const GemmTile *tiles, const u8 *wd, int nd, const u8 *x, const int *xrow, float *y, int y_stride,        \
      int rows, int n64, int act, float sc
#define GEMMI_ARGS tiles, wd, nd, x, 0, xrow, y, y_stride, rows, n64, act, sc
#define GEMMD_PARAMS                                                                                         \
  const u8 *w, const u8 *x, int nd, int pb, int ks, float *scr, unsigned *flag, float *y, int y_stride,     \
      int rows, int cols, int act, float sc
#define GEMMD_ARGS w, x, nd, ks, scr, flag, y, y_stride, rows, cols, act, sc

// The half-precision family with its fused split-K sum.
template <int T>
FORCE_INLINE void gmm_body(GEMMM_PARAMS) {
  gm_body<T, 64, GX_HALF, false>(GEMM_ARGS);
  if (yo) gm_fused_sum(y, nd, rows, yo, yo_stride, yact, cnt);
}

KERNEL void gemm_f32(GEMM_PARAMS) { gm_body<WT_F32, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_f32(GEMM_PARAMS) { gm_body<WT_F32, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_f32(GEMMM_PARAMS) { gmm_body<WT_F32>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_bf16(GEMM_PARAMS) { gm_body<WT_BF16, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_bf16(GEMM_PARAMS) { gm_body<WT_BF16, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_bf16(GEMMM_PARAMS) { gmm_body<WT_BF16>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_f8_e4m3(GEMM_PARAMS) { gm_body<WT_F8_E4M3, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_f8_e4m3(GEMM_PARAMS) { gm_body<WT_F8_E4M3, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_f8_e4m3(GEMMM_PARAMS) { gmm_body<WT_F8_E4M3>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_tq2_t(GEMM_PARAMS) { gm_body<WT_TQ2_T, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_tq2_t(GEMM_PARAMS) { gm_body<WT_TQ2_T, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_tq2_t(GEMMM_PARAMS) { gmm_body<WT_TQ2_T>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_tqk6(GEMM_PARAMS) { gm_body<WT_TQK6, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_tqk6(GEMM_PARAMS) { gm_body<WT_TQK6, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_tqk6(GEMMM_PARAMS) { gmm_body<WT_TQK6>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_tqk7(GEMM_PARAMS) { gm_body<WT_TQK7, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_tqk7(GEMM_PARAMS) { gm_body<WT_TQK7, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_tqk7(GEMMM_PARAMS) { gmm_body<WT_TQK7>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q8_0(GEMM_PARAMS) { gm_body<WT_Q8_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q8_0(GEMM_PARAMS) { gm_body<WT_Q8_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q8_0(GEMMM_PARAMS) { gmm_body<WT_Q8_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q2_k(GEMM_PARAMS) { gm_body<WT_Q2_K, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q2_k(GEMM_PARAMS) { gm_body<WT_Q2_K, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q2_k(GEMMM_PARAMS) { gmm_body<WT_Q2_K>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q3_k(GEMM_PARAMS) { gm_body<WT_Q3_K, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q3_k(GEMM_PARAMS) { gm_body<WT_Q3_K, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q3_k(GEMMM_PARAMS) { gmm_body<WT_Q3_K>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q4_k(GEMM_PARAMS) { gm_body<WT_Q4_K, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q4_k(GEMM_PARAMS) { gm_body<WT_Q4_K, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q4_k(GEMMM_PARAMS) { gmm_body<WT_Q4_K>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q5_k(GEMM_PARAMS) { gm_body<WT_Q5_K, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q5_k(GEMM_PARAMS) { gm_body<WT_Q5_K, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q5_k(GEMMM_PARAMS) { gmm_body<WT_Q5_K>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q6_k(GEMM_PARAMS) { gm_body<WT_Q6_K, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q6_k(GEMM_PARAMS) { gm_body<WT_Q6_K, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q6_k(GEMMM_PARAMS) { gmm_body<WT_Q6_K>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq1_s(GEMM_PARAMS) { gm_body<WT_IQ1_S, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq1_s(GEMM_PARAMS) { gm_body<WT_IQ1_S, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq1_s(GEMMM_PARAMS) { gmm_body<WT_IQ1_S>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq1_m(GEMM_PARAMS) { gm_body<WT_IQ1_M, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq1_m(GEMM_PARAMS) { gm_body<WT_IQ1_M, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq1_m(GEMMM_PARAMS) { gmm_body<WT_IQ1_M>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq2_xxs(GEMM_PARAMS) { gm_body<WT_IQ2_XXS, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq2_xxs(GEMM_PARAMS) { gm_body<WT_IQ2_XXS, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq2_xxs(GEMMM_PARAMS) { gmm_body<WT_IQ2_XXS>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq2_xs(GEMM_PARAMS) { gm_body<WT_IQ2_XS, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq2_xs(GEMM_PARAMS) { gm_body<WT_IQ2_XS, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq2_xs(GEMMM_PARAMS) { gmm_body<WT_IQ2_XS>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq2_s(GEMM_PARAMS) { gm_body<WT_IQ2_S, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq2_s(GEMM_PARAMS) { gm_body<WT_IQ2_S, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq2_s(GEMMM_PARAMS) { gmm_body<WT_IQ2_S>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq3_xxs(GEMM_PARAMS) { gm_body<WT_IQ3_XXS, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq3_xxs(GEMM_PARAMS) { gm_body<WT_IQ3_XXS, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq3_xxs(GEMMM_PARAMS) { gmm_body<WT_IQ3_XXS>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq3_s(GEMM_PARAMS) { gm_body<WT_IQ3_S, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq3_s(GEMM_PARAMS) { gm_body<WT_IQ3_S, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq3_s(GEMMM_PARAMS) { gmm_body<WT_IQ3_S>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq4_xs(GEMM_PARAMS) { gm_body<WT_IQ4_XS, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq4_xs(GEMM_PARAMS) { gm_body<WT_IQ4_XS, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq4_xs(GEMMM_PARAMS) { gmm_body<WT_IQ4_XS>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_iq4_nl(GEMM_PARAMS) { gm_body<WT_IQ4_NL, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_iq4_nl(GEMM_PARAMS) { gm_body<WT_IQ4_NL, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_iq4_nl(GEMMM_PARAMS) { gmm_body<WT_IQ4_NL>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q2_0(GEMM_PARAMS) { gm_body<WT_Q2_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q2_0(GEMM_PARAMS) { gm_body<WT_Q2_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q2_0(GEMMM_PARAMS) { gmm_body<WT_Q2_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_tq1_0(GEMM_PARAMS) { gm_body<WT_TQ1_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_tq1_0(GEMM_PARAMS) { gm_body<WT_TQ1_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_tq1_0(GEMMM_PARAMS) { gmm_body<WT_TQ1_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_ptq1_0(GEMM_PARAMS) { gm_body<WT_PTQ1_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_ptq1_0(GEMM_PARAMS) { gm_body<WT_PTQ1_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_ptq1_0(GEMMM_PARAMS) { gmm_body<WT_PTQ1_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_tq2_0(GEMM_PARAMS) { gm_body<WT_TQ2_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_tq2_0(GEMM_PARAMS) { gm_body<WT_TQ2_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_tq2_0(GEMMM_PARAMS) { gmm_body<WT_TQ2_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q4_1(GEMM_PARAMS) { gm_body<WT_Q4_1, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q4_1(GEMM_PARAMS) { gm_body<WT_Q4_1, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q4_1(GEMMM_PARAMS) { gmm_body<WT_Q4_1>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q5_1(GEMM_PARAMS) { gm_body<WT_Q5_1, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q5_1(GEMM_PARAMS) { gm_body<WT_Q5_1, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q5_1(GEMMM_PARAMS) { gmm_body<WT_Q5_1>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q4_0(GEMM_PARAMS) { gm_body<WT_Q4_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q4_0(GEMM_PARAMS) { gm_body<WT_Q4_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q4_0(GEMMM_PARAMS) { gmm_body<WT_Q4_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_q5_0(GEMM_PARAMS) { gm_body<WT_Q5_0, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_q5_0(GEMM_PARAMS) { gm_body<WT_Q5_0, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_q5_0(GEMMM_PARAMS) { gmm_body<WT_Q5_0>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemm_nvfp4(GEMM_PARAMS) { gm_body<WT_NVFP4, 128, GX_FLOAT, false>(GEMM_ARGS); }
KERNEL void gemms_nvfp4(GEMM_PARAMS) { gm_body<WT_NVFP4, 32, GX_FLOAT, true>(GEMM_ARGS); }
KERNEL void gemmm_nvfp4(GEMMM_PARAMS) { gmm_body<WT_NVFP4>(GEMM_ARGS, yo, yo_stride, yact, cnt); }
KERNEL void gemmi_q8_0(GEMMI_PARAMS) { gm_body<WT_Q8_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q8_0(GEMMI_PARAMS) { gm_body<WT_Q8_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q8_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q8_0>(GEMMD_ARGS); }
KERNEL void gemmi_q2_k(GEMMI_PARAMS) { gm_body<WT_Q2_K, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q2_k(GEMMI_PARAMS) { gm_body<WT_Q2_K, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q2_k(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q2_K>(GEMMD_ARGS); }
KERNEL void gemmi_q3_k(GEMMI_PARAMS) { gm_body<WT_Q3_K, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q3_k(GEMMI_PARAMS) { gm_body<WT_Q3_K, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q3_k(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q3_K>(GEMMD_ARGS); }
KERNEL void gemmi_q4_k(GEMMI_PARAMS) { gm_body<WT_Q4_K, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q4_k(GEMMI_PARAMS) { gm_body<WT_Q4_K, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q4_k(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q4_K>(GEMMD_ARGS); }
KERNEL void gemmi_q5_k(GEMMI_PARAMS) { gm_body<WT_Q5_K, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q5_k(GEMMI_PARAMS) { gm_body<WT_Q5_K, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q5_k(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q5_K>(GEMMD_ARGS); }
KERNEL void gemmi_q6_k(GEMMI_PARAMS) { gm_body<WT_Q6_K, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q6_k(GEMMI_PARAMS) { gm_body<WT_Q6_K, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q6_k(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q6_K>(GEMMD_ARGS); }
KERNEL void gemmi_iq1_s(GEMMI_PARAMS) { gm_body<WT_IQ1_S, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq1_s(GEMMI_PARAMS) { gm_body<WT_IQ1_S, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq1_s(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ1_S>(GEMMD_ARGS); }
KERNEL void gemmi_iq1_m(GEMMI_PARAMS) { gm_body<WT_IQ1_M, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq1_m(GEMMI_PARAMS) { gm_body<WT_IQ1_M, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq1_m(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ1_M>(GEMMD_ARGS); }
KERNEL void gemmi_iq2_xxs(GEMMI_PARAMS) { gm_body<WT_IQ2_XXS, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq2_xxs(GEMMI_PARAMS) { gm_body<WT_IQ2_XXS, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq2_xxs(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ2_XXS>(GEMMD_ARGS); }
KERNEL void gemmi_iq2_xs(GEMMI_PARAMS) { gm_body<WT_IQ2_XS, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq2_xs(GEMMI_PARAMS) { gm_body<WT_IQ2_XS, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq2_xs(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ2_XS>(GEMMD_ARGS); }
KERNEL void gemmi_iq2_s(GEMMI_PARAMS) { gm_body<WT_IQ2_S, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq2_s(GEMMI_PARAMS) { gm_body<WT_IQ2_S, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq2_s(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ2_S>(GEMMD_ARGS); }
KERNEL void gemmi_iq3_xxs(GEMMI_PARAMS) { gm_body<WT_IQ3_XXS, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq3_xxs(GEMMI_PARAMS) { gm_body<WT_IQ3_XXS, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq3_xxs(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ3_XXS>(GEMMD_ARGS); }
KERNEL void gemmi_iq3_s(GEMMI_PARAMS) { gm_body<WT_IQ3_S, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq3_s(GEMMI_PARAMS) { gm_body<WT_IQ3_S, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq3_s(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ3_S>(GEMMD_ARGS); }
KERNEL void gemmi_iq4_xs(GEMMI_PARAMS) { gm_body<WT_IQ4_XS, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq4_xs(GEMMI_PARAMS) { gm_body<WT_IQ4_XS, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq4_xs(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ4_XS>(GEMMD_ARGS); }
KERNEL void gemmi_iq4_nl(GEMMI_PARAMS) { gm_body<WT_IQ4_NL, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_iq4_nl(GEMMI_PARAMS) { gm_body<WT_IQ4_NL, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_iq4_nl(GEMMD_PARAMS) { (void)pb; gd_body<WT_IQ4_NL>(GEMMD_ARGS); }
KERNEL void gemmi_q2_0(GEMMI_PARAMS) { gm_body<WT_Q2_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q2_0(GEMMI_PARAMS) { gm_body<WT_Q2_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q2_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q2_0>(GEMMD_ARGS); }
KERNEL void gemmi_tq1_0(GEMMI_PARAMS) { gm_body<WT_TQ1_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_tq1_0(GEMMI_PARAMS) { gm_body<WT_TQ1_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_tq1_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_TQ1_0>(GEMMD_ARGS); }
KERNEL void gemmi_ptq1_0(GEMMI_PARAMS) { gm_body<WT_PTQ1_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_ptq1_0(GEMMI_PARAMS) { gm_body<WT_PTQ1_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_ptq1_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_PTQ1_0>(GEMMD_ARGS); }
KERNEL void gemmi_tq2_0(GEMMI_PARAMS) { gm_body<WT_TQ2_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_tq2_0(GEMMI_PARAMS) { gm_body<WT_TQ2_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_tq2_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_TQ2_0>(GEMMD_ARGS); }
KERNEL void gemmi_q4_1(GEMMI_PARAMS) { gm_body<WT_Q4_1, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q4_1(GEMMI_PARAMS) { gm_body<WT_Q4_1, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q4_1(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q4_1>(GEMMD_ARGS); }
KERNEL void gemmi_q5_1(GEMMI_PARAMS) { gm_body<WT_Q5_1, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q5_1(GEMMI_PARAMS) { gm_body<WT_Q5_1, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q5_1(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q5_1>(GEMMD_ARGS); }
KERNEL void gemmi_q4_0(GEMMI_PARAMS) { gm_body<WT_Q4_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q4_0(GEMMI_PARAMS) { gm_body<WT_Q4_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q4_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q4_0>(GEMMD_ARGS); }
KERNEL void gemmi_q5_0(GEMMI_PARAMS) { gm_body<WT_Q5_0, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_q5_0(GEMMI_PARAMS) { gm_body<WT_Q5_0, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_q5_0(GEMMD_PARAMS) { (void)pb; gd_body<WT_Q5_0>(GEMMD_ARGS); }
KERNEL void gemmi_nvfp4(GEMMI_PARAMS) { gm_body<WT_NVFP4, 128, GX_INT8, false>(GEMMI_ARGS); }
KERNEL void gemmis_nvfp4(GEMMI_PARAMS) { gm_body<WT_NVFP4, 32, GX_INT8, true>(GEMMI_ARGS); }
KERNEL void gemmd_nvfp4(GEMMD_PARAMS) { (void)pb; gd_body<WT_NVFP4>(GEMMD_ARGS); }
