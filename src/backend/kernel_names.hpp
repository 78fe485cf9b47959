// Kernel names and launch-shape rules that the GPU back ends share: the typed
// kernel names, the GEMV column granularity and its check, the GEMV block and
// rows-per-warp switches, the per-type int8 product rule, the kernel name
// list of the CUDA kernel source and its dynamic shared-memory patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

// "{family}_{type display name in lower case}", e.g. gemv_q4_k.
std::string kernel_type_name(std::string_view family, QuantType type);

// The granularity a GEMV row length must respect: 32, 64, 128 or 256.
std::uint32_t gemv_col_multiple(QuantType type);

// The typed GEMV kernel name and the column count: "{family}_{type}" with
// "_p" when cols is not a multiple of 256. Fails with "{} tensor with {}
// columns: GEMV needs a multiple of {}" before anything else.
Result<std::pair<std::string, std::uint64_t>> gemv_kernel_name(std::string_view family, QuantType type,
                                                               std::uint64_t cols);

// The head widths the attention kernels of every GPU back end take: 64, 128,
// 256 and 512; any other fails with "attention head_dim {} unsupported (64,
// 128, 256 or 512)".
Result<void> check_attention_head_dim(std::uint64_t head_dim);

// Threads per GEMV block for n inputs: TORVEX_GEMV_BLOCK_DENSE (n <= 1) or
// TORVEX_GEMV_BLOCK_MOE (n >= 2), else TORVEX_GEMV_BLOCK, when one holds 128,
// 256 or 512; else 256. Read at every call.
std::uint32_t gemv_block_size(std::uint64_t n);

// Rows per warp: the specific text, else the general one, when it is a
// decimal number from 1 to 64 (trimmed, optional "+"); else `def`.
std::uint32_t env_rows_per_warp(std::optional<std::string_view> general, std::optional<std::string_view> specific,
                                std::uint32_t def);

// Whether matrix products over `type` take the int8 kernels (TORVEX_MMQ,
// TORVEX_LLAMA_NUMERICS; read at every call).
bool mmq_for_type(QuantType type);

// The weight types with GPU kernels, in list order (30), and the integer
// ones among them (24).
const std::vector<QuantType>& gpu_weight_types();
const std::vector<QuantType>& gpu_integer_types();
// The weight types whose products read their input as floats, with no int8
// copy: F32, BF16, F8_E4M3 and the trellis types TQ2_T, TQK6, TQK7.
bool gpu_float_input_type(QuantType type);

// Every kernel name of the CUDA kernel source that a back end fetches: 395
// names, 443 with `dp4a` alone, 467 with `int8_mma`.
std::vector<std::string> kernel_name_list(bool int8_mma, bool dp4a);

// The dynamic shared-memory pattern of a kernel and the bytes it asks
// (UINT64_MAX: as much as the device allows); none for the 48 KiB default.
struct DynamicSmem {
  std::string pattern;
  std::uint64_t bytes = 0;
};
std::optional<DynamicSmem> kernel_dynamic_smem(std::string_view name);

}  // namespace torvex
