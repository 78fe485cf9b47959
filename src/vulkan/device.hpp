// The opened Vulkan device (VulkanDevice) shared by every VulkanBackend on
// it, and the internal steps of memory, recording, submission, pipelines and
// profiling that the Backend operations are made of. One mutex per device
// guards everything that changes after opening; steps named "locked" expect
// it held. Capability fields are fixed at opening and read without it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "vulkan/facts.hpp"
#include "vulkan/modules.hpp"
#include "vulkan/spv_smem.hpp"
#include "vulkan/vk_api.hpp"

namespace torvex::vulkan {

// ---- Memory kinds

enum class MemoryKind { DeviceLocal, Staging, Pinned };
inline constexpr VkMemoryPropertyFlags kDeviceCoherentAmd = 0x40, kDeviceUncachedAmd = 0x80;
// The wanted flag sets of a kind, in the order they are tried.
std::vector<VkMemoryPropertyFlags> memory_kind_lists(MemoryKind kind, bool integrated, bool device_coherent);
// The first allowed memory type that carries every wanted flag and no AMD
// coherence flag it does not want, starting the scan at `from`.
std::optional<std::uint32_t> match_memory_type(const VkPhysicalDeviceMemoryProperties& props,
                                               std::uint32_t allowed_bits, VkMemoryPropertyFlags wanted,
                                               std::uint32_t from);

// ---- Push constants

struct PushArg {
  std::uint64_t bits = 0;
  std::uint8_t size = 4;  // 4 or 8
};
inline PushArg push_u32(std::uint32_t v) { return {v, 4}; }
inline PushArg push_i32(std::int32_t v) { return {static_cast<std::uint32_t>(v), 4}; }
PushArg push_f32(float v);
inline PushArg push_u64(std::uint64_t v) { return {v, 8}; }
PushArg push_f64(double v);

struct PushBytes {
  std::array<std::uint8_t, 128> data{};
  std::uint32_t size = 0;
};
// 4-byte values at the current end, 8-byte values after zero padding to a
// multiple of 8. None when the total passes 128 bytes (the overflowing
// size in `overflow`).
std::optional<PushBytes> pack_push_args(std::span<const PushArg> args, std::uint32_t* overflow = nullptr);

// ---- Profiler

struct ProfileStat {
  std::uint64_t ticks = 0;
  std::uint64_t calls = 0;
};
// The module name, or a typed label for a few weight types.
std::string profile_label(std::string_view module, std::span<const std::uint32_t> values);
// Adds one collection window (start/end pairs per label) to the sums.
void add_profile_window(std::unordered_map<std::string, ProfileStat>& stats, std::span<const std::string> labels,
                        std::span<const std::uint64_t> stamps);
// The report text (header and one row per label, each ending in a newline).
std::string profile_report(const std::unordered_map<std::string, ProfileStat>& stats, float period_ns);

// ---- The device

struct PendingCopy {
  std::uint64_t start = 0, end = 0, side_value = 0;
};

struct BufferEntry {
  VkBuffer buffer = VK_NULL_HANDLE;
  std::uint64_t len = 0;
};

struct PipelineKey {
  std::string name;
  std::vector<std::uint32_t> values;
};
// A key to look a pipeline up with, without copying it.
struct PipelineKeyView {
  std::string_view name;
  std::span<const std::uint32_t> values;
};
struct PipelineKeyHash {
  using is_transparent = void;
  std::size_t operator()(const PipelineKeyView& k) const;
  std::size_t operator()(const PipelineKey& k) const { return (*this)(PipelineKeyView{k.name, k.values}); }
};
struct PipelineKeyEqual {
  using is_transparent = void;
  static PipelineKeyView view(const PipelineKey& k) { return {k.name, k.values}; }
  static PipelineKeyView view(const PipelineKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const PipelineKeyView x = view(a), y = view(b);
    return x.name == y.name && std::equal(x.values.begin(), x.values.end(), y.values.begin(), y.values.end());
  }
};

// Mutable recording state, under the device lock.
struct CommandRecorder {
  // Batches.
  VkCommandBuffer batch = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> batch_free, batch_in_flight, submit_list, submitting;
  std::uint64_t batch_requests = 0;
  // Conditional rendering.
  VkCommandBuffer cond_open_on = VK_NULL_HANDLE;
  bool condition_active = false;
  bool selftest_failed = false;
  // Graphs.
  bool capturing = false;
  VkCommandBuffer graph_cmd = VK_NULL_HANDLE;
  std::unordered_map<GraphKey, VkCommandBuffer> graphs;
  // Side batches.
  VkCommandBuffer side = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> side_free, side_in_flight;
  std::uint64_t side_bytes = 0;
  std::uint64_t side_start = 0;
  std::vector<PendingCopy> pending;
  // Counters.
  std::uint64_t main_counter = 0;
  std::uint64_t side_counter = 0;
  std::uint64_t side_waits_main = 0;  // main value the next side submission waits for
  std::uint64_t main_waits_side = 0;  // side value the next main submission waits for (0: none)
  std::uint64_t last_beside = 0;
  // Flags.
  bool submitted_since_wait = false;
  bool in_parallel = false;
  bool in_beside = false;
  bool staging_in_batch = false;
  bool combine_miss = false;
  // Staging.
  std::uint64_t cursor = 0;
  std::uint64_t requests_at_last_stage = 0;
  std::uint64_t staged_since_submit = 0;
  // Words the host knows without a device read: the first word of its last
  // few small uploads, and words it has read back (address, value).
  std::array<std::optional<std::pair<std::uint64_t, std::uint32_t>>, 4> known_words;
  std::size_t known_next = 0;
  // Profiler.
  std::vector<std::string> prof_labels;
  std::unordered_map<std::string, ProfileStat> prof_stats;
};

inline constexpr std::uint64_t kStagingBytes = 64ull << 20;
inline constexpr std::uint64_t kSubmitEvery = 4ull << 20;
inline constexpr std::uint64_t kInlineUploadMax = 65536;
// Uploads up to this size leave their first word known to the host (the
// step words a prompt-attention launch reads to plan its work).
inline constexpr std::uint64_t kKnownUploadMax = 64;

// The known word at `addr`, if any. The caller holds the device lock.
inline std::optional<std::uint32_t> known_word(const CommandRecorder& rec, std::uint64_t addr) {
  for (const auto& e : rec.known_words)
    if (e && e->first == addr) return e->second;
  return std::nullopt;
}

// Forgets every known word that bytes [addr, addr + n) overwrite.
inline void forget_words(CommandRecorder& rec, std::uint64_t addr, std::uint64_t n) {
  for (auto& e : rec.known_words)
    if (e && e->first + 4 > addr && e->first < addr + n) e.reset();
}

inline void remember_word(CommandRecorder& rec, std::uint64_t addr, std::uint32_t value) {
  forget_words(rec, addr, 4);
  rec.known_words[rec.known_next] = std::pair{addr, value};
  rec.known_next = (rec.known_next + 1) % rec.known_words.size();
}
inline constexpr std::uint32_t kQueryCount = 65536;
inline constexpr std::size_t kMaxMeasured = 32767;

// Options of opening that tests set; the defaults are the product's.
struct VkOpenOptions {
  // Modules besides the product table (test kernels), searched after it.
  std::span<const SpirvModule> extra_modules;
  // How long a wait lasts before it asks a waiting combine kernel to give up,
  // with conditional rendering working, and without it.
  std::chrono::milliseconds give_up{1000};
  std::chrono::milliseconds give_up_no_cond{8000};
  // The CUDA devices' UUIDs, which fix what a device index means (empty:
  // no CUDA device; the index counts the Vulkan devices in their order).
  CudaDeviceOrder cuda_order;
};

struct VulkanDevice {
  VulkanDevice() = default;
  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;
  ~VulkanDevice();

