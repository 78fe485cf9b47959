// Opening a device: loader and instance, screening and the index order,
// optional parts, the logical device, the shared state and the lines
// printed; the release of the device; the conditional-rendering self-test.
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "backend/backend.hpp"
#include "backend/switches.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "vulkan/lookup_tables.hpp"
#include "vulkan/modules.hpp"
#include "vulkan/vulkan.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

// Turns a device number into a ready VulkanBackend, or into an error. Facts are read from the
// physical devices, screening and ordering pick one, its capabilities are chosen, and the logical
// device is created with the extensions and features that match them. Handles go into one shared
// VulkanDevice as they are acquired, and its destructor skips null ones, so a return halfway
// through releases what exists by then. The order of the steps matters: function tables are loaded
// before calls go through them, and the conditional-rendering self-test comes near the end because
// it records work through the finished backend.
constexpr std::uint64_t kScratchBytes = 4ull << 20;
constexpr std::uint64_t kSmallScratchBytes = 1ull << 20;
// Vulkan packs the major version from bit 22 and the minor from bit 12, so versions compare as
// plain integers. This is 4194304 + 12288 = 4206592; a 1.2 device with patch 200 reports 4202696
// and falls below it.
constexpr std::uint32_t kApi13 = (1u << 22) | (3u << 12);

// Prefix for failures up to the choice of a device. Errors from creating the logical device
// onwards do not get it.
Error init_error(Error e) { return std::move(e).context("Vulkan init"); }

// Uses the usual two calls, one for the count and one for the data. A failure gives an empty list,
// which callers read as no optional extension being present, so the device itself is not refused
// for it.
std::vector<std::string> device_extensions(const InstanceFns& f, VkPhysicalDevice p) {
  std::uint32_t n = 0;
  std::vector<std::string> out;
  if (f.vkEnumerateDeviceExtensionProperties(p, nullptr, &n, nullptr) != VK_SUCCESS) return out;
  std::vector<VkExtensionProperties> props(n);
  // Negative results are errors. VK_INCOMPLETE is positive and is accepted: the entries that
  // fitted are still valid, and n now holds how many were written, hence the resize below.
  if (f.vkEnumerateDeviceExtensionProperties(p, nullptr, &n, props.data()) < 0) return out;
  props.resize(n);
  for (const auto& e : props) out.emplace_back(e.extensionName);
  return out;
}

bool has_ext(const std::vector<std::string>& exts, std::string_view name) {
  return std::find(exts.begin(), exts.end(), name) != exts.end();
}

