// The 512-bit form of the batched row product for processors with AVX-512BW
// but without VNNI: the AVX2 unit's byte products and 16-bit sums on two
// groups (sixteen rows) at once. Compiled without the VNNI and VBMI flags, so
// that no instruction of those sets can appear. Same float steps, same bits.

// g++ 12 warns inside its own AVX-512 headers (their "undefined" register
// values) wherever the 512-bit operations are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/invariant.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/repack.hpp"

#define TORVEX_X8_WIDE 1

namespace torvex {

namespace {
#include "cpu_moe/gemm_rows_step.inc"
}  // namespace

bool gemm_rows_x8_bw512(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                        const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len) {
  return x8_run(type, weights, weights_len, rb, acts, p, scale, out, out_len);
}

bool gemm_rows_x8_packed_bw512(std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                               std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                               std::size_t out_len) {
  return x8_run_packed(type, groups, groups_len, nb, acts, p, scale, out, out_len);
}

}  // namespace torvex