  InstanceFns ifn;
  DeviceFns fn;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t compute_family = 0, transfer_family = 0;
  VkQueue compute_queue = VK_NULL_HANDLE, transfer_queue = VK_NULL_HANDLE;
  bool has_transfer = false;
  std::array<std::uint32_t, 2> families{};
  VkPhysicalDeviceMemoryProperties memory{};
  VkCommandPool batch_pool = VK_NULL_HANDLE, graph_pool = VK_NULL_HANDLE, side_pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore main_sem = VK_NULL_HANDLE, side_sem = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkQueryPool query_pool = VK_NULL_HANDLE;
  // Staging buffer and the combine mailbox (not in the buffer map).
  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
  std::uint8_t* staging_host = nullptr;
  VkBuffer mailbox = VK_NULL_HANDLE;
  VkDeviceMemory mailbox_memory = VK_NULL_HANDLE;
  std::uint32_t* mailbox_host = nullptr;
  std::uint64_t mailbox_addr = 0;

  // Capabilities, fixed at opening.
  DeviceFacts facts;
  Capabilities caps;
  std::string name;
  VkOpenOptions options;

  std::mutex mu;
  // Held by a product from the quantisation of its inputs into the shared
  // xq buffer to its last dispatch (objects made by share_device share both).
  std::mutex xq_mu;
  CommandRecorder rec;
  std::map<std::uint64_t, BufferEntry> buffers;  // device address -> buffer
  std::unordered_map<PipelineKey, VkPipeline, PipelineKeyHash, PipelineKeyEqual> pipelines;
};

// ---- Memory (Part of the device's steps)

struct Allocation {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};
Result<Allocation> vk_allocate(VulkanDevice& d, std::uint64_t size, MemoryKind kind);
// A GpuBuffer whose release frees the Vulkan buffer (draining the device
// first) and, for host-visible kinds, its mapped host pointer.
Result<std::pair<GpuBuffer, void*>> vk_create_buffer(const std::shared_ptr<VulkanDevice>& d, std::uint64_t size,
                                                     MemoryKind kind);
// (buffer, offset) of an address range; locked.
Result<std::pair<VkBuffer, std::uint64_t>> vk_lookup(VulkanDevice& d, std::uint64_t addr, std::uint64_t len);

Result<void> vk_upload(VulkanDevice& d, const void* host, std::uint64_t n, const GpuBuffer& dst,
                       std::uint64_t offset);
Result<void> vk_download(VulkanDevice& d, const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n);
Result<void> vk_copy(VulkanDevice& d, const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                     std::uint64_t dst_offset, std::uint64_t n);
Result<void> vk_zero(VulkanDevice& d, const GpuBuffer& buffer);
Result<MemInfo> vk_mem_info(VulkanDevice& d);

// ---- Recording and submission (locked)

void vk_full_barrier(VulkanDevice& d, VkCommandBuffer cmd);
Result<VkCommandBuffer> vk_batch_cmd(VulkanDevice& d);
Result<void> vk_end_batch(VulkanDevice& d, VkCommandBuffer extra = VK_NULL_HANDLE);
Result<void> vk_submit(VulkanDevice& d, bool wait);
Result<void> vk_side_submit(VulkanDevice& d);
Result<void> vk_wait_staging(VulkanDevice& d, std::uint64_t offset, std::uint64_t len);
void vk_begin_condition(VulkanDevice& d, VkCommandBuffer cmd);
Result<void> vk_restart_condition(VulkanDevice& d);

// ---- Ordering operations (take the lock)

Result<void> vk_flush(VulkanDevice& d);
Result<void> vk_sync(VulkanDevice& d);
Result<void> vk_parallel(VulkanDevice& d, const WorkFn& work);
Result<void> vk_beside(VulkanDevice& d, const WorkFn& work);
Result<void> vk_join_beside(VulkanDevice& d);
Result<void> vk_graph(VulkanDevice& d, GraphKey key, const WorkFn& work);
Result<void> vk_drop_graph(VulkanDevice& d, GraphKey key);
Result<void> vk_drop_graphs(VulkanDevice& d);
bool vk_take_combine_miss(VulkanDevice& d);

// ---- Pipelines

// Locked: the cached pipeline of (name, values), created on first use.
Result<VkPipeline> vk_pipeline(VulkanDevice& d, std::string_view name, std::span<const std::uint32_t> values);
// Records one dispatch (takes the lock). Workgroup counts past the device's
// maxComputeWorkGroupCount are refused with an error naming the module.
Result<void> vk_dispatch(VulkanDevice& d, std::string_view name, std::span<const std::uint32_t> values,
                         std::array<std::uint64_t, 3> groups, std::span<const PushArg> args);
inline Result<void> vk_dispatch(VulkanDevice& d, std::string_view name, std::initializer_list<std::uint32_t> values,
                                std::array<std::uint64_t, 3> groups, std::initializer_list<PushArg> args) {
  return vk_dispatch(d, name, std::span<const std::uint32_t>(values.begin(), values.size()), groups,
                     std::span<const PushArg>(args.begin(), args.size()));
}
// The constants 12 to 16 of every pipeline on this device.
DeviceSpec device_spec(const VulkanDevice& d);
// The product modules, then the options' extra modules.
const SpirvModule* vk_find_module(const VulkanDevice& d, std::string_view name);

// ---- Opening and the back-end object

class VulkanBackend;
Result<std::unique_ptr<Backend>> vk_open(std::uint32_t index, CudaDeviceOrder cuda_order);
Result<std::unique_ptr<Backend>> vk_open_with(std::uint32_t index, const VkOpenOptions& options);

// Runs the conditional-rendering self-test; true when it passed.
Result<bool> vk_conditional_selftest(VulkanBackend& b);

}  // namespace torvex::vulkan
