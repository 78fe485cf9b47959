#include "cuda/gpu.hpp"

#include <fmt/core.h>

#include "cuda/device.hpp"
#include "cuda/driver.hpp"

namespace torvex::cuda {

namespace {

Error init_error(Error e) { return std::move(e).context("CUDA init"); }

}  // namespace

Result<std::unique_ptr<Backend>> cuda_open(std::uint32_t device) {
  const KvMode k = kv_mode_k();
  const KvMode v = kv_mode_v();
  if ((k != KvMode::F16 || v != KvMode::F16) && llama_numerics())
    return fail("--kv q8/q4 does not combine with --llama-numerics (its attention reads f16 KV)");
  const Driver* d = driver();
  if (!d) return fail(init_error(Error("no NVIDIA driver (nvcuda.dll)")));
  if (CUresult r = d->cuInit(0); r != CUDA_SUCCESS) return fail(init_error(driver_error("cuInit", r)));
  CUdevice dev = 0;
  if (CUresult r = d->cuDeviceGet(&dev, static_cast<int>(device)); r != CUDA_SUCCESS)
    return fail(init_error(driver_error("cuDeviceGet", r)));
  return fail("cuda device {}: the CUDA runtime is not part of this build yet", device);
}

}  // namespace torvex::cuda
