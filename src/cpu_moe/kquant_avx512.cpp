// AVX-512 build of the K-quant four-column kernels: the routines of the AVX2
// build compiled for AVX-512 (same 256-bit operations, other encodings and
// more registers), so both builds give the same bits. Reached only through
// the kernel tables on processors with AVX512F, BW, VL and VNNI.

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/type_kernels.hpp"

namespace torvex {

namespace {

#include "cpu_moe/kquant_step.inc"

}  // namespace

void dot4_q2_k_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ2>(out, row, row_len, rows);
}
void dot4_q3_k_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ3>(out, row, row_len, rows);
}
void dot4_q4_k_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ45<false>>(out, row, row_len, rows);
}
void dot4_q5_k_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ45<true>>(out, row, row_len, rows);
}
void dot4_q6_k_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ6>(out, row, row_len, rows);
}

}  // namespace torvex
