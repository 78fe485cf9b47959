// Matrix-vector products and row dequantisation over every weight type.
//
// One warp per output row: lane l takes values 8l .. 8l + 7 of each 256-value
// super-block (the `_p` kernels also those of a partial last one), the lane
// sums meet in a warp reduction and lane 0 stores sum × scale. Integer-path
// types first quantise their inputs into shared memory (int8 codes, all
// inputs' codes first, then one float scale per 32 values), or read that
// layout from `xq`, and meet them with the weights' integer codes (wdec8i)
// in __dp4a dots.

// The int8 copy of `nt` input rows of `cols` values (rows `xs` floats apart)
// into `q` (codes) and `qs` (scales), by the whole block.
FORCE_INLINE void gv_quantise(const float* x, int xs, int nt, int cols, signed char* q, float* qs) {
#if LLAMA_Q8
  // One scale per 256 values (or per the values present in a partial last
  // run): the signed extreme, lowest index among equal magnitudes.
  const int runs = (cols + 255) / 256;
  for (int r = threadIdx.x; r < nt * runs; r += blockDim.x) {
    const int t = r / runs, s = r % runs;
    const float* row = x + (long long)t * xs + 256 * s;
    const int n = min(256, cols - 256 * s);
    float ext = 0.0f;
    for (int i = 0; i < n; ++i)
      if (fabsf(row[i]) > fabsf(ext)) ext = row[i];
    const float inv = ext != 0.0f ? -127.0f / ext : 0.0f;
    const float sc = inv != 0.0f ? 1.0f / inv : 0.0f;
    for (int i = 0; i < n; ++i) q[t * cols + 256 * s + i] = (signed char)(int)rintf(row[i] * inv);
    for (int k = 0; k < n / 32; ++k) qs[t * (cols / 32) + 8 * s + k] = sc;
  }
#else
  const int groups = cols / 32;
  for (int r = threadIdx.x; r < nt * groups; r += blockDim.x) {
    const int t = r / groups, k = r % groups;
    const float* v = x + (long long)t * xs + 32 * k;
    float mx = 0.0f;
    for (int i = 0; i < 32; ++i) mx = fmaxf(mx, fabsf(v[i]));
    const float inv = mx != 0.0f ? 127.0f / mx : 0.0f;
    for (int i = 0; i < 32; ++i) q[t * cols + 32 * k + i] = (signed char)(int)rintf(v[i] * inv);
    qs[t * groups + k] = mx / 127.0f;
  }
#endif
}

// Rows `row0`, `row0 + step`, ... (`count` of them, below `rows`) against
// `nt` inputs. Lane sums per row and input, added in super-block order.
template <int T, bool P>
FORCE_INLINE void gv_rows(const u8* w, const float* x, int xs, int nt, const signed char* q,
                                        const float* qsc, float* y, int ys, int rows, int cols, int row0, int step,
                                        int count, float sc, const float* cb) {
  constexpr int sbb = WeightType<T>::sbb;
  const int lane = threadIdx.x & 31;
  const int full = cols / 256;
  const int tail = cols % 256;
  const unsigned long long row_bytes = (unsigned long long)cols / 256 * sbb + (unsigned long long)(cols % 256) * sbb / 256;
  for (int k = 0; k < count; ++k) {
    const int r = row0 + k * step;
    if (r >= rows) break;
    const u8* wr = w + (unsigned long long)r * row_bytes;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int nsb = full + (P && tail > 8 * lane ? 1 : 0);
    for (int s = 0; s < nsb; ++s) {
      const int c0 = 256 * s + 8 * lane;
      if constexpr (WeightType<T>::path == 2) {
        // Integer dots of the weight codes with the input codes, 4 bytes at
        // a time: (d·Σ q·qx − m·Σ qx) · the input's scale.
        signed char wq[8];
        float d, m;
        wdec8i<T>(wr + (unsigned long long)s * sbb, lane, wq, d, m);
        const int w0 = i8x4_pack(wq), w1 = i8x4_pack(wq + 4);
        for (int t = 0; t < 4; ++t) {
          if (t >= nt) break;
          const signed char* qq = q + t * cols + c0;
          const int x0 = i8x4_load(qq), x1 = i8x4_load(qq + 4);
          float part = d * (float)__dp4a(w1, x1, __dp4a(w0, x0, 0));
          if (m != 0.0f) part -= m * (float)__dp4a(0x01010101, x1, __dp4a(0x01010101, x0, 0));
          acc[t] += part * qsc[t * (cols / 32) + c0 / 32];
        }
      } else {
        float v[8];
        wdec8<T>(wr + (unsigned long long)s * sbb, lane, v, cb);
        for (int t = 0; t < 4; ++t) {
          if (t >= nt) break;
          float part = 0.0f;
          const float* xx = x + (long long)t * xs + c0;
          for (int j = 0; j < 8; ++j) part += v[j] * xx[j];
          acc[t] += part;
        }
      }
    }
    for (int t = 0; t < 4; ++t) {
      if (t >= nt) break;
      const float s = warp_sum(acc[t]);
      if (lane == 0) y[(long long)t * ys + r] = s * sc;
    }
  }
}

