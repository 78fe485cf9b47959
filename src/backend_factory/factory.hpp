// The back-end factory: engines ask for a back end by name and device index
// and own the boxed Backend it returns. Also the device-list check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"

namespace torvex {

// "cuda", "vulkan" or "hip" (exact); none: CUDA, then Vulkan when CUDA fails
// under "CUDA init" (with a warning on standard error).
Result<std::unique_ptr<Backend>> open_backend(std::optional<std::string_view> name, std::uint32_t device);

// check_device_count, then open_backend per index in order; the first
// failure drops what was opened and is returned.
Result<std::vector<std::unique_ptr<Backend>>> open_backends(std::optional<std::string_view> name,
                                                           std::span<const std::uint32_t> devices);

// The CUDA devices the driver lists; 0 without a driver.
std::size_t cuda_device_count();

// "hip" with more than one device is refused.
Result<void> check_device_count(std::optional<std::string_view> name, std::span<const std::uint32_t> devices);

}  // namespace torvex
