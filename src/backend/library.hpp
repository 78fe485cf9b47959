// Dynamic libraries of the GPU runtimes (CUDA driver, NVRTC, HIP, hipRTC): load by file name or path through
// the system loader, look symbols up. Libraries loaded here stay loaded for
// the process.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex {

// Loads a library by bare file name (the loader's search order) or by path.
// A text with a NUL before its end is refused without calling the loader; a
// text that ends in one NUL is accepted. Errors carry the loader's message.
Result<void*> load_library(std::string_view name);
// A symbol of a loaded library, or null.
void* library_symbol(void* library, const char* name);
// Unloads a library that turned out unusable.
void free_library(void* library);

}  // namespace torvex
