// The identity of a GPU across back ends: a device index means the same GPU
// under every back end, the one the CUDA driver lists at that index. The
// factory reads the CUDA list and hands it to the back end it opens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvex {

using DeviceUuid = std::array<std::uint8_t, 16>;

// The CUDA devices' UUIDs in CUDA index order (none where the driver could
// not tell one); empty without a CUDA driver.
using CudaDeviceOrder = std::vector<std::optional<DeviceUuid>>;

}  // namespace torvex
