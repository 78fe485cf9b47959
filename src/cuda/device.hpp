// CUDA services asked without opening a back end: the device UUID list, the
// four kernel switches read when a device opens, and the reference-numerics
// switch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvex::cuda {

using DeviceUuid = std::array<std::uint8_t, 16>;

// One entry per CUDA device in index order: its UUID, or none when the
// driver cannot tell it. Empty without a driver. Never fails.
std::vector<std::optional<DeviceUuid>> cuda_device_uuids();

struct KernelSwitches {
  bool fast_kernels = false;
  bool ctrl_tile = false;
  bool ds_attn_old = false;
  bool ds_attn_kp4 = false;
};

// TORVEX_DS_DEVICES, TORVEX_DS_FAST_KERNELS, TORVEX_CTRL_TILE,
// TORVEX_DS_ATTN_OLD, TORVEX_DS_ATTN_KP4, read at the call.
KernelSwitches read_kernel_switches();

// TORVEX_LLAMA_NUMERICS present, whatever its value.
bool llama_numerics();

}  // namespace torvex::cuda
