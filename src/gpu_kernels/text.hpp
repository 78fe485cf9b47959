// The GPU kernel text both compiled back ends share: the plain CUDA C++ files
// of kernels/ joined in name order at build time, and the quantisation tables
// written in front of it as device constants.
#pragma once

#include <string>
#include <string_view>

namespace torvex::gpu_kernels {

// The kernel text alone: the files of src/gpu_kernels/kernels joined in name
// order.
std::string_view kernel_text();

// A float as a CUDA C++ literal: the shortest text that reads back as the
// same value, a decimal point when it is whole, then "f".
std::string float_literal(float v);

// The nine table lines ("__device__ const {type} {name}[{count}] = {...};"
// each with its newline): the IQ grids, the sign table, the non-linear 4-bit
// values and the trellis table. The 64-bit grid entries are lower-case hex
// with "0x" and "ULL"; the 32-bit ones the same with `u32_suffix`.
std::string kernel_tables(std::string_view u32_suffix);

}  // namespace torvex::gpu_kernels
