// NVRTC, the run-time compiler of the CUDA kernels: found among candidate
// library names, loaded once per process, its eight entry points resolved.
// Optional: without it a cached compiled module still loads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex::cuda {

using nvrtcProgram = struct nvrtc_program_st*;
using nvrtcResult = int;

struct NvrtcLibrary {
  void* library = nullptr;
  nvrtcResult (*nvrtcVersion)(int*, int*) = nullptr;
  nvrtcResult (*nvrtcCreateProgram)(nvrtcProgram*, const char*, const char*, int, const char* const*,
                                    const char* const*) = nullptr;
  nvrtcResult (*nvrtcCompileProgram)(nvrtcProgram, int, const char* const*) = nullptr;
  nvrtcResult (*nvrtcGetProgramLogSize)(nvrtcProgram, std::size_t*) = nullptr;
  nvrtcResult (*nvrtcGetProgramLog)(nvrtcProgram, char*) = nullptr;
  nvrtcResult (*nvrtcGetCUBINSize)(nvrtcProgram, std::size_t*) = nullptr;
  nvrtcResult (*nvrtcGetCUBIN)(nvrtcProgram, char*) = nullptr;
  nvrtcResult (*nvrtcDestroyProgram)(nvrtcProgram*) = nullptr;
};

// The candidates in search order: TORVEX_NVRTC alone when it is set;
// otherwise the bare file names, then the paths under CUDA_PATH and
// CUDA_HOME. Reads the environment at each call.
std::vector<std::string> find_nvrtc();

// Tries one candidate: loads it (and, for a path, every "nvrtc-builtins*"
// beside it), then the eight entry points; none when any is missing.
std::optional<NvrtcLibrary> try_load_nvrtc(const std::string& candidate);

// The process's NVRTC table, searched once (concurrent first callers wait);
// null when no candidate works.
const NvrtcLibrary* load_nvrtc();

// "the CUDA NVRTC library is not installed or not on the library path
// (tried: ...)", listing the bare names and the paths whose folder exists.
Error nvrtc_missing_error();

}  // namespace torvex::cuda
