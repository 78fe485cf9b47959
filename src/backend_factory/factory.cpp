/*
 * Maps a back-end name to the open call of its module and holds the fallback order used when no
 * name is given. open_backends builds on open_backend and yields either a back end for each index
 * or an error.
 */
#include "backend_factory/factory.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "cuda/device.hpp"
#include "cuda/gpu.hpp"
#include "hip/hip.hpp"
#include "vulkan/vulkan.hpp"

namespace torvex {

Result<std::unique_ptr<Backend>> open_backend(std::optional<std::string_view> name, std::uint32_t device) {
  if (name) {
    if (*name == "cuda") return cuda::cuda_open(device);
    if (*name == "vulkan") return vulkan::vk_open(device, cuda::cuda_device_uuids());
    if (*name == "hip") return hip::hip_open(device);
    return fail("unknown backend {} (cuda, vulkan or hip)", *name);
  }
  auto cuda = cuda::cuda_open(device);
  if (cuda) return cuda;
  // Only an initialisation failure leads on to Vulkan; any other CUDA error goes to the caller, so
  // it isn't hidden by a switch of back end.
  if (cuda.error().kind() != ErrorKind::BackendInit) return cuda;
  auto vk = vulkan::vk_open(device, cuda::cuda_device_uuids());
  if (vk) {
    logf("warning: CUDA unavailable ({:#}), using Vulkan", cuda.error());
    return vk;
  }
  return fail("no GPU backend loads: CUDA: {:#}; Vulkan: {:#}", cuda.error(), vk.error());
}

Result<std::vector<std::unique_ptr<Backend>>> open_backends(std::optional<std::string_view> name,
                                                           std::span<const std::uint32_t> devices) {
  // Runs first, so a refused list opens no device.
  TRY(check_device_count(name, devices));
  std::vector<std::unique_ptr<Backend>> out;
  out.reserve(devices.size());
  // TRY returns on the first failure, and destroying `out` then releases the back ends opened so
  // far.
  for (std::uint32_t d : devices) out.push_back(TRY(open_backend(name, d)));
  return out;
}

std::size_t cuda_device_count() { return cuda::cuda_device_uuids().size(); }

Result<void> check_device_count(std::optional<std::string_view> name, std::span<const std::uint32_t> devices) {
  // Without a name the list passes, as the fallback order never picks hip.
  if (name && *name == "hip" && devices.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (i) list += ',';
      list += fmt::format("{}", devices[i]);
    }
    return fail("the hip backend runs one device: --device {} needs cuda or vulkan", list);
  }
  return {};
}

}  // namespace torvex
