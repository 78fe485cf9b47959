// Integer four-column kernels, SIMD form, of the K-quants and NVFP4 (handed
// out with the integer-set switch on). Every row must hold the activation
// blocks the weight row needs; a missing one stops the process.
#pragma once

#include "cpu_moe/kernels.hpp"

namespace torvex {

void dot4_q2_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
void dot4_q3_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
void dot4_q4_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
void dot4_q5_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
void dot4_q6_k_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);
void dot4_nvfp4_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);

}  // namespace torvex