// Collects what screening and the capability choice need, before any logical device exists.
// Properties and features come from two pNext chains, each filled by a single call, so a chain
// must be fully linked before its call and its fields read only afterwards.
DeviceFacts read_facts(const InstanceFns& f, VkPhysicalDevice p) {
  DeviceFacts d;
  VkPhysicalDeviceProperties base{};
  f.vkGetPhysicalDeviceProperties(p, &base);
  d.name = decode_device_name(std::span<const char>(base.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE), "?");
  d.device_type = base.deviceType;
  d.api_version = base.apiVersion;
  d.vendor_id = base.vendorID;
  d.max_shared_memory = base.limits.maxComputeSharedMemorySize;
  d.max_invocations = base.limits.maxComputeWorkGroupInvocations;
  for (int i = 0; i < 3; ++i) d.max_workgroups[i] = base.limits.maxComputeWorkGroupCount[i];
  d.timestamp_period = base.limits.timestampPeriod;

  // The 1.3 structs are linked only for devices that report 1.3, since an older one need not know
  // them. The driver writes nothing into a struct left out of the chain.
  const bool v13 = base.apiVersion >= kApi13;
  auto p11 = vk_struct<VkPhysicalDeviceVulkan11Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
  auto sc = vk_struct<VkPhysicalDeviceSubgroupSizeControlProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES);
  auto drv = vk_struct<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
  auto ids = vk_struct<VkPhysicalDeviceIDProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
  auto dot = vk_struct<VkPhysicalDeviceShaderIntegerDotProductProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES);
  auto props = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  props.pNext = &p11;
  p11.pNext = &sc;
  sc.pNext = &drv;
  drv.pNext = &ids;
  if (v13) ids.pNext = &dot;
  f.vkGetPhysicalDeviceProperties2(p, &props);
  d.subgroup_size = p11.subgroupSize;
  d.min_subgroup = sc.minSubgroupSize;
  d.max_subgroup = sc.maxSubgroupSize;
  d.max_workgroup_subgroups = sc.maxComputeWorkgroupSubgroups;
  // Two separate questions: whether compute shaders may demand a given subgroup size, and, on the
  // next line, whether subgroup operations work in compute shaders at all.
  d.required_size_in_compute = (sc.requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
  d.subgroup_in_compute = (p11.subgroupSupportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
  d.subgroup_arithmetic = (p11.subgroupSupportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0;
  d.subgroup_shuffle = (p11.subgroupSupportedOperations & VK_SUBGROUP_FEATURE_SHUFFLE_BIT) != 0;
  d.driver_id = drv.driverID;
  d.driver_name = decode_device_name(std::span<const char>(drv.driverName, VK_MAX_DRIVER_NAME_SIZE), "");
  d.driver_info = decode_device_name(std::span<const char>(drv.driverInfo, VK_MAX_DRIVER_INFO_SIZE), "");
  // Vulkan fixes the device UUID at 16 bytes (VK_UUID_SIZE). It is copied raw because the index
  // order later compares devices by it.
  std::memcpy(d.uuid.data(), ids.deviceUUID, 16);
  // The v13 test comes first because the dot-product struct is filled only when it was linked
  // above.
  d.dp4_accelerated = v13 && dot.integerDotProduct4x8BitPackedSignedAccelerated;

  auto f11 = vk_struct<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
  auto f12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto f13 = vk_struct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
  auto feats = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  feats.pNext = &f11;
  f11.pNext = &f12;
  if (v13) f12.pNext = &f13;
  const auto exts = device_extensions(f, p);
  auto coherent = vk_struct<VkPhysicalDeviceCoherentMemoryFeaturesAMD>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COHERENT_MEMORY_FEATURES_AMD);
  auto cond = vk_struct<VkPhysicalDeviceConditionalRenderingFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT);
  // Points at the pNext slot where the next optional struct goes. With both extensions on a 1.3
  // device the chain ends f13, coherent, cond; with conditional rendering alone, cond hangs
  // directly on f13.
  void** tail = v13 ? &f13.pNext : &f12.pNext;
  d.has_device_coherent = has_ext(exts, "VK_AMD_device_coherent_memory");
  d.has_conditional_rendering = has_ext(exts, "VK_EXT_conditional_rendering");
  if (d.has_device_coherent) {
    *tail = &coherent;
    tail = &coherent.pNext;
  }
  if (d.has_conditional_rendering) {
    *tail = &cond;
    tail = &cond.pNext;
  }
  f.vkGetPhysicalDeviceFeatures2(p, &feats);
  // The values are matched to the fields by position, so this list must keep the order in which
  // the features type declares them. A swapped pair would still compile.
  d.features = {feats.features.shaderInt16 != 0,  feats.features.shaderInt64 != 0, feats.features.shaderFloat64 != 0,
                f11.storageBuffer16BitAccess != 0, f12.bufferDeviceAddress != 0,    f12.storageBuffer8BitAccess != 0,
                f12.shaderInt8 != 0,               f12.shaderFloat16 != 0,          f12.vulkanMemoryModel != 0,
                f12.vulkanMemoryModelDeviceScope != 0, f13.subgroupSizeControl != 0, f13.computeFullSubgroups != 0,
                f13.shaderIntegerDotProduct != 0};
  // An advertised extension and an enabled feature are separate facts. When the extension is
  // absent, its struct was not linked and this reads its initial value.
  d.device_coherent_feature = coherent.deviceCoherentMemory != 0;
  d.conditional_rendering_feature = cond.conditionalRendering != 0;
  d.has_memory_budget = has_ext(exts, "VK_EXT_memory_budget");
  d.has_pipeline_executable = has_ext(exts, "VK_KHR_pipeline_executable_properties");
  d.has_coop_matrix = has_ext(exts, "VK_KHR_cooperative_matrix");
  // The extension name alone is not enough: the entry point is looked up separately and may be
  // null, in which case the list of shapes stays empty.
  if (d.has_coop_matrix && f.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR) {
    std::uint32_t n = 0;
    if (f.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR(p, &n, nullptr) == VK_SUCCESS) {
      std::vector<CoopMatrixProperties> shapes(n);
      // As with the extensions, a partial list is accepted and cut to the count written.
      if (f.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR(p, &n, shapes.data()) >= 0) {
        shapes.resize(n);
        for (const auto& s : shapes)
          d.coop_shapes.push_back({s.MSize, s.NSize, s.KSize, s.AType, s.BType, s.CType, s.ResultType, s.scope});
      }
    }
  }
  return d;
}

