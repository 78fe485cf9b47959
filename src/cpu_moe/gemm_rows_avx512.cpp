// AVX-512 VNNI forms of the batched row product: the type routines of the
// AVX2 unit with the integer sums formed by four-byte dot products straight
// into 32-bit lanes, on 256-bit vectors (AVX512VL encodings, eight rows) and
// on 512-bit vectors (two groups, sixteen rows). Same float steps, same bits.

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

#define TORVEX_X8_VNNI 1

namespace torvex {

namespace {
namespace narrow {
#include "cpu_moe/gemm_rows_step.inc"
}  // namespace narrow

#define TORVEX_X8_WIDE 1
namespace wide {
#include "cpu_moe/gemm_rows_step.inc"
}  // namespace wide
#undef TORVEX_X8_WIDE
}  // namespace

bool gemm_rows_x8_vnni256(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                          const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len) {
  return narrow::x8_run(type, weights, weights_len, rb, acts, p, scale, out, out_len);
}

bool gemm_rows_x8_packed_vnni256(std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                                 std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                                 std::size_t out_len) {
  return narrow::x8_run_packed(type, groups, groups_len, nb, acts, p, scale, out, out_len);
}

bool gemm_rows_x8_vnni512(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                          const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len) {
  return wide::x8_run(type, weights, weights_len, rb, acts, p, scale, out, out_len);
}

bool gemm_rows_x8_packed_vnni512(std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                                 std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                                 std::size_t out_len) {
  return wide::x8_run_packed(type, groups, groups_len, nb, acts, p, scale, out, out_len);
}

}  // namespace torvex
