// The integer kernel sets: exact 32-bit integer sums per block, floats only
// where the sums are scaled, one fixed order of float operations. The scalar
// and SIMD forms of a type give the same bits, and each four-column kernel
// gives, per activation row, the bits of the one-row kernel of its type.
//
// Weight block i of B values meets activation block i*B/256 at value offset
// (i*B) mod 256. A weight row holds row_len / block-bytes whole blocks; its
// trailing bytes are ignored. An activation row without the block a weight
// block needs stops the process before that block is read.
#pragma once

#include "cpu_moe/kernels.hpp"

namespace torvex {

#define TORVEX_INT_KERNELS(type)                                                                            \
  float dot_##type##_int(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n); \
  float dot_##type##_int_simd(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t n); \
  void dot4_##type##_int(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);        \
  void dot4_##type##_int_simd(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);

TORVEX_INT_KERNELS(q4_0)
TORVEX_INT_KERNELS(q4_1)
TORVEX_INT_KERNELS(q5_0)
TORVEX_INT_KERNELS(q5_1)
TORVEX_INT_KERNELS(q8_0)
TORVEX_INT_KERNELS(q8_1)
TORVEX_INT_KERNELS(q8_k)

#undef TORVEX_INT_KERNELS

}  // namespace torvex
