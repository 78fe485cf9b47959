// The Vulkan back end: vk_open turns a device index into a Backend on a
// Vulkan 1.3 device (the index means the same GPU as under CUDA).
#pragma once

#include <cstdint>
#include <memory>

#include "backend/backend.hpp"
#include "backend/device_ids.hpp"
#include "base/error.hpp"

namespace torvex::vulkan {

// Opens device `index`, which names the GPU that `cuda_order` (the CUDA
// devices' UUIDs, as the factory reads them) lists at that index. Errors of
// the loader, the instance and the device choice carry the context "Vulkan
// init".
Result<std::unique_ptr<Backend>> vk_open(std::uint32_t index, CudaDeviceOrder cuda_order);

}  // namespace torvex::vulkan
