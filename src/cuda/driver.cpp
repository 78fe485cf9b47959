/*
 * Loads the driver library once per process and turns its result codes into errors. The first call
 * of driver() runs load_driver, which fills a table of function pointers by symbol name and gives
 * the table up when a required one is missing. result_name asks that same table for names, and
 * both error makers build on it, so they also work without a driver.
 */
#include "cuda/driver.hpp"

#include <mutex>

#include <fmt/core.h>

#include "cuda/library.hpp"

namespace torvex::cuda {

namespace {

// Writes the slot in either case, so a missing optional entry point is left null for callers to
// test.
template <class F>
bool resolve(void* lib, const char* name, F& slot, bool required) {
  slot = reinterpret_cast<F>(library_symbol(lib, name));
  return slot != nullptr || !required;
}

const Driver* load_driver() {
  auto lib = load_library(kDriverLibrary);
  if (!lib) return nullptr;
  auto* d = new Driver;
  d->library = *lib;
  bool ok = true;
// The resolve call stands left of &&, so the remaining slots are still looked up after a miss. The
// member name is also the symbol name: renaming a member changes what is looked up.
#define TORVEX_CU(name) ok = resolve(d->library, #name, d->name, true) && ok
#define TORVEX_CU_OPT(name) resolve(d->library, #name, d->name, false)
  TORVEX_CU(cuInit);
  TORVEX_CU_OPT(cuGetErrorName);
  TORVEX_CU(cuDeviceGetCount);
  TORVEX_CU(cuDeviceGet);
  TORVEX_CU_OPT(cuDeviceGetUuid_v2);
  TORVEX_CU(cuDeviceGetAttribute);
  TORVEX_CU(cuDeviceGetName);
  TORVEX_CU(cuDevicePrimaryCtxRetain);
  TORVEX_CU(cuDevicePrimaryCtxRelease_v2);
  TORVEX_CU(cuCtxGetCurrent);
  TORVEX_CU(cuCtxSetCurrent);
  TORVEX_CU(cuMemGetInfo_v2);
  TORVEX_CU(cuMemAlloc_v2);
  TORVEX_CU(cuMemFree_v2);
  TORVEX_CU_OPT(cuMemAllocAsync);
  TORVEX_CU_OPT(cuMemFreeAsync);
  TORVEX_CU(cuMemHostAlloc);
  TORVEX_CU(cuMemFreeHost);
  TORVEX_CU(cuMemHostGetDevicePointer_v2);
  TORVEX_CU(cuMemHostRegister_v2);
  TORVEX_CU(cuMemHostUnregister);
  TORVEX_CU(cuMemcpyHtoDAsync_v2);
  TORVEX_CU(cuMemcpyDtoHAsync_v2);
  TORVEX_CU(cuMemcpyDtoDAsync_v2);
  TORVEX_CU(cuMemsetD8Async);
  TORVEX_CU(cuStreamCreate);
  TORVEX_CU(cuStreamDestroy_v2);
  TORVEX_CU(cuStreamSynchronize);
  TORVEX_CU(cuStreamWaitEvent);
  TORVEX_CU(cuStreamBeginCapture_v2);
  TORVEX_CU(cuStreamEndCapture);
  TORVEX_CU(cuStreamIsCapturing);
  TORVEX_CU(cuEventCreate);
  TORVEX_CU(cuEventDestroy_v2);
  TORVEX_CU(cuEventRecord);
  TORVEX_CU(cuEventQuery);
  TORVEX_CU(cuEventSynchronize);
  TORVEX_CU(cuGraphInstantiateWithFlags);
  TORVEX_CU(cuGraphLaunch);
  TORVEX_CU(cuGraphExecDestroy);
  TORVEX_CU(cuGraphDestroy);
  TORVEX_CU(cuGraphGetNodes);
  TORVEX_CU(cuModuleLoadData);
  TORVEX_CU(cuModuleUnload);
  TORVEX_CU(cuModuleGetFunction);
  TORVEX_CU(cuFuncGetAttribute);
  TORVEX_CU(cuFuncSetAttribute);
  TORVEX_CU(cuLaunchKernel);
  TORVEX_CU_OPT(cuLaunchHostFunc);
#undef TORVEX_CU
#undef TORVEX_CU_OPT
  if (!ok) {
    // Not a usable driver (another library under that name): keep it
    // loaded, as nothing else may still refer to it, and answer none.
    delete d;
    return nullptr;
  }
  return d;
}

}  // namespace

// A null result is kept as well: a failed load is not tried again in this process.
const Driver* driver() {
  static const Driver* d = load_driver();
  return d;
}

// Without a driver, or when it has no name for the code, 999 reads "CUDA error 999".
std::string result_name(CUresult code) {
  const Driver* d = driver();
  const char* name = nullptr;
  if (d && d->cuGetErrorName && d->cuGetErrorName(code, &name) == CUDA_SUCCESS && name) return name;
  return fmt::format("CUDA error {}", code);
}

Error driver_error(const char* entry, CUresult code) {
  return Error(fmt::format("{}: {}", entry, result_name(code)), ErrorKind::CudaDriver, code);
}

Error driver_result(CUresult code) { return Error(result_name(code), ErrorKind::CudaDriver, code); }

}  // namespace torvex::cuda
