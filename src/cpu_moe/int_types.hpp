// Integer one-row and four-column kernels of the program's own low-bit
// types, FP4, the K-quants and the IQ types, in a scalar and a SIMD form
// (see int_block.hpp for the scheme). The scalar and SIMD forms of a type
// give the same bits, and every column of a four-column kernel gives the
// bits of the one-row kernel on that activation row alone.
//
// IQ1_M has one one-row and one four-column kernel, which serve as both
// forms. The SIMD four-column kernels of Q2_K to Q6_K and NVFP4 are in
// kquant_int.hpp.
#pragma once

#include "cpu_moe/kernels.hpp"

namespace torvex {

#define TORVEX_INT_ROW(type)                                                                                   \
  float dot_##type##_int(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n); \
  void dot4_##type##_int(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
#define TORVEX_INT_SIMD_ROW(type) \
  float dot_##type##_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n);
#define TORVEX_INT_SIMD_FOUR(type) \
  void dot4_##type##_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
#define TORVEX_INT_ALL(type) TORVEX_INT_ROW(type) TORVEX_INT_SIMD_ROW(type) TORVEX_INT_SIMD_FOUR(type)

TORVEX_INT_ALL(q1_0)
TORVEX_INT_ALL(q2_0)
TORVEX_INT_ALL(pq2_0)
TORVEX_INT_ALL(tq1_0)
TORVEX_INT_ALL(tq2_0)
TORVEX_INT_ALL(ptq1_0)
TORVEX_INT_ALL(ptq1_0r)
TORVEX_INT_ALL(mxfp4)
TORVEX_INT_ROW(nvfp4)
TORVEX_INT_SIMD_ROW(nvfp4)

TORVEX_INT_ROW(q2_k)
TORVEX_INT_ROW(q3_k)
TORVEX_INT_ROW(q4_k)
TORVEX_INT_ROW(q5_k)
TORVEX_INT_ROW(q6_k)
TORVEX_INT_SIMD_ROW(q2_k)
TORVEX_INT_SIMD_ROW(q3_k)
TORVEX_INT_SIMD_ROW(q4_k)
TORVEX_INT_SIMD_ROW(q5_k)
TORVEX_INT_SIMD_ROW(q6_k)

TORVEX_INT_ALL(iq1_s)
TORVEX_INT_ROW(iq1_m)
TORVEX_INT_ALL(iq2_xxs)
TORVEX_INT_ALL(iq2_xs)
TORVEX_INT_ALL(iq2_s)
TORVEX_INT_ALL(iq3_xxs)
TORVEX_INT_ALL(iq3_s)
TORVEX_INT_ALL(iq4_xs)
TORVEX_INT_ALL(iq4_nl)

#undef TORVEX_INT_ROW
#undef TORVEX_INT_SIMD_ROW
#undef TORVEX_INT_SIMD_FOUR
#undef TORVEX_INT_ALL

}  // namespace torvex
