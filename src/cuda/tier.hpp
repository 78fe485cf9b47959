// The kernel tier of a CUDA device, fixed when it opens from its compute
// capability, its name and the switches TORVEX_GEMM_FMA / TORVEX_GEMM_TC.
#pragma once

#include <string_view>

namespace torvex::cuda {

enum class CudaTier {
  VoltaTensorCore,  // 7.0 to 7.4: m8n8k4 tensor-core operations
  VoltaFallback,    // 7.0 to 7.4 with TORVEX_GEMM_FMA
  TuringTensorCore, // 7.5 to 7.9: m16n8k8
  TuringFma,        // exactly 7.5 without tensor cores (TU11x): CUDA-core FMA, __dp4a
  Ampere,           // 8.0 and newer
};

// The TU11x decision: a 7.5 device, TORVEX_GEMM_TC unset, and TORVEX_GEMM_FMA
// set or a name of such a card ("GTX 16" anywhere, or one of the listed
// words as a whole word).
bool turing_fma(int major, int minor, std::string_view name, bool gemm_fma, bool gemm_tc);

// The tier of a device of at least 7.0.
CudaTier choose_tier(int major, int minor, std::string_view name, bool gemm_fma, bool gemm_tc);

// The label the device line ends with (" (Turing, m16n8k8)"; empty on 8.0+).
std::string_view tier_label(CudaTier tier);

}  // namespace torvex::cuda
