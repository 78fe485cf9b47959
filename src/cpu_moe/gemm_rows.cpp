#include "cpu_moe/gemm_rows.hpp"

#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/run_env.hpp"
#include "base/invariant.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/repack.hpp"
#include "cpu_moe/type_kernels.hpp"

namespace torvex {

// The AVX-512 unit's entry over plain pointers.
bool gemm_rows_x8_avx512(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                         const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len);

namespace {

#include "cpu_moe/gemm_rows_step.inc"

}  // namespace

bool gemm_rows_fast_avx2(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t row_bytes,
                         std::span<const ActRow> acts, float scale, std::span<float> out) {
  return x8_run(type, weights.data(), weights.size(), row_bytes, acts.data(), acts.size(), scale, out.data(),
                out.size());
}

bool gemm_rows_fast_avx512(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t row_bytes,
                           std::span<const ActRow> acts, float scale, std::span<float> out) {
  return gemm_rows_x8_avx512(type, weights.data(), weights.size(), row_bytes, acts.data(), acts.size(), scale,
                             out.data(), out.size());
}

bool gemm_rows_fast(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t row_bytes,
                    std::span<const ActRow> acts, float scale, std::span<float> out) {
  if (run_switch("TORVEX_SCALAR").has_value()) return false;
  if (run_switch("TORVEX_AVX512").has_value()) return false;
  const auto x8 = run_switch("TORVEX_Q4K_X8");
  if (x8.has_value() && *x8 == "0") return false;
  if (cpu_has_avx512_vnni()) return gemm_rows_fast_avx512(type, weights, row_bytes, acts, scale, out);
  return gemm_rows_fast_avx2(type, weights, row_bytes, acts, scale, out);
}

bool gemm_rows_fast_fits(std::uint8_t type, std::uint64_t rows, std::size_t n_act, const KernelChoice& choice) {
  if (rows % 8 != 0 || n_act < 2) return false;
  const TypeKernels& row = kernel_table().rows[type];
  const bool legacy = type == quant_code(QuantType::Q4_0) || type == quant_code(QuantType::Q4_1) ||
                      type == quant_code(QuantType::Q5_0) || type == quant_code(QuantType::Q5_1);
  if (legacy) {
    // The type's AVX2 one-row kernel, alone or in its four-input form.
    return n_act >= 8 && row.one_simd != nullptr && choice.one == row.one_simd &&
           choice.chunk_many == matmul_rows_chunk_dot4 &&
           (choice.four == nullptr || choice.four == legacy_rows_x4(row.one_simd));
  }
  const bool always = type == quant_code(QuantType::Q8_0) || type == quant_code(QuantType::Q4K);
  const bool wide = type == quant_code(QuantType::Q2K) || type == quant_code(QuantType::Q3K) ||
                    type == quant_code(QuantType::Q6K);
  if (!(always || (wide && n_act >= 8))) return false;
  const bool own_four = row.four_road == FourColumnRoad::PerType && choice.four != nullptr &&
                        (choice.four == row.four_avx2 || choice.four == row.four_avx512);
  return own_four && choice.one == row.one_simd && choice.chunk_many == matmul_rows_chunk_dot4;
}

}  // namespace torvex
