/*
 * Lists the UUID of each CUDA device through the run-time driver table without creating a context;
 * a missing driver or a failed start gives an empty list.
 */
#include "cuda/device.hpp"

#include <cstring>

#include "cuda/driver.hpp"

namespace torvex::cuda {

std::vector<std::optional<DeviceUuid>> cuda_device_uuids() {
  std::vector<std::optional<DeviceUuid>> out;
  const Driver* d = driver();
  if (!d) return out;
  if (d->cuInit(0) != CUDA_SUCCESS) return out;
  int count = 0;
  if (d->cuDeviceGetCount(&count) != CUDA_SUCCESS) count = 0;
  for (int i = 0; i < count; ++i) {
    CUdevice dev = 0;
    CUuuid id{};
    if (d->cuDeviceGetUuid_v2 && d->cuDeviceGet(&dev, i) == CUDA_SUCCESS &&
        d->cuDeviceGetUuid_v2(&id, dev) == CUDA_SUCCESS) {
      DeviceUuid u;
      std::memcpy(u.data(), id.bytes, 16);
      out.emplace_back(u);
    } else {
      // An empty entry keeps the devices after it at their own index.
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace torvex::cuda