// The trellis codebook copied into shared memory by the whole block (one
// copy per type, whatever the input count).
template <int T>
FORCE_INLINE const float* gv_codebook() {
  __shared__ float codebook[4096];
  for (int i = threadIdx.x; i < 4096; i += blockDim.x) codebook[i] = tq_lut[i];
  __syncthreads();
  return codebook;
}

// The rows of one launch after its matrix is chosen, by the type's path:
// float and trellis types one warp per row (trellis up to 4), integer-path
// types from the int8 inputs (`xq` codes and `xqs` scales, or quantised
// here into shared memory).
template <int T, bool P>
FORCE_INLINE void gv_paths(const u8* w, const float* x, int xs, float* y, int ys, int rows, int cols, int rpw,
                                         int nt, const signed char* xq, const float* xqs, float sc) {
  const int warps = blockDim.x / 32;
  const int warp = threadIdx.x / 32;
  if constexpr (WeightType<T>::path == 0) {
    const int g = (blockIdx.x * blockDim.x + threadIdx.x) / 32;
    gv_rows<T, P>(w, x, xs, nt, nullptr, nullptr, y, ys, rows, cols, g, 1, 1, sc, nullptr);
  } else if constexpr (WeightType<T>::path == 1) {
    const int per = rpw > 0 ? rpw : 1;
    const int row0 = (blockIdx.x * warps + warp) * per;
    if (rpw > 0) {
      const float* cb = gv_codebook<T>();
      gv_rows<T, P>(w, x, xs, nt, nullptr, nullptr, y, ys, rows, cols, row0, 1, per, sc, cb);
    } else {
      gv_rows<T, P>(w, x, xs, nt, nullptr, nullptr, y, ys, rows, cols, row0, 1, per, sc, tq_lut);
    }
  } else {
    DYNAMIC_SHARED(float, gv_shared);
    const signed char* q;
    const float* qsc;
    if (xq) {
      q = xq;
      qsc = xqs;
    } else {
      signed char* sq = (signed char*)gv_shared;
      float* ss = (float*)(sq + nt * cols);
      gv_quantise(x, xs, nt, cols, sq, ss);
      __syncthreads();
      q = sq;
      qsc = ss;
    }
    const int row0 = blockIdx.x * warps * rpw + warp;
    const int end = min(rows, (blockIdx.x + 1) * warps * rpw);
    gv_rows<T, P>(w, x, xs, nt, q, qsc, y, ys, end, cols, row0, warps, rpw, sc, nullptr);
  }
}

