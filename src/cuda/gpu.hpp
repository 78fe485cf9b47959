// The CUDA back end: `cuda_open` turns a device index into the CUDA
// implementation of Backend.
#pragma once

#include <cstdint>
#include <memory>

#include "backend/backend.hpp"
#include "base/error.hpp"

namespace torvex::cuda {

// Opens device `device`. Failures that mean "no usable CUDA here" (no
// driver, no context, a device below sm_70, no NVRTC and nothing cached)
// carry the context "CUDA init".
Result<std::unique_ptr<Backend>> cuda_open(std::uint32_t device);

}  // namespace torvex::cuda