void print(std::string_view line) { log_line(line); }

}  // namespace

// Also cleans up after an open that stopped halfway, which is why the handles are tested one by
// one. Children go before the device and the device before the instance, as Vulkan requires.
VulkanDevice::~VulkanDevice() {
  if (device != VK_NULL_HANDLE) {
    // The query pool exists only when profiling was switched on, so it doubles as the signal to
    // write the report. The timestamp period converts ticks to nanoseconds.
    if (query_pool != VK_NULL_HANDLE) {
      const std::string report = profile_report(rec.prof_stats, caps.timestamp_period);
      (void)std::fwrite(report.data(), 1, report.size(), stderr);
    }
    // Objects still used by submitted work must not be destroyed, so the device has to be idle
    // before the first release below.
    fn.vkDeviceWaitIdle(device);
    // The staging and mailbox memory stays mapped for the life of the device; freeing the memory
    // unmaps it, so no separate unmap is needed.
    if (staging != VK_NULL_HANDLE) fn.vkDestroyBuffer(device, staging, nullptr);
    if (staging_memory != VK_NULL_HANDLE) fn.vkFreeMemory(device, staging_memory, nullptr);
    if (mailbox != VK_NULL_HANDLE) fn.vkDestroyBuffer(device, mailbox, nullptr);
    if (mailbox_memory != VK_NULL_HANDLE) fn.vkFreeMemory(device, mailbox_memory, nullptr);
    if (query_pool != VK_NULL_HANDLE) fn.vkDestroyQueryPool(device, query_pool, nullptr);
    if (fence != VK_NULL_HANDLE) fn.vkDestroyFence(device, fence, nullptr);
    // Destroying a pool also frees the command buffers allocated from it.
    for (VkCommandPool pool : {batch_pool, graph_pool, side_pool})
      if (pool != VK_NULL_HANDLE) fn.vkDestroyCommandPool(device, pool, nullptr);
    for (VkSemaphore s : {main_sem, side_sem})
      if (s != VK_NULL_HANDLE) fn.vkDestroySemaphore(device, s, nullptr);
    for (const auto& [key, p] : pipelines) fn.vkDestroyPipeline(device, p, nullptr);
    if (layout != VK_NULL_HANDLE) fn.vkDestroyPipelineLayout(device, layout, nullptr);
    fn.vkDestroyDevice(device, nullptr);
  }
  if (instance != VK_NULL_HANDLE) ifn.vkDestroyInstance(instance, nullptr);
}

// Shorthand for vk_open_with in which the CUDA order is the one option set and the others keep
// their defaults.
Result<std::unique_ptr<Backend>> vk_open(std::uint32_t index, CudaDeviceOrder cuda_order) {
  VkOpenOptions options;
  options.cuda_order = std::move(cuda_order);
  return vk_open_with(index, options);
}