// The GEMV body of every `gemv` and `gemvn` kernel. Grid z selects the
// matrix: z = 1 reads `w` + `w2` bytes, writes `y` + `y2` bytes with its
// inputs' outputs `rows2` floats apart, and scales by `sc2`.
template <int T, bool P>
FORCE_INLINE void gv_body(const u8* w, const float* x, int xs, float* y, int ys, int rows, int cols,
                                        int rpw, int nt, const signed char* xq, long long w2, long long y2, int rows2,
                                        float sc1, float sc2) {
  float sc = sc1;
  if (blockIdx.z == 1) {
    w += w2;
    y = (float*)((char*)y + y2);
    ys = rows2;
    rows = rows2;
    sc = sc2;
  }
  const float* xqs = xq ? (const float*)(xq + (long long)nt * cols) : nullptr;
  gv_paths<T, P>(w, x, xs, y, ys, rows, cols, rpw, nt, xq, xqs, sc);
}

// Row r of the matrix into `out` row r, times `sc`: thread s decodes values
// 8s .. 8s + 7.
template <int T>
FORCE_INLINE void dq_body(const u8* w, float* out, int cols, float sc) {
  constexpr int sbb = WeightType<T>::sbb;
  const unsigned long long row_bytes = (unsigned long long)cols / 256 * sbb + (unsigned long long)(cols % 256) * sbb / 256;
  const u8* wr = w + (unsigned long long)blockIdx.x * row_bytes;
  float* o = out + (unsigned long long)blockIdx.x * cols;
  for (int s = threadIdx.x; s < cols / 8; s += blockDim.x) {
    float v[8];
    wdec8<T>(wr + (unsigned long long)(s / 32) * sbb, s % 32, v, tq_lut);
    for (int j = 0; j < 8; ++j) o[8 * s + j] = v[j] * sc;
  }
}

// The parameter lists of the families.
#define GEMV_PARAMS                                                                                         \
  const u8 *w, const float *x, float *y, int rows, int cols, int rpw, const signed char *xq, long long w2, \
      long long y2, int rows2, float sc1, float sc2
#define GEMV_ARGS w, x, 0, y, 0, rows, cols, rpw, 1, xq, w2, y2, rows2, sc1, sc2
#define GEMVN_PARAMS                                                                                     \
  const u8 *w, const float *x, int xs, float *y, int ys, int rows, int cols, int rpw, int nt,           \
      const signed char *xq, long long w2, long long y2, int rows2, float sc1, float sc2
#define GEMVN_ARGS w, x, xs, y, ys, rows, cols, rpw, nt, xq, w2, y2, rows2, sc1, sc2
#define DEQUANT_PARAMS const u8 *w, float *out, int cols, float sc

