// The library loader the GPU back ends share (backend/library.hpp), under the
// names the CUDA sources use.
#pragma once

#include "backend/library.hpp"

namespace torvex::cuda {

using torvex::free_library;
using torvex::library_symbol;
using torvex::load_library;

}  // namespace torvex::cuda
