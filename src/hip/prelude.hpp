// The compatibility prelude in front of the shared kernel text when it is
// compiled for HIP: includes, the defines CUDA code expects, the refusal of
// wave64 targets, the torvex_hip helpers and the macros that give CUDA's
// intrinsic names to them.
#pragma once

#include <string>
#include <string_view>

namespace torvex::hip {

// The whole prelude text, ending with a blank line.
std::string hip_prelude();

// The byte helpers (prelude_helpers.inc), which also compile on the host.
std::string_view hip_prelude_helpers();
// The device-only facilities (prelude_device.inc).
std::string_view hip_prelude_device();
// The matrix-core tiles of the targets that have them (prelude_wmma.inc),
// which the host execution also compiles.
std::string_view hip_prelude_wmma();
// The macros that give CUDA's intrinsic names to the helpers and facilities
// (prelude_macros.inc), which the host execution also compiles.
std::string_view hip_prelude_macros();

}  // namespace torvex::hip
