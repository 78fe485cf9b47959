// Expert matrix-vector products: one launch multiplies every (token,
// chosen expert) pair of a layer. Grid y is the product kk: its matrix is
// expert ids[kk] of the stack at `w` (`stride` bytes apart; a negative id
// skips the product and leaves its output rows as they were), its input row
// kk / xg of `x` (or of the int8 copy `xq`), its output `rows` floats at
// y + kk * rows. Grid z = 1 takes the second matrix `w2` bytes after the
// expert's and writes `y2` bytes after the output. The rows themselves are
// the GEMV body's.

template <int T, bool P>
FORCE_INLINE void moe_gv_body(const u8* w, const int* ids, long long stride, const float* x, int xs, int xg,
                                            float* y, int rows, int cols, int rpw, long long w2, long long y2,
                                            const signed char* xq) {
  const int kk = blockIdx.y;
  const int e = ids[kk];
  if (e < 0) return;
  const int xr = kk / xg;
  w += (long long)e * stride + (long long)blockIdx.z * w2;
  y = (float*)((char*)(y + (long long)kk * rows) + (long long)blockIdx.z * y2);
  const signed char* q = nullptr;
  const float* qs = nullptr;
  if (xq) {
    // quant_xq's layout: every row's codes, then every row's scales.
    const long long nrows = gridDim.y / xg;
    q = xq + (long long)xr * cols;
    qs = (const float*)(xq + nrows * cols) + (long long)xr * (cols / 32);
  }
  gv_paths<T, P>(w, x + (long long)xr * xs, 0, y, 0, rows, cols, rpw, 1, q, qs, 1.0f);
}

#define MOE_GEMV_PARAMS                                                                                       \
  const u8 *w, const int *ids, long long stride, const float *x, int xs, int xg, float *y, int rows, int cols, \
      int rpw, long long w2, long long y2, const signed char *xq
#define MOE_GEMV_ARGS w, ids, stride, x, xs, xg, y, rows, cols, rpw, w2, y2, xq

KERNEL void moe_gemv_f32(MOE_GEMV_PARAMS) { moe_gv_body<WT_F32, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_f32_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_F32, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_bf16(MOE_GEMV_PARAMS) { moe_gv_body<WT_BF16, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_bf16_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_BF16, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_f8_e4m3(MOE_GEMV_PARAMS) { moe_gv_body<WT_F8_E4M3, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_f8_e4m3_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_F8_E4M3, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tq2_t(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQ2_T, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tq2_t_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQ2_T, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tqk6(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQK6, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tqk6_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQK6, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tqk7(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQK7, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tqk7_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQK7, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q8_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q8_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q8_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q8_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q2_k(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q2_K, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q2_k_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q2_K, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q3_k(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q3_K, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q3_k_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q3_K, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q4_k(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q4_K, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q4_k_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q4_K, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q5_k(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q5_K, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q5_k_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q5_K, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q6_k(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q6_K, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q6_k_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q6_K, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq1_s(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ1_S, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq1_s_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ1_S, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq1_m(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ1_M, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq1_m_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ1_M, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq2_xxs(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ2_XXS, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq2_xxs_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ2_XXS, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq2_xs(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ2_XS, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq2_xs_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ2_XS, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq2_s(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ2_S, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq2_s_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ2_S, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq3_xxs(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ3_XXS, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq3_xxs_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ3_XXS, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq3_s(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ3_S, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq3_s_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ3_S, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq4_xs(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ4_XS, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq4_xs_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ4_XS, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq4_nl(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ4_NL, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_iq4_nl_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_IQ4_NL, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q2_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q2_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q2_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q2_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tq1_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQ1_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tq1_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQ1_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_ptq1_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_PTQ1_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_ptq1_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_PTQ1_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tq2_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQ2_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_tq2_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_TQ2_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q4_1(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q4_1, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q4_1_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q4_1, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q5_1(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q5_1, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q5_1_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q5_1, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q4_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q4_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q4_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q4_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q5_0(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q5_0, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_q5_0_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_Q5_0, true>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_nvfp4(MOE_GEMV_PARAMS) { moe_gv_body<WT_NVFP4, false>(MOE_GEMV_ARGS); }
KERNEL void moe_gemv_nvfp4_p(MOE_GEMV_PARAMS) { moe_gv_body<WT_NVFP4, true>(MOE_GEMV_ARGS); }
