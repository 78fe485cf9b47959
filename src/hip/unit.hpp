// What the HIP compilation unit is built from besides the shared kernel text:
// its define block, and the kernel switches read at opening.
#pragma once

#include <string>

#include "backend/backend.hpp"
#include "backend/switches.hpp"

namespace torvex::hip {

// The "#define" lines in front of the kernel text, one a line: LLAMA_Q8,
// KV_MODE (the K code), K_MODE, V_MODE, TQ_KBITS, TQ_VBITS, GEMM_TC 0,
// GEMM_WMMA (TORVEX_WMMA && 0 when TORVEX_HIP_WMMA is "0", else && 1),
// GEMM_BM 128, GEMM_BK 64, GEMM_MIN_BLOCKS 1, GEMV_LOADW (TORVEX_GEMV_LOADW
// when it reads 0 or 1, else 0), FA_BQ 64, FA_BK 32.
std::string hip_define_block(KvMode k, KvMode v);

// The four kernel switches of a HIP device, read once at opening: fast
// kernels by TORVEX_DS_FAST_KERNELS ("auto" or unset: on unless
// TORVEX_FIXED_EXPERTS is present), then TORVEX_CTRL_TILE,
// TORVEX_DS_ATTN_OLD and TORVEX_DS_ATTN_KP4.
GpuKernelSwitches hip_kernel_flags();

// The HIP compilation unit: the prelude, the nine table lines, the define
// block for the two cache modes, then the shared kernel text unchanged.
std::string hip_unit(KvMode k, KvMode v);

}  // namespace torvex::hip
