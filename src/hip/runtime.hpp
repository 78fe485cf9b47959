// The HIP runtime and hipRTC, loaded while the program runs: our own
// declarations of the entry points the back end calls, the library search,
// and the status texts. Nothing here links AMD's libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::hip {

// Status of every runtime call; 0 is success.
using hipError_t = int;
using hipStream_t = struct HipStreamOpaque*;
using hipEvent_t = struct HipEventOpaque*;
using hipModule_t = struct HipModuleOpaque*;
using hipFunction_t = struct HipFunctionOpaque*;
using hipGraph_t = struct HipGraphOpaque*;
using hipGraphExec_t = struct HipGraphExecOpaque*;
using hiprtcProgram = struct HiprtcProgramOpaque*;

// Copy directions of hipMemcpy / hipMemcpyAsync.
inline constexpr int kMemcpyHostToDevice = 1;
inline constexpr int kMemcpyDeviceToHost = 2;
inline constexpr int kMemcpyDeviceToDevice = 3;

// Device attributes read at opening.
inline constexpr int kAttrWarpSize = 87;
inline constexpr int kAttrSharedPerBlock = 74;
inline constexpr int kAttrSharedPerBlockOptin = 75;
// hipFuncSetAttribute: the largest dynamic shared memory of a kernel.
inline constexpr int kFuncAttrMaxDynamicShared = 8;

// The 35 entry points resolved at load, in resolution order:
// X(name, return type, parameter types...).
#define TORVEX_HIP_ENTRIES(X)                                                                                   \
  X(hipInit, hipError_t, unsigned)                                                                              \
  X(hipGetDeviceCount, hipError_t, int*)                                                                        \
  X(hipSetDevice, hipError_t, int)                                                                              \
  X(hipDeviceGetName, hipError_t, char*, int, int)                                                              \
  X(hipDeviceGetAttribute, hipError_t, int*, int, int)                                                          \
  X(hipMemGetInfo, hipError_t, std::size_t*, std::size_t*)                                                      \
  X(hipMalloc, hipError_t, void**, std::size_t)                                                                 \
  X(hipFree, hipError_t, void*)                                                                                 \
  X(hipMemsetAsync, hipError_t, void*, int, std::size_t, hipStream_t)                                           \
  X(hipMemcpy, hipError_t, void*, const void*, std::size_t, int)                                                \
  X(hipMemcpyAsync, hipError_t, void*, const void*, std::size_t, int, hipStream_t)                              \
  X(hipStreamCreateWithFlags, hipError_t, hipStream_t*, unsigned)                                               \
  X(hipStreamSynchronize, hipError_t, hipStream_t)                                                              \
  X(hipStreamBeginCapture, hipError_t, hipStream_t, int)                                                        \
  X(hipStreamEndCapture, hipError_t, hipStream_t, hipGraph_t*)                                                  \
  X(hipStreamIsCapturing, hipError_t, hipStream_t, int*)                                                        \
  X(hipGraphInstantiateWithFlags, hipError_t, hipGraphExec_t*, hipGraph_t, unsigned long long)                  \
  X(hipGraphLaunch, hipError_t, hipGraphExec_t, hipStream_t)                                                    \
  X(hipGraphExecDestroy, hipError_t, hipGraphExec_t)                                                            \
  X(hipGraphDestroy, hipError_t, hipGraph_t)                                                                    \
  X(hipEventCreateWithFlags, hipError_t, hipEvent_t*, unsigned)                                                 \
  X(hipEventRecord, hipError_t, hipEvent_t, hipStream_t)                                                        \
  X(hipEventSynchronize, hipError_t, hipEvent_t)                                                                \
  X(hipEventDestroy, hipError_t, hipEvent_t)                                                                    \
  X(hipStreamWaitEvent, hipError_t, hipStream_t, hipEvent_t, unsigned)                                          \
  X(hipHostMalloc, hipError_t, void**, std::size_t, unsigned)                                                   \
  X(hipHostFree, hipError_t, void*)                                                                             \
  X(hipHostGetDevicePointer, hipError_t, void**, void*, unsigned)                                               \
  X(hipHostRegister, hipError_t, void*, std::size_t, unsigned)                                                  \
  X(hipHostUnregister, hipError_t, void*)                                                                       \
  X(hipModuleLoadData, hipError_t, hipModule_t*, const void*)                                                   \
  X(hipModuleGetFunction, hipError_t, hipFunction_t*, hipModule_t, const char*)                                 \
  X(hipModuleLaunchKernel, hipError_t, hipFunction_t, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, \
    unsigned, hipStream_t, void**, void**)                                                                      \
  X(hipFuncSetAttribute, hipError_t, const void*, int, int)                                                     \
  X(hipGetErrorString, const char*, hipError_t)

