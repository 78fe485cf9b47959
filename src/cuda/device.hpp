// CUDA services asked without opening a back end: the device UUID list,
// which fixes what a device index means for every back end.
#pragma once

#include <optional>
#include <vector>

#include "backend/device_ids.hpp"

namespace torvex::cuda {

// One entry per CUDA device in index order: its UUID, or none when the
// driver cannot tell it. Empty without a driver. Never fails.
std::vector<std::optional<DeviceUuid>> cuda_device_uuids();

}  // namespace torvex::cuda
