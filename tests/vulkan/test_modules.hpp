// The test kernels, compiled from tests/vulkan/shaders by glslc like the
// product modules.
#pragma once

#include <span>

#include "vulkan/modules.hpp"

namespace torvex::vulkan::testing {

std::span<const SpirvModule> test_modules();

}  // namespace torvex::vulkan::testing
