// Per-type K-quant kernels, AVX2 form: the one-row kernels and the AVX2
// build of the four-column kernels. Every super-block is decoded once in
// registers (shifts and masks, no tables) and multiplied with the activation
// bytes by unsigned-by-signed byte multiply-adds; the float update per
// super-block is that of the scalar form (for Q5_K: eight lanes with fused
// multiply-adds and a separate minimum sum).

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/type_kernels.hpp"

namespace torvex {

namespace {

#include "cpu_moe/kquant_step.inc"

// One row. Q2_K, Q3_K, Q5_K and Q6_K sum the blocks both rows hold; Q4_K
// needs an activation block for every weight block.
template <class T, bool Clip>
float k_dot1(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  std::size_t nb = row_len / T::kBytes;
  if constexpr (Clip) {
    if (nb > n) nb = n;
  } else {
    if (nb > n) fatal_index_out_of_range(n, n);
  }
  KAcc acc;
  for (std::size_t i = 0; i < nb; ++i) k_step1<T>(row + i * T::kBytes, act[i], acc);
  return k_result<T>(acc);
}

}  // namespace

float dot_q2_k_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot1<KQ2, true>(row, row_len, act, n);
}
float dot_q3_k_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot1<KQ3, true>(row, row_len, act, n);
}
float dot_q4_k_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot1<KQ45<false>, false>(row, row_len, act, n);
}
float dot_q5_k_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot1<KQ45<true>, true>(row, row_len, act, n);
}
float dot_q6_k_avx2(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n) {
  return k_dot1<KQ6, true>(row, row_len, act, n);
}

void dot4_q2_k_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ2>(out, row, row_len, rows);
}
void dot4_q3_k_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ3>(out, row, row_len, rows);
}
void dot4_q4_k_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ45<false>>(out, row, row_len, rows);
}
void dot4_q5_k_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ45<true>>(out, row, row_len, rows);
}
void dot4_q6_k_avx2(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  k_dot4<KQ6>(out, row, row_len, rows);
}

}  // namespace torvex