KERNEL void gemv_f32(GEMV_PARAMS) { gv_body<WT_F32, false>(GEMV_ARGS); }
KERNEL void gemv_f32_p(GEMV_PARAMS) { gv_body<WT_F32, true>(GEMV_ARGS); }
KERNEL void gemvn_f32(GEMVN_PARAMS) { gv_body<WT_F32, false>(GEMVN_ARGS); }
KERNEL void gemvn_f32_p(GEMVN_PARAMS) { gv_body<WT_F32, true>(GEMVN_ARGS); }
KERNEL void dequant_f32(DEQUANT_PARAMS) { dq_body<WT_F32>(w, out, cols, sc); }
KERNEL void gemv_bf16(GEMV_PARAMS) { gv_body<WT_BF16, false>(GEMV_ARGS); }
KERNEL void gemv_bf16_p(GEMV_PARAMS) { gv_body<WT_BF16, true>(GEMV_ARGS); }
KERNEL void gemvn_bf16(GEMVN_PARAMS) { gv_body<WT_BF16, false>(GEMVN_ARGS); }
KERNEL void gemvn_bf16_p(GEMVN_PARAMS) { gv_body<WT_BF16, true>(GEMVN_ARGS); }
KERNEL void dequant_bf16(DEQUANT_PARAMS) { dq_body<WT_BF16>(w, out, cols, sc); }
KERNEL void gemv_f8_e4m3(GEMV_PARAMS) { gv_body<WT_F8_E4M3, false>(GEMV_ARGS); }
KERNEL void gemv_f8_e4m3_p(GEMV_PARAMS) { gv_body<WT_F8_E4M3, true>(GEMV_ARGS); }
KERNEL void gemvn_f8_e4m3(GEMVN_PARAMS) { gv_body<WT_F8_E4M3, false>(GEMVN_ARGS); }
KERNEL void gemvn_f8_e4m3_p(GEMVN_PARAMS) { gv_body<WT_F8_E4M3, true>(GEMVN_ARGS); }
KERNEL void dequant_f8_e4m3(DEQUANT_PARAMS) { dq_body<WT_F8_E4M3>(w, out, cols, sc); }
KERNEL void gemv_tq2_t(GEMV_PARAMS) { gv_body<WT_TQ2_T, false>(GEMV_ARGS); }
KERNEL void gemv_tq2_t_p(GEMV_PARAMS) { gv_body<WT_TQ2_T, true>(GEMV_ARGS); }
KERNEL void gemvn_tq2_t(GEMVN_PARAMS) { gv_body<WT_TQ2_T, false>(GEMVN_ARGS); }
KERNEL void gemvn_tq2_t_p(GEMVN_PARAMS) { gv_body<WT_TQ2_T, true>(GEMVN_ARGS); }
KERNEL void dequant_tq2_t(DEQUANT_PARAMS) { dq_body<WT_TQ2_T>(w, out, cols, sc); }
KERNEL void gemv_tqk6(GEMV_PARAMS) { gv_body<WT_TQK6, false>(GEMV_ARGS); }
KERNEL void gemv_tqk6_p(GEMV_PARAMS) { gv_body<WT_TQK6, true>(GEMV_ARGS); }
KERNEL void gemvn_tqk6(GEMVN_PARAMS) { gv_body<WT_TQK6, false>(GEMVN_ARGS); }
KERNEL void gemvn_tqk6_p(GEMVN_PARAMS) { gv_body<WT_TQK6, true>(GEMVN_ARGS); }
KERNEL void dequant_tqk6(DEQUANT_PARAMS) { dq_body<WT_TQK6>(w, out, cols, sc); }
KERNEL void gemv_tqk7(GEMV_PARAMS) { gv_body<WT_TQK7, false>(GEMV_ARGS); }
KERNEL void gemv_tqk7_p(GEMV_PARAMS) { gv_body<WT_TQK7, true>(GEMV_ARGS); }
KERNEL void gemvn_tqk7(GEMVN_PARAMS) { gv_body<WT_TQK7, false>(GEMVN_ARGS); }
KERNEL void gemvn_tqk7_p(GEMVN_PARAMS) { gv_body<WT_TQK7, true>(GEMVN_ARGS); }
KERNEL void dequant_tqk7(DEQUANT_PARAMS) { dq_body<WT_TQK7>(w, out, cols, sc); }
KERNEL void gemv_q8_0(GEMV_PARAMS) { gv_body<WT_Q8_0, false>(GEMV_ARGS); }
KERNEL void gemv_q8_0_p(GEMV_PARAMS) { gv_body<WT_Q8_0, true>(GEMV_ARGS); }
KERNEL void gemvn_q8_0(GEMVN_PARAMS) { gv_body<WT_Q8_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_q8_0_p(GEMVN_PARAMS) { gv_body<WT_Q8_0, true>(GEMVN_ARGS); }
KERNEL void dequant_q8_0(DEQUANT_PARAMS) { dq_body<WT_Q8_0>(w, out, cols, sc); }
KERNEL void gemv_q2_k(GEMV_PARAMS) { gv_body<WT_Q2_K, false>(GEMV_ARGS); }
KERNEL void gemv_q2_k_p(GEMV_PARAMS) { gv_body<WT_Q2_K, true>(GEMV_ARGS); }
KERNEL void gemvn_q2_k(GEMVN_PARAMS) { gv_body<WT_Q2_K, false>(GEMVN_ARGS); }
KERNEL void gemvn_q2_k_p(GEMVN_PARAMS) { gv_body<WT_Q2_K, true>(GEMVN_ARGS); }
KERNEL void dequant_q2_k(DEQUANT_PARAMS) { dq_body<WT_Q2_K>(w, out, cols, sc); }
KERNEL void gemv_q3_k(GEMV_PARAMS) { gv_body<WT_Q3_K, false>(GEMV_ARGS); }
KERNEL void gemv_q3_k_p(GEMV_PARAMS) { gv_body<WT_Q3_K, true>(GEMV_ARGS); }
KERNEL void gemvn_q3_k(GEMVN_PARAMS) { gv_body<WT_Q3_K, false>(GEMVN_ARGS); }
KERNEL void gemvn_q3_k_p(GEMVN_PARAMS) { gv_body<WT_Q3_K, true>(GEMVN_ARGS); }
KERNEL void dequant_q3_k(DEQUANT_PARAMS) { dq_body<WT_Q3_K>(w, out, cols, sc); }
KERNEL void gemv_q4_k(GEMV_PARAMS) { gv_body<WT_Q4_K, false>(GEMV_ARGS); }
KERNEL void gemv_q4_k_p(GEMV_PARAMS) { gv_body<WT_Q4_K, true>(GEMV_ARGS); }
KERNEL void gemvn_q4_k(GEMVN_PARAMS) { gv_body<WT_Q4_K, false>(GEMVN_ARGS); }
KERNEL void gemvn_q4_k_p(GEMVN_PARAMS) { gv_body<WT_Q4_K, true>(GEMVN_ARGS); }
KERNEL void dequant_q4_k(DEQUANT_PARAMS) { dq_body<WT_Q4_K>(w, out, cols, sc); }
KERNEL void gemv_q5_k(GEMV_PARAMS) { gv_body<WT_Q5_K, false>(GEMV_ARGS); }
KERNEL void gemv_q5_k_p(GEMV_PARAMS) { gv_body<WT_Q5_K, true>(GEMV_ARGS); }
KERNEL void gemvn_q5_k(GEMVN_PARAMS) { gv_body<WT_Q5_K, false>(GEMVN_ARGS); }
KERNEL void gemvn_q5_k_p(GEMVN_PARAMS) { gv_body<WT_Q5_K, true>(GEMVN_ARGS); }
KERNEL void dequant_q5_k(DEQUANT_PARAMS) { dq_body<WT_Q5_K>(w, out, cols, sc); }
KERNEL void gemv_q6_k(GEMV_PARAMS) { gv_body<WT_Q6_K, false>(GEMV_ARGS); }
KERNEL void gemv_q6_k_p(GEMV_PARAMS) { gv_body<WT_Q6_K, true>(GEMV_ARGS); }
KERNEL void gemvn_q6_k(GEMVN_PARAMS) { gv_body<WT_Q6_K, false>(GEMVN_ARGS); }
KERNEL void gemvn_q6_k_p(GEMVN_PARAMS) { gv_body<WT_Q6_K, true>(GEMVN_ARGS); }
KERNEL void dequant_q6_k(DEQUANT_PARAMS) { dq_body<WT_Q6_K>(w, out, cols, sc); }
KERNEL void gemv_iq1_s(GEMV_PARAMS) { gv_body<WT_IQ1_S, false>(GEMV_ARGS); }
KERNEL void gemv_iq1_s_p(GEMV_PARAMS) { gv_body<WT_IQ1_S, true>(GEMV_ARGS); }
KERNEL void gemvn_iq1_s(GEMVN_PARAMS) { gv_body<WT_IQ1_S, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq1_s_p(GEMVN_PARAMS) { gv_body<WT_IQ1_S, true>(GEMVN_ARGS); }
KERNEL void dequant_iq1_s(DEQUANT_PARAMS) { dq_body<WT_IQ1_S>(w, out, cols, sc); }
KERNEL void gemv_iq1_m(GEMV_PARAMS) { gv_body<WT_IQ1_M, false>(GEMV_ARGS); }
KERNEL void gemv_iq1_m_p(GEMV_PARAMS) { gv_body<WT_IQ1_M, true>(GEMV_ARGS); }
KERNEL void gemvn_iq1_m(GEMVN_PARAMS) { gv_body<WT_IQ1_M, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq1_m_p(GEMVN_PARAMS) { gv_body<WT_IQ1_M, true>(GEMVN_ARGS); }
KERNEL void dequant_iq1_m(DEQUANT_PARAMS) { dq_body<WT_IQ1_M>(w, out, cols, sc); }
KERNEL void gemv_iq2_xxs(GEMV_PARAMS) { gv_body<WT_IQ2_XXS, false>(GEMV_ARGS); }
KERNEL void gemv_iq2_xxs_p(GEMV_PARAMS) { gv_body<WT_IQ2_XXS, true>(GEMV_ARGS); }
KERNEL void gemvn_iq2_xxs(GEMVN_PARAMS) { gv_body<WT_IQ2_XXS, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq2_xxs_p(GEMVN_PARAMS) { gv_body<WT_IQ2_XXS, true>(GEMVN_ARGS); }
KERNEL void dequant_iq2_xxs(DEQUANT_PARAMS) { dq_body<WT_IQ2_XXS>(w, out, cols, sc); }
KERNEL void gemv_iq2_xs(GEMV_PARAMS) { gv_body<WT_IQ2_XS, false>(GEMV_ARGS); }
KERNEL void gemv_iq2_xs_p(GEMV_PARAMS) { gv_body<WT_IQ2_XS, true>(GEMV_ARGS); }
KERNEL void gemvn_iq2_xs(GEMVN_PARAMS) { gv_body<WT_IQ2_XS, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq2_xs_p(GEMVN_PARAMS) { gv_body<WT_IQ2_XS, true>(GEMVN_ARGS); }
KERNEL void dequant_iq2_xs(DEQUANT_PARAMS) { dq_body<WT_IQ2_XS>(w, out, cols, sc); }
KERNEL void gemv_iq2_s(GEMV_PARAMS) { gv_body<WT_IQ2_S, false>(GEMV_ARGS); }
KERNEL void gemv_iq2_s_p(GEMV_PARAMS) { gv_body<WT_IQ2_S, true>(GEMV_ARGS); }
KERNEL void gemvn_iq2_s(GEMVN_PARAMS) { gv_body<WT_IQ2_S, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq2_s_p(GEMVN_PARAMS) { gv_body<WT_IQ2_S, true>(GEMVN_ARGS); }
KERNEL void dequant_iq2_s(DEQUANT_PARAMS) { dq_body<WT_IQ2_S>(w, out, cols, sc); }
KERNEL void gemv_iq3_xxs(GEMV_PARAMS) { gv_body<WT_IQ3_XXS, false>(GEMV_ARGS); }
KERNEL void gemv_iq3_xxs_p(GEMV_PARAMS) { gv_body<WT_IQ3_XXS, true>(GEMV_ARGS); }
KERNEL void gemvn_iq3_xxs(GEMVN_PARAMS) { gv_body<WT_IQ3_XXS, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq3_xxs_p(GEMVN_PARAMS) { gv_body<WT_IQ3_XXS, true>(GEMVN_ARGS); }
KERNEL void dequant_iq3_xxs(DEQUANT_PARAMS) { dq_body<WT_IQ3_XXS>(w, out, cols, sc); }
KERNEL void gemv_iq3_s(GEMV_PARAMS) { gv_body<WT_IQ3_S, false>(GEMV_ARGS); }
KERNEL void gemv_iq3_s_p(GEMV_PARAMS) { gv_body<WT_IQ3_S, true>(GEMV_ARGS); }
KERNEL void gemvn_iq3_s(GEMVN_PARAMS) { gv_body<WT_IQ3_S, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq3_s_p(GEMVN_PARAMS) { gv_body<WT_IQ3_S, true>(GEMVN_ARGS); }
KERNEL void dequant_iq3_s(DEQUANT_PARAMS) { dq_body<WT_IQ3_S>(w, out, cols, sc); }
KERNEL void gemv_iq4_xs(GEMV_PARAMS) { gv_body<WT_IQ4_XS, false>(GEMV_ARGS); }
KERNEL void gemv_iq4_xs_p(GEMV_PARAMS) { gv_body<WT_IQ4_XS, true>(GEMV_ARGS); }
KERNEL void gemvn_iq4_xs(GEMVN_PARAMS) { gv_body<WT_IQ4_XS, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq4_xs_p(GEMVN_PARAMS) { gv_body<WT_IQ4_XS, true>(GEMVN_ARGS); }
KERNEL void dequant_iq4_xs(DEQUANT_PARAMS) { dq_body<WT_IQ4_XS>(w, out, cols, sc); }
KERNEL void gemv_iq4_nl(GEMV_PARAMS) { gv_body<WT_IQ4_NL, false>(GEMV_ARGS); }
KERNEL void gemv_iq4_nl_p(GEMV_PARAMS) { gv_body<WT_IQ4_NL, true>(GEMV_ARGS); }
KERNEL void gemvn_iq4_nl(GEMVN_PARAMS) { gv_body<WT_IQ4_NL, false>(GEMVN_ARGS); }
KERNEL void gemvn_iq4_nl_p(GEMVN_PARAMS) { gv_body<WT_IQ4_NL, true>(GEMVN_ARGS); }
KERNEL void dequant_iq4_nl(DEQUANT_PARAMS) { dq_body<WT_IQ4_NL>(w, out, cols, sc); }
KERNEL void gemv_q2_0(GEMV_PARAMS) { gv_body<WT_Q2_0, false>(GEMV_ARGS); }
KERNEL void gemv_q2_0_p(GEMV_PARAMS) { gv_body<WT_Q2_0, true>(GEMV_ARGS); }
KERNEL void gemvn_q2_0(GEMVN_PARAMS) { gv_body<WT_Q2_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_q2_0_p(GEMVN_PARAMS) { gv_body<WT_Q2_0, true>(GEMVN_ARGS); }
KERNEL void dequant_q2_0(DEQUANT_PARAMS) { dq_body<WT_Q2_0>(w, out, cols, sc); }
KERNEL void gemv_tq1_0(GEMV_PARAMS) { gv_body<WT_TQ1_0, false>(GEMV_ARGS); }
KERNEL void gemv_tq1_0_p(GEMV_PARAMS) { gv_body<WT_TQ1_0, true>(GEMV_ARGS); }
KERNEL void gemvn_tq1_0(GEMVN_PARAMS) { gv_body<WT_TQ1_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_tq1_0_p(GEMVN_PARAMS) { gv_body<WT_TQ1_0, true>(GEMVN_ARGS); }
KERNEL void dequant_tq1_0(DEQUANT_PARAMS) { dq_body<WT_TQ1_0>(w, out, cols, sc); }
KERNEL void gemv_ptq1_0(GEMV_PARAMS) { gv_body<WT_PTQ1_0, false>(GEMV_ARGS); }
KERNEL void gemv_ptq1_0_p(GEMV_PARAMS) { gv_body<WT_PTQ1_0, true>(GEMV_ARGS); }
KERNEL void gemvn_ptq1_0(GEMVN_PARAMS) { gv_body<WT_PTQ1_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_ptq1_0_p(GEMVN_PARAMS) { gv_body<WT_PTQ1_0, true>(GEMVN_ARGS); }
KERNEL void dequant_ptq1_0(DEQUANT_PARAMS) { dq_body<WT_PTQ1_0>(w, out, cols, sc); }
KERNEL void gemv_tq2_0(GEMV_PARAMS) { gv_body<WT_TQ2_0, false>(GEMV_ARGS); }
KERNEL void gemv_tq2_0_p(GEMV_PARAMS) { gv_body<WT_TQ2_0, true>(GEMV_ARGS); }
KERNEL void gemvn_tq2_0(GEMVN_PARAMS) { gv_body<WT_TQ2_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_tq2_0_p(GEMVN_PARAMS) { gv_body<WT_TQ2_0, true>(GEMVN_ARGS); }
KERNEL void dequant_tq2_0(DEQUANT_PARAMS) { dq_body<WT_TQ2_0>(w, out, cols, sc); }
KERNEL void gemv_q4_1(GEMV_PARAMS) { gv_body<WT_Q4_1, false>(GEMV_ARGS); }
KERNEL void gemv_q4_1_p(GEMV_PARAMS) { gv_body<WT_Q4_1, true>(GEMV_ARGS); }
KERNEL void gemvn_q4_1(GEMVN_PARAMS) { gv_body<WT_Q4_1, false>(GEMVN_ARGS); }
KERNEL void gemvn_q4_1_p(GEMVN_PARAMS) { gv_body<WT_Q4_1, true>(GEMVN_ARGS); }
KERNEL void dequant_q4_1(DEQUANT_PARAMS) { dq_body<WT_Q4_1>(w, out, cols, sc); }
KERNEL void gemv_q5_1(GEMV_PARAMS) { gv_body<WT_Q5_1, false>(GEMV_ARGS); }
KERNEL void gemv_q5_1_p(GEMV_PARAMS) { gv_body<WT_Q5_1, true>(GEMV_ARGS); }
KERNEL void gemvn_q5_1(GEMVN_PARAMS) { gv_body<WT_Q5_1, false>(GEMVN_ARGS); }
KERNEL void gemvn_q5_1_p(GEMVN_PARAMS) { gv_body<WT_Q5_1, true>(GEMVN_ARGS); }
KERNEL void dequant_q5_1(DEQUANT_PARAMS) { dq_body<WT_Q5_1>(w, out, cols, sc); }
KERNEL void gemv_q4_0(GEMV_PARAMS) { gv_body<WT_Q4_0, false>(GEMV_ARGS); }
KERNEL void gemv_q4_0_p(GEMV_PARAMS) { gv_body<WT_Q4_0, true>(GEMV_ARGS); }
KERNEL void gemvn_q4_0(GEMVN_PARAMS) { gv_body<WT_Q4_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_q4_0_p(GEMVN_PARAMS) { gv_body<WT_Q4_0, true>(GEMVN_ARGS); }
KERNEL void dequant_q4_0(DEQUANT_PARAMS) { dq_body<WT_Q4_0>(w, out, cols, sc); }
KERNEL void gemv_q5_0(GEMV_PARAMS) { gv_body<WT_Q5_0, false>(GEMV_ARGS); }
KERNEL void gemv_q5_0_p(GEMV_PARAMS) { gv_body<WT_Q5_0, true>(GEMV_ARGS); }
KERNEL void gemvn_q5_0(GEMVN_PARAMS) { gv_body<WT_Q5_0, false>(GEMVN_ARGS); }
KERNEL void gemvn_q5_0_p(GEMVN_PARAMS) { gv_body<WT_Q5_0, true>(GEMVN_ARGS); }
KERNEL void dequant_q5_0(DEQUANT_PARAMS) { dq_body<WT_Q5_0>(w, out, cols, sc); }
KERNEL void gemv_nvfp4(GEMV_PARAMS) { gv_body<WT_NVFP4, false>(GEMV_ARGS); }
KERNEL void gemv_nvfp4_p(GEMV_PARAMS) { gv_body<WT_NVFP4, true>(GEMV_ARGS); }
KERNEL void gemvn_nvfp4(GEMVN_PARAMS) { gv_body<WT_NVFP4, false>(GEMVN_ARGS); }
KERNEL void gemvn_nvfp4_p(GEMVN_PARAMS) { gv_body<WT_NVFP4, true>(GEMVN_ARGS); }
KERNEL void dequant_nvfp4(DEQUANT_PARAMS) { dq_body<WT_NVFP4>(w, out, cols, sc); }
