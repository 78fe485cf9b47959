// The weight rotation's sign vectors on a device: the GPU side of the
// rotation that `config` reads.
#pragma once

#include <cstdint>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "config/hadamard.hpp"

namespace torvex {

// A device buffer holding the sign vector of `width` as 32-bit floats.
// Errors: the back end's, or "no zodiv.hadamard signs for width {}" (the
// buffer already allocated is released).
Result<GpuBuffer> upload_hadamard_signs(Backend& backend, const Hadamard& h, std::uint64_t width);

}  // namespace torvex
