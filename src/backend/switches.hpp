// Run switches that every GPU back end reads the same way: the four kernel
// switches read when a device opens, and the reference-numerics switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvex {

// A run switch's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> unicode_switch(std::string_view name);

struct GpuKernelSwitches {
  bool fast_kernels = false;
  bool ctrl_tile = false;
  bool ds_attn_old = false;
  bool ds_attn_kp4 = false;
};

// TORVEX_DS_DEVICES, TORVEX_DS_FAST_KERNELS, TORVEX_CTRL_TILE,
// TORVEX_DS_ATTN_OLD, TORVEX_DS_ATTN_KP4, read at the call.
GpuKernelSwitches read_gpu_kernel_switches();

// TORVEX_LLAMA_NUMERICS present, whatever its value.
bool llama_numerics();

}  // namespace torvex
