// The Vulkan loader as this back end reaches it: the system's loader library
// opened at run time, instance and device function tables filled through
// vkGetInstanceProcAddr / vkGetDeviceProcAddr, and VkResult errors.
// Declarations of the extension this system's headers do not carry yet
// (cooperative matrices) are our own.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace torvex::vulkan {

#define TORVEX_VK_INSTANCE_FNS(X)                 \
  X(vkDestroyInstance)                            \
  X(vkEnumeratePhysicalDevices)                   \
  X(vkGetPhysicalDeviceProperties)                \
  X(vkGetPhysicalDeviceProperties2)               \
  X(vkGetPhysicalDeviceFeatures2)                 \
  X(vkGetPhysicalDeviceQueueFamilyProperties)     \
  X(vkGetPhysicalDeviceMemoryProperties)          \
  X(vkGetPhysicalDeviceMemoryProperties2)         \
  X(vkEnumerateDeviceExtensionProperties)         \
  X(vkCreateDevice)                               \
  X(vkGetDeviceProcAddr)

#define TORVEX_VK_DEVICE_FNS(X)                   \
  X(vkDestroyDevice)                              \
  X(vkGetDeviceQueue)                             \
  X(vkDeviceWaitIdle)                             \
  X(vkCreateBuffer)                               \
  X(vkDestroyBuffer)                              \
  X(vkGetBufferMemoryRequirements)                \
  X(vkAllocateMemory)                             \
  X(vkFreeMemory)                                 \
  X(vkBindBufferMemory)                           \
  X(vkMapMemory)                                  \
  X(vkGetBufferDeviceAddress)                     \
  X(vkCreateCommandPool)                          \
  X(vkDestroyCommandPool)                         \
  X(vkResetCommandPool)                           \
  X(vkAllocateCommandBuffers)                     \
  X(vkFreeCommandBuffers)                         \
  X(vkBeginCommandBuffer)                         \
  X(vkEndCommandBuffer)                           \
  X(vkCreateFence)                                \
  X(vkDestroyFence)                               \
  X(vkResetFences)                                \
  X(vkGetFenceStatus)                             \
  X(vkWaitForFences)                              \
  X(vkCreateSemaphore)                            \
  X(vkDestroySemaphore)                           \
  X(vkWaitSemaphores)                             \
  X(vkQueueSubmit)                                \
  X(vkCreateShaderModule)                         \
  X(vkDestroyShaderModule)                        \
  X(vkCreatePipelineLayout)                       \
  X(vkDestroyPipelineLayout)                      \
  X(vkCreateComputePipelines)                     \
  X(vkDestroyPipeline)                            \
  X(vkCreateQueryPool)                            \
  X(vkDestroyQueryPool)                           \
  X(vkGetQueryPoolResults)                        \
  X(vkCmdBindPipeline)                            \
  X(vkCmdPushConstants)                           \
  X(vkCmdDispatch)                                \
  X(vkCmdPipelineBarrier)                         \
  X(vkCmdCopyBuffer)                              \
  X(vkCmdFillBuffer)                              \
  X(vkCmdUpdateBuffer)                            \
  X(vkCmdWriteTimestamp)                          \
  X(vkCmdResetQueryPool)

// Cooperative-matrix declarations (VK_KHR_cooperative_matrix).
inline constexpr VkStructureType kStructCoopMatrixFeatures = static_cast<VkStructureType>(1000506000);
inline constexpr VkStructureType kStructCoopMatrixProperties = static_cast<VkStructureType>(1000506001);
struct CoopMatrixFeatures {
  VkStructureType sType = kStructCoopMatrixFeatures;
  void* pNext = nullptr;
  VkBool32 cooperativeMatrix = VK_FALSE;
  VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};
struct CoopMatrixProperties {
  VkStructureType sType = kStructCoopMatrixProperties;
  void* pNext = nullptr;
  std::uint32_t MSize = 0, NSize = 0, KSize = 0;
  std::uint32_t AType = 0, BType = 0, CType = 0, ResultType = 0;
  VkBool32 saturatingAccumulation = VK_FALSE;
  std::uint32_t scope = 0;
};
using PfnCoopMatrixProperties = VkResult(VKAPI_PTR*)(VkPhysicalDevice, std::uint32_t*, CoopMatrixProperties*);
inline constexpr std::uint32_t kComponentF16 = 0, kComponentF32 = 1, kComponentS8 = 3, kComponentS32 = 5;
inline constexpr std::uint32_t kScopeSubgroup = 3;

// The loader's global entry points.
struct LoaderFns {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
};

struct InstanceFns {
#define TORVEX_VK_MEMBER(name) PFN_##name name = nullptr;
  TORVEX_VK_INSTANCE_FNS(TORVEX_VK_MEMBER)
  PfnCoopMatrixProperties vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR = nullptr;
};

struct DeviceFns {
  TORVEX_VK_DEVICE_FNS(TORVEX_VK_MEMBER)
  PFN_vkCmdBeginConditionalRenderingEXT vkCmdBeginConditionalRenderingEXT = nullptr;
  PFN_vkCmdEndConditionalRenderingEXT vkCmdEndConditionalRenderingEXT = nullptr;
  PFN_vkGetPipelineExecutableStatisticsKHR vkGetPipelineExecutableStatisticsKHR = nullptr;
#undef TORVEX_VK_MEMBER
};

// A Vulkan structure with every member zero but its type.
template <class T>
T vk_struct(VkStructureType type) {
  T v{};
  v.sType = type;
  return v;
}

// Opens the system's loader ("libvulkan.so.1"); it stays loaded for the
// process. The loader's error is returned as it is.
Result<LoaderFns> load_vulkan_loader();
// Keeps every shared library loaded so far (the drivers the loader opened for
// an instance among them) for the life of the process. A driver unloaded when
// its last instance goes and loaded again by the next one leaves what its
// start-up allocated behind each time, where nothing can name it.
void pin_loaded_libraries();
// Fills the instance table; a missing core entry point is an error.
Result<InstanceFns> load_instance_fns(const LoaderFns& loader, VkInstance instance);
Result<DeviceFns> load_device_fns(const InstanceFns& fns, VkDevice device);

// "VK_ERROR_...: description" of a result code.
std::string vk_result_text(VkResult r);
// The error of a failed call: kind VulkanResult, code r.
Error vk_error(VkResult r);
inline Result<void> vk_check(VkResult r) {
  if (r == VK_SUCCESS) return {};
  return std::unexpected(vk_error(r));
}

}  // namespace torvex::vulkan