// The device is held by a shared pointer from the start. Until the function tables are loaded,
// error paths must destroy the instance or device themselves and null the handle; after that a
// plain return is enough, because the destructor has the functions it needs.
Result<std::unique_ptr<Backend>> vk_open_with(std::uint32_t index, const VkOpenOptions& options) {
  // 1. Cache modes.
  const KvMode kk = kv_mode_k(), kvv = kv_mode_v();
  // Cache modes numbered 4 and up are the turbo ones; the argument checks in the norms and in
  // kv_store use the same threshold. One turbo side, keys or values, is enough to be refused here
  // without the switch.
  auto turbo = [](KvMode m) { return static_cast<int>(m) >= 4; };
  if ((turbo(kk) || turbo(kvv)) && !run_switch("TORVEX_VK_TURBO"))
    return fail("--kv turbo* is not ready on Vulkan yet; use the CUDA backend or --kv q8/q4");
  // A single side that is not f16 is enough to refuse the combination. Both checks run before the
  // loader is touched, so there is nothing to release.
  if ((kk != KvMode::F16 || kvv != KvMode::F16) && run_switch("TORVEX_LLAMA_NUMERICS"))
    return fail("--kv q8/q4/turbo* does not combine with --llama-numerics (its attention reads f16 KV)");
  const VkSwitches sw = read_vk_switches();

  // 3-4. Loader and instance.
  auto loader = load_vulkan_loader();
  if (!loader) return std::unexpected(init_error(std::move(loader).error()));
  auto dev = std::make_shared<VulkanDevice>();
  VulkanDevice& d = *dev;
  d.options = options;
  {
    auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "";
    app.pEngineName = "";
    app.apiVersion = kApi13;
    auto ci = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ci.pApplicationInfo = &app;
    const VkResult r = loader->vkCreateInstance(&ci, nullptr, &d.instance);
    if (r != VK_SUCCESS) {
      // After a failed call the handle must be null, or the destructor would call
      // vkDestroyInstance through a table that has not been filled.
      d.instance = VK_NULL_HANDLE;
      return std::unexpected(init_error(vk_error(r)));
    }
    pin_loaded_libraries();
  }
  auto ifn = load_instance_fns(*loader, d.instance);
  if (!ifn) {
    // d.ifn is still empty here, so the destroy function is fetched directly from the loader.
    // Nulling the handle then keeps the destructor from using the empty table.
    PFN_vkDestroyInstance destroy = reinterpret_cast<PFN_vkDestroyInstance>(
        loader->vkGetInstanceProcAddr(d.instance, "vkDestroyInstance"));
    if (destroy) destroy(d.instance, nullptr);
    d.instance = VK_NULL_HANDLE;
    return std::unexpected(init_error(std::move(ifn).error()));
  }
  d.ifn = *ifn;

  // 5-6. List and screen.
  std::vector<VkPhysicalDevice> physical;
  {
    std::uint32_t n = 0;
    VkResult r;
    // The set of devices can change between the count and the fill. If it grew, the fill returns
    // VK_INCOMPLETE and both calls are repeated: counted 2, found 3, counted again as 3.
    do {
      r = d.ifn.vkEnumeratePhysicalDevices(d.instance, &n, nullptr);
      if (r != VK_SUCCESS) break;
      physical.resize(n);
      r = d.ifn.vkEnumeratePhysicalDevices(d.instance, &n, physical.data());
    } while (r == VK_INCOMPLETE);
    // An enumeration error is not returned by itself. It leaves an empty list, which ends as the
    // "no usable Vulkan device" error below with 0 usable.
    if (r != VK_SUCCESS) physical.clear();
    // If devices vanished between the calls, n is now smaller than the vector, and the tail holds
    // no valid handles.
    physical.resize(std::min<std::size_t>(physical.size(), n));
  }
  std::vector<DeviceFacts> facts;
  std::vector<Candidate> candidates;
  std::vector<std::string> rejections;
  for (std::size_t i = 0; i < physical.size(); ++i) {
    // Facts are kept for rejected devices too, so facts[i] and physical[i] stay in step and a
    // candidate can carry i as its link to both. The reference taken next holds only until the
    // following push_back.
    facts.push_back(read_facts(d.ifn, physical[i]));
    const DeviceFacts& f = facts.back();
    if (auto why = screen_device(f, sw.allow_cpu))
      rejections.push_back(fmt::format("{}: {}", f.name, *why));
    else
      candidates.push_back(Candidate{f.name, f.device_type, f.uuid, i});
  }
  // 7-9. Order.
  order_candidates(candidates);
  // Collected after the sort, because the positions that index_order returns are used as positions
  // in the sorted candidates.
  std::vector<DeviceUuid> uuids;
  for (const auto& c : candidates) uuids.push_back(c.uuid);
  const auto order = index_order(uuids, options.cuda_order);
  // 10. The slot.
  if (index >= order.size() || !order[index]) {
    // Rejections are joined into the message so the user sees why a device is missing. Asking for
    // index 1 with one usable and one rejected device gives "no usable Vulkan device 1 (1 usable;
    // name: reason)".
    std::string joined;
    for (std::size_t i = 0; i < rejections.size(); ++i) {
      if (i) joined += "; ";
      joined += rejections[i];
    }
    d.ifn.vkDestroyInstance(d.instance, nullptr);
    d.instance = VK_NULL_HANDLE;
    return std::unexpected(
        init_error(Error(fmt::format("no usable Vulkan device {} ({} usable; {})", index, candidates.size(), joined))));
  }
  // Three numberings meet here: the requested index, the position among the candidates and the
  // position in the driver's list. If order[0] is 1 and candidates[1].listed is 2, index 0 opens
  // physical[2].
  const Candidate& chosen = candidates[*order[index]];
  d.phys = physical[chosen.listed];
  d.facts = facts[chosen.listed];
  // Refers to the copy inside the device, not to the local vector, so it stays valid as long as
  // the device does.
  const DeviceFacts& f = d.facts;
  d.name = f.name;
  print(fmt::format("vulkan device {}: {}", index, f.name));
  if (needs_admission(f)) print(admission_note(f));

  // 11. Queue families.
  std::uint32_t qn = 0;
  d.ifn.vkGetPhysicalDeviceQueueFamilyProperties(d.phys, &qn, nullptr);
  std::vector<VkQueueFamilyProperties> families(qn);
  d.ifn.vkGetPhysicalDeviceQueueFamilyProperties(d.phys, &qn, families.data());
  // The first family with compute support wins, even if it also does graphics.
  std::optional<std::uint32_t> compute;
  for (std::uint32_t i = 0; i < qn; ++i)
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      compute = i;
      break;
    }
  if (!compute) return fail("no compute queue");
  d.compute_family = *compute;

  // 12. Optional parts.
  Capabilities& c = d.caps;
  // c is a reference into the device, so later changes, such as turning conditional rendering off,
  // are seen by everything that reads d.caps.
  c = choose_capabilities(f, sw);
  c.llama_numerics = llama_numerics();
  c.kv_k = static_cast<std::uint32_t>(kk);
  c.kv_v = static_cast<std::uint32_t>(kvv);
  if (c.amd_no_coherent) print(kAmdNoCoherentWarning);

  // 13. Transfer queue.
  std::vector<std::uint32_t> family_flags;
  // One entry per family in family order, so the position chosen is itself a queue family index.
  for (const auto& fam : families) family_flags.push_back(fam.queueFlags);
  const auto transfer = choose_transfer_family(family_flags, sw);
  d.has_transfer = transfer.has_value();
  // Without a separate transfer family this falls back to the compute family. The side pool below
  // can then be created the same way in both cases.
  d.transfer_family = transfer.value_or(d.compute_family);
  d.families = {d.compute_family, d.transfer_family};

  // 14. The logical device.
  std::vector<const char*> exts;
  // Each extension is enabled by the same flag that links its feature struct further down. The two
  // must agree, as Vulkan does not allow an extension's feature without the extension; the memory
  // budget has no feature struct.
  if (c.memory_budget) exts.push_back("VK_EXT_memory_budget");
  if (c.coop_f16) exts.push_back("VK_KHR_cooperative_matrix");
  if (c.device_coherent) exts.push_back("VK_AMD_device_coherent_memory");
  if (c.conditional_rendering) exts.push_back("VK_EXT_conditional_rendering");
  if (c.pipeline_stats) exts.push_back("VK_KHR_pipeline_executable_properties");
  // vkCreateDevice fails if a requested feature is unsupported, so everything set unconditionally
  // here is a hard requirement on the chosen device. That includes the 1.3 struct, which is linked
  // without a version test.
  auto feats = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  feats.features.shaderFloat64 = VK_TRUE;
  feats.features.shaderInt64 = VK_TRUE;
  feats.features.shaderInt16 = VK_TRUE;
  auto f11 = vk_struct<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
  f11.storageBuffer16BitAccess = VK_TRUE;
  auto f12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  f12.storageBuffer8BitAccess = VK_TRUE;
  f12.shaderFloat16 = VK_TRUE;
  f12.shaderInt8 = VK_TRUE;
  // Needed by the two timeline semaphores created below. Vulkan 1.2 makes this feature mandatory,
  // and read_facts does not collect it.
  f12.timelineSemaphore = VK_TRUE;
  f12.bufferDeviceAddress = VK_TRUE;
  f12.vulkanMemoryModel = VK_TRUE;
  f12.vulkanMemoryModelDeviceScope = VK_TRUE;
  auto f13 = vk_struct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
  f13.subgroupSizeControl = VK_TRUE;
  f13.computeFullSubgroups = VK_TRUE;
  f13.shaderIntegerDotProduct = VK_TRUE;
  f13.maintenance4 = VK_TRUE;  // workgroup sizes from specialisation constants (LocalSizeId); required in 1.3
  CoopMatrixFeatures coop_feat;
  coop_feat.cooperativeMatrix = VK_TRUE;
  auto exec_feat = vk_struct<VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR);
  exec_feat.pipelineExecutableInfo = VK_TRUE;
  auto coherent_feat = vk_struct<VkPhysicalDeviceCoherentMemoryFeaturesAMD>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COHERENT_MEMORY_FEATURES_AMD);
  coherent_feat.deviceCoherentMemory = VK_TRUE;
  auto cond_feat = vk_struct<VkPhysicalDeviceConditionalRenderingFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT);
  cond_feat.conditionalRendering = VK_TRUE;
  feats.pNext = &f11;
  f11.pNext = &f12;
  f12.pNext = &f13;
  // Optional structs are appended behind f13 one at a time. With cooperative matrices and
  // conditional rendering the chain ends f13, coop_feat, cond_feat; both the structs and the chain
  // must live until vkCreateDevice returns.
  void** tail = &f13.pNext;
  auto chain = [&](auto& s, void** next) {
    *tail = &s;
    tail = next;
  };
  if (c.coop_f16) chain(coop_feat, &coop_feat.pNext);
  if (c.pipeline_stats) chain(exec_feat, &exec_feat.pNext);
  if (c.device_coherent) chain(coherent_feat, &coherent_feat.pNext);
  if (c.conditional_rendering) chain(cond_feat, &cond_feat.pNext);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queues[2] = {vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO),
                                       vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO)};
  queues[0].queueFamilyIndex = d.compute_family;
  queues[0].queueCount = 1;
  queues[0].pQueuePriorities = &priority;
  queues[1].queueFamilyIndex = d.transfer_family;
  queues[1].queueCount = 1;
  queues[1].pQueuePriorities = &priority;
  auto dci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  dci.pNext = &feats;
  // Both entries are filled in, but without a transfer family they name the same family, which
  // Vulkan forbids in one request. The count then hides the second.
  dci.queueCreateInfoCount = d.has_transfer ? 2 : 1;
  dci.pQueueCreateInfos = queues;
  dci.enabledExtensionCount = static_cast<std::uint32_t>(exts.size());
  dci.ppEnabledExtensionNames = exts.data();
  if (const VkResult r = d.ifn.vkCreateDevice(d.phys, &dci, nullptr, &d.device); r != VK_SUCCESS) {
    d.device = VK_NULL_HANDLE;
    return std::unexpected(vk_error(r).context(fmt::format("create device {}", f.name)));
  }
  auto dfn = load_device_fns(d.ifn, d.device);
  if (!dfn) {
    // d.fn is not filled yet, so the destructor could not wait for or destroy this device. It is
    // destroyed here through a pointer looked up for the purpose, and the instance is left to the
    // destructor.
    auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(d.ifn.vkGetDeviceProcAddr(d.device, "vkDestroyDevice"));
    if (destroy) destroy(d.device, nullptr);
    d.device = VK_NULL_HANDLE;
    return std::unexpected(std::move(dfn).error());
  }
  d.fn = *dfn;

  // 15. Queues, side pool, semaphores, memory properties.
  d.fn.vkGetDeviceQueue(d.device, d.compute_family, 0, &d.compute_queue);
  if (d.has_transfer) d.fn.vkGetDeviceQueue(d.device, d.transfer_family, 0, &d.transfer_queue);
  // Command buffers from a pool may be submitted only to queues of its family, so the side pool
  // takes the transfer family while the batch and graph pools take the compute family.
  auto make_pool = [&](std::uint32_t family, VkCommandPool* pool) -> Result<void> {
    auto pi = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = family;
    return vk_check(d.fn.vkCreateCommandPool(d.device, &pi, nullptr, pool));
  };
  TRY(make_pool(d.transfer_family, &d.side_pool));
  for (VkSemaphore* s : {&d.main_sem, &d.side_sem}) {
    auto ti = vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    // A timeline semaphore carries a counter that only grows, starting at 0, so one semaphore can
    // mark the completion of many submissions.
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    ti.initialValue = 0;
    auto si = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    si.pNext = &ti;
    TRY(vk_check(d.fn.vkCreateSemaphore(d.device, &si, nullptr, s)));
  }
  d.ifn.vkGetPhysicalDeviceMemoryProperties(d.phys, &d.memory);

  // 16. Shared-memory limit.
  c.smem_limit = TRY(choose_smem_limit(f, sw));

  // 17. Pools, fence, pipeline layout.
  TRY(make_pool(d.compute_family, &d.batch_pool));
  TRY(make_pool(d.compute_family, &d.graph_pool));
  {
    auto fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    TRY(vk_check(d.fn.vkCreateFence(d.device, &fi, nullptr, &d.fence)));
    // The layout has no descriptor sets: shaders get buffers as 64-bit addresses inside these 128
    // bytes, the minimum size Vulkan guarantees. The largest block built in ops.cpp for a direct
    // dispatch or norm, that of the norm, takes 112.
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
    auto li = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    TRY(vk_check(d.fn.vkCreatePipelineLayout(d.device, &li, nullptr, &d.layout)));
  }
  // 18. Profiler queries.
  if (sw.prof) {
    auto qi = vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kQueryCount;
    TRY(vk_check(d.fn.vkCreateQueryPool(d.device, &qi, nullptr, &d.query_pool)));
  }
  // 19. Conditional-rendering entry points.
  if (c.conditional_rendering && (!d.fn.vkCmdBeginConditionalRenderingEXT || !d.fn.vkCmdEndConditionalRenderingEXT))
    c.conditional_rendering = false;

  // 20. Staging buffer and combine mailbox.
  {
    const Allocation s = TRY(vk_allocate(d, kStagingBytes, MemoryKind::Staging));
    // The handles are stored before mapping, so if the mapping fails the destructor still frees
    // them.
    d.staging = s.buffer;
    d.staging_memory = s.memory;
    void* host = nullptr;
    TRY(vk_check(d.fn.vkMapMemory(d.device, d.staging_memory, 0, VK_WHOLE_SIZE, 0, &host)));
    d.staging_host = static_cast<std::uint8_t*>(host);
    // Twelve bytes are three 32-bit words, visible to the host through the mapping and to shaders
    // through mailbox_addr.
    const Allocation m = TRY(vk_allocate(d, 12, MemoryKind::Pinned));
    d.mailbox = m.buffer;
    d.mailbox_memory = m.memory;
    TRY(vk_check(d.fn.vkMapMemory(d.device, d.mailbox_memory, 0, VK_WHOLE_SIZE, 0, &host)));
    d.mailbox_host = static_cast<std::uint32_t*>(host);
    // Fresh memory has undefined contents. The words must start at zero, since the combine reports
    // a miss by setting one and the self-test adds to the first.
    std::memset(d.mailbox_host, 0, 12);
    auto ai = vk_struct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
    ai.buffer = d.mailbox;
    d.mailbox_addr = d.fn.vkGetBufferDeviceAddress(d.device, &ai);
  }

  // 21. The back-end object with its scratch and lookup-table buffers.
  GpuBuffer scratch = TRY(vk_create_buffer(dev, kScratchBytes, MemoryKind::DeviceLocal)).first;
  GpuBuffer small = TRY(vk_create_buffer(dev, kSmallScratchBytes, MemoryKind::DeviceLocal)).first;
  const LookupTables tables = vk_lookup_tables();
  GpuBuffer table_buf = TRY(vk_create_buffer(dev, tables.blob.size(), MemoryKind::DeviceLocal)).first;
  // The upload needs the buffer before it is moved into the backend on the next line.
  TRY(vk_upload(d, tables.blob.data(), tables.blob.size(), table_buf, 0));
  auto backend = std::make_unique<VulkanBackend>(dev, std::move(scratch), std::move(table_buf), std::move(small));

  // 22. Conditional rendering must pass its self-test.
  if (c.conditional_rendering) {
    // Two outcomes are kept apart: an error while running the test fails the whole open, while a
    // test that ran and gave the wrong answer just turns the feature off.
    const bool passed = TRY(vk_conditional_selftest(*backend));
    if (!passed) {
      {
        std::lock_guard lock(d.mu);
        d.rec.selftest_failed = true;
      }
      c.conditional_rendering = false;
      print(
          "note: Vulkan conditional rendering failed its self-test; a CPU expert worker that is slow on a layer will "
          "be an error");
    }
  }
  // 23-24. What was found.
  print(capability_line(f, c));
  if (!c.coop_f16) print(prefill_line(c));
  return std::unique_ptr<Backend>(std::move(backend));
}

