// The VNNI forms of the batched row product with their dot products' sums
// formed from 16-bit products: the same steps as the forms the processors
// with AVX-512 VNNI run, checkable on processors with AVX-512BW alone.
// Built with the AVX-512BW flags; called only where they run.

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
#include "gemm_rows_emulated.hpp"

#define TORVEX_X8_VNNI 1
#define TORVEX_X8_VNNI_EMULATED 1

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

bool emulated_vnni_rows(bool wide_form, std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len,
                        std::size_t rb, const ActRow* acts, std::size_t p, float scale, float* out,
                        std::size_t out_len) {
  return wide_form ? wide::x8_run(type, weights, weights_len, rb, acts, p, scale, out, out_len)
                   : narrow::x8_run(type, weights, weights_len, rb, acts, p, scale, out, out_len);
}

bool emulated_vnni_packed(bool wide_form, std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                          std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                          std::size_t out_len) {
  return wide_form ? wide::x8_run_packed(type, groups, groups_len, nb, acts, p, scale, out, out_len)
                   : narrow::x8_run_packed(type, groups, groups_len, nb, acts, p, scale, out, out_len);
}

}  // namespace torvex