// The nine hipRTC entry points, in resolution order.
#define TORVEX_HIPRTC_ENTRIES(X)                                                                               \
  X(hiprtcVersion, int, int*, int*)                                                                            \
  X(hiprtcCreateProgram, int, hiprtcProgram*, const char*, const char*, int, const char**, const char**)       \
  X(hiprtcCompileProgram, int, hiprtcProgram, int, const char**)                                               \
  X(hiprtcGetProgramLogSize, int, hiprtcProgram, std::size_t*)                                                 \
  X(hiprtcGetProgramLog, int, hiprtcProgram, char*)                                                            \
  X(hiprtcGetCodeSize, int, hiprtcProgram, std::size_t*)                                                       \
  X(hiprtcGetCode, int, hiprtcProgram, char*)                                                                  \
  X(hiprtcDestroyProgram, int, hiprtcProgram*)                                                                 \
  X(hiprtcGetErrorString, const char*, int)

#define TORVEX_HIP_POINTER(name, ret, ...) ret (*name)(__VA_ARGS__) = nullptr;

// The loaded HIP runtime. Held by shared_ptr by the back end and by every
// buffer, pinned buffer and event it hands out, so that whatever frees them
// outlives them. The library stays loaded for the process.
struct HipApi {
  void* library = nullptr;
  std::string path;
  TORVEX_HIP_ENTRIES(TORVEX_HIP_POINTER)
};

// The loaded hipRTC library and the path it was found under.
struct HiprtcApi {
  void* library = nullptr;
  std::string path;
  TORVEX_HIPRTC_ENTRIES(TORVEX_HIP_POINTER)
};

#undef TORVEX_HIP_POINTER

// The override path alone when given; else the names as they are, then
// each of /opt/rocm/lib, /opt/rocm/core-10.1/lib, /usr/lib/x86_64-linux-gnu
// and /usr/local/lib joined with each name.
std::vector<std::string> library_candidates(const std::optional<std::string>& override_path,
                                            const std::vector<std::string>& names);

// The library file names searched for the runtime (libamdhip64.so, .so.7,
// .so.6, .so.5) and for hipRTC (libhiprtc.so, .so.7, .so.6, then
// libamdhip64.so.5, which carries hipRTC in Debian's packages).
const std::vector<std::string>& hip_runtime_names();
const std::vector<std::string>& hiprtc_names();

// Loads the HIP runtime (TORVEX_HIP, else the runtime names in the candidate
// folders). Failure: "HIP init" over "no HIP runtime: {notes}".
Result<std::shared_ptr<const HipApi>> load_hip_api();

// hipRTC (TORVEX_HIPRTC, else the hipRTC names), loaded on the
// first call; the outcome, the library or the failure text
// "no hiprtc: {notes}", stays for the process.
const HiprtcApi* hiprtc(std::string* failure);

// The runtime's text of a status ("hip error {n}" when it gives none).
std::string hip_error_text(const HipApi& api, hipError_t status);
// hipRTC's text of a status ("hiprtc error {n}" when it gives none).
std::string hiprtc_error_text(const HiprtcApi& api, int status);

// Success for status 0; otherwise the error "{what}: {text}".
Result<void> hip_check(const HipApi& api, hipError_t status, std::string_view what);

// The header folders under which hip/hip_runtime.h exists: ROCM_PATH and
// HIP_PATH (each + "include"), the hipRTC library's folder + "../include",
// /opt/rocm/include, /usr/include, /usr/local/include, in that order.
std::vector<std::string> hip_include_dirs(std::string_view hiprtc_path);

}  // namespace torvex::hip