// Checks that commands are really skipped once the mailbox word is set and run again once it is
// cleared. The buffer holds the source value in float 0, the write that must be skipped in float 1
// and the write that must happen in float 2.
Result<bool> vk_conditional_selftest(VulkanBackend& b) {
  VulkanDevice& d = b.device();
  auto [buf, host] = TRY(vk_create_buffer(b.shared_device(), 16, MemoryKind::Staging));
  float* floats = static_cast<float*>(host);
  floats[0] = 1.0f;
  // Adds 1.0f to the first mailbox word, which was zero. The bits of 1.0f are not zero, so the
  // word counts as set for the condition that is restarted next.
  TRY(vk_dispatch(d, "add", {}, {1, 1, 1}, {push_u64(d.mailbox_addr), push_u64(buf.addr), push_u32(1)}));
  {
    // vk_restart_condition is called with the device lock held, whereas the dispatches around it
    // are called without it.
    std::lock_guard lock(d.mu);
    TRY(vk_restart_condition(d));
  }
  TRY(vk_dispatch(d, "add", {}, {1, 1, 1}, {push_u64(buf.addr + 4), push_u64(buf.addr), push_u32(1)}));
  // The host may read the mapped results only after the GPU has finished.
  TRY(vk_sync(d));
  const bool miss = vk_take_combine_miss(d);
  const float skipped = floats[1];
  {
    std::lock_guard lock(d.mu);
    // Taking the miss must have cleared the word, so from this restart on commands are expected to
    // run again.
    TRY(vk_restart_condition(d));
  }
  TRY(b.add(buf.addr + 8, buf.addr, 1));
  TRY(vk_sync(d));
  const float ran = floats[2];
  const bool second = vk_take_combine_miss(d);
  // A pass needs all four: the first miss was seen, float 1 stayed 0, float 2 became 0 + 1 = 1,
  // and no second miss was left behind.
  return miss && skipped == 0.0f && ran == 1.0f && !second;
}

}  // namespace torvex::vulkan
