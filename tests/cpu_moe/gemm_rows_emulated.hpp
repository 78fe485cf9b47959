// The batched product's VNNI forms with emulated dot products
// (gemm_rows_emulated_avx512.cpp): 256-bit (wide_form false) or 512-bit.
// Call only where the AVX-512BW form runs (x8_form_runs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_moe/kernels.hpp"

namespace torvex {

bool emulated_vnni_rows(bool wide_form, std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len,
                        std::size_t rb, const ActRow* acts, std::size_t p, float scale, float* out,
                        std::size_t out_len);
bool emulated_vnni_packed(bool wide_form, std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                          std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                          std::size_t out_len);

}  // namespace torvex
