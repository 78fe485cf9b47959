/*
 * Resolves Vulkan entry points at run time in stages that depend on each other: the loader library
 * yields the function that creates an instance, the instance fills its table, and that table's
 * vkGetDeviceProcAddr fills the device table. A missing required function ends its stage with an
 * error naming it, while extension functions may stay null and have to be tested before use. Apart
 * from that chain, loaded libraries can be pinned in memory, and result codes are turned into text
 * and errors.
 */
#include "vulkan/vk_api.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace torvex::vulkan {

Result<LoaderFns> load_vulkan_loader() {
  // RTLD_NOW binds every symbol at once, so an unusable library fails here and not at a later
  // call; RTLD_LOCAL keeps its symbols out of other libraries' lookups.
  void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror clears its message when read, so it is called once and kept; it can also return
    // null.
    const char* why = ::dlerror();
    return fail("load libvulkan.so.1: {}", why ? why : "unknown loader error");
  }
  LoaderFns f;
  f.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  if (!f.vkGetInstanceProcAddr) return fail("libvulkan.so.1 has no vkGetInstanceProcAddr");
  // A null instance is valid only for global commands such as vkCreateInstance; the others need a
  // real instance and are loaded later.
  f.vkCreateInstance =
      reinterpret_cast<PFN_vkCreateInstance>(f.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!f.vkCreateInstance) return fail("libvulkan.so.1 has no vkCreateInstance");
  return f;
}

void pin_loaded_libraries() {
  // Names are copied during the walk and opened after it, so the list of libraries is not touched
  // while it is being iterated. RTLD_NODELETE then keeps each one mapped even when its other users
  // close it.
  std::vector<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // The main program is reported with an empty name and is skipped.
        if (info->dlpi_name && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        // A non-zero value would stop the walk early.
        return 0;
      },
      &names);
  // RTLD_NOLOAD takes only what is already there; the handles are never closed.
  for (const std::string& name : names) ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

Result<InstanceFns> load_instance_fns(const LoaderFns& loader, VkInstance instance) {
  InstanceFns f;
// The return inside the macro leaves the enclosing function, so the first missing name ends the
// load. For vkCreateDevice it casts to PFN_vkCreateDevice and looks up the text "vkCreateDevice".
#define TORVEX_VK_LOAD(name)                                                              \
  f.name = reinterpret_cast<PFN_##name>(loader.vkGetInstanceProcAddr(instance, #name));   \
  if (!f.name) return fail("the Vulkan loader has no {}", #name);
  TORVEX_VK_INSTANCE_FNS(TORVEX_VK_LOAD)
#undef TORVEX_VK_LOAD
  f.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR = reinterpret_cast<PfnCoopMatrixProperties>(
      loader.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR"));
  // The cooperative-matrix query was loaded outside the macro, so it may be null in a successful
  // result.
  return f;
}

// Pointers obtained this way belong to this device and skip the loader's per-call dispatch; don't
// use them with another device.
Result<DeviceFns> load_device_fns(const InstanceFns& fns, VkDevice device) {
  DeviceFns f;
#define TORVEX_VK_LOAD(name)                                                       \
  f.name = reinterpret_cast<PFN_##name>(fns.vkGetDeviceProcAddr(device, #name));   \
  if (!f.name) return fail("the Vulkan device has no {}", #name);
  TORVEX_VK_DEVICE_FNS(TORVEX_VK_LOAD)
#undef TORVEX_VK_LOAD
  f.vkCmdBeginConditionalRenderingEXT = reinterpret_cast<PFN_vkCmdBeginConditionalRenderingEXT>(
      fns.vkGetDeviceProcAddr(device, "vkCmdBeginConditionalRenderingEXT"));
  f.vkCmdEndConditionalRenderingEXT = reinterpret_cast<PFN_vkCmdEndConditionalRenderingEXT>(
      fns.vkGetDeviceProcAddr(device, "vkCmdEndConditionalRenderingEXT"));
  f.vkGetPipelineExecutableStatisticsKHR = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
      fns.vkGetDeviceProcAddr(device, "vkGetPipelineExecutableStatisticsKHR"));
  // The conditional-rendering and pipeline-statistics functions come from extensions and are not
  // checked, so callers test them for null.
  return f;
}

std::string vk_result_text(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS: the command completed";
    case VK_NOT_READY: return "VK_NOT_READY: a fence or query is not complete yet";
    case VK_TIMEOUT: return "VK_TIMEOUT: a wait did not complete in the given time";
    case VK_INCOMPLETE: return "VK_INCOMPLETE: the result array was too small for every value";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY: a host memory allocation failed";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY: a device memory allocation failed";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED: an object could not be initialised for an implementation-specific reason";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST: the logical or physical device was lost";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED: mapping a memory object failed";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT: a requested layer is not present";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT: a requested extension is not supported";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT: a requested feature is not supported";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER: the requested Vulkan version is not supported by the driver";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS: too many objects of this type exist already";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED: the format is not supported on this device";
    case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL: a pool allocation failed through fragmentation";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY: a pool memory allocation failed";
    case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "VK_ERROR_INVALID_EXTERNAL_HANDLE: an external handle is not valid";
    case VK_ERROR_FRAGMENTATION: return "VK_ERROR_FRAGMENTATION: a descriptor pool creation failed through fragmentation";
    case VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS:
      return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS: a buffer creation or allocation failed because the requested address is not available";
    case VK_PIPELINE_COMPILE_REQUIRED: return "VK_PIPELINE_COMPILE_REQUIRED: a pipeline would have to be compiled";
    // Codes without a case keep their number in the text, so they can still be looked up.
    default: return fmt::format("VkResult {}: an unknown result code", static_cast<int>(r));
  }
}

// The numeric code travels beside the text, so a caller can compare it without parsing:
// VK_ERROR_DEVICE_LOST stays -4.
Error vk_error(VkResult r) { return Error(vk_result_text(r), ErrorKind::VulkanResult, static_cast<std::int64_t>(r)); }

}  // namespace torvex::vulkan
