// AVX-512 build of the Q8_0 four-column kernel: the routine of the AVX2
// build compiled for AVX-512, so both give the same bits. Reached only
// through the kernel tables on processors with AVX512F, BW, VL and VNNI.

#include <immintrin.h>

#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/type_kernels.hpp"

namespace torvex {

namespace {

#include "cpu_moe/q8_0_step.inc"

}  // namespace

void dot4_q8_0_avx512(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows) {
  q8_dot4(out, row, row_len, rows);
}

}  // namespace torvex
