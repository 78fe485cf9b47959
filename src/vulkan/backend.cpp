// The Backend operations of a VulkanBackend: device services, memory,
// ordering, fixed answers, the element-wise add and the refusals.
#include <cstdio>
#include <cstdlib>

#include "backend/kernel_names.hpp"
#include "base/log.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

// Converts a count of n into the words a cache row takes under the given mode. Multiplying before
// dividing keeps precision, and the division rounds down: n = 64 gives 64, 34, 18 and 12 for modes
// 0 to 3, and 18 for modes 4 to 6.
std::uint64_t words_for(std::uint32_t mode, std::uint64_t n) {
  switch (mode) {
    case 0: return n;
    case 1: return n * 17 / 32;
    case 2: return n * 9 / 32;
    case 3: return n * 3 / 16;
    case 4:
    case 5:
    case 6: return n * 9 / 32;
  }
  // Reached for a mode above 6. Any number returned here would be used as a row size, so the
  // process stops instead.
  std::fprintf(stderr, "KV cache mode %u out of range\n", mode);
  std::abort();
}

// Gives log_line the plain function form that run_preflight takes as its last argument.
void emit_stamped(std::string_view line) { log_line(line); }

}  // namespace

VulkanBackend::VulkanBackend(std::shared_ptr<VulkanDevice> device, GpuBuffer scratch, GpuBuffer tables,
                             GpuBuffer small)
    : dev_(std::move(device)), scratch_(std::move(scratch)), tables_(std::move(tables)) {
  // The length has to be read before the next line moves the buffer away.
  small_.capacity = small.len;
  small_.buffer = std::move(small);
}

std::string VulkanBackend::device_name() const {
  VkPhysicalDeviceProperties p{};
  dev_->ifn.vkGetPhysicalDeviceProperties(dev_->phys, &p);
  // Vulkan fills a fixed-size character array; the span covers all of it, so finding where the
  // name ends is left to decode_device_name.
  return decode_device_name(std::span<const char>(p.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE), "");
}

// Makes a second backend on the same VulkanDevice, passing on this one's scratch and table
// buffers. The small buffer is the exception: the new backend gets its own, 1,048,576 bytes long,
// so the two do not hand out space from the same one.
Result<std::unique_ptr<Backend>> VulkanBackend::share_device() {
  GpuBuffer small = TRY(vk_create_buffer(dev_, 1ull << 20, MemoryKind::DeviceLocal)).first;
  return std::unique_ptr<Backend>(std::make_unique<VulkanBackend>(dev_, scratch_, tables_, std::move(small)));
}

Result<GpuBuffer> VulkanBackend::alloc(std::uint64_t n) {
  return TRY(vk_create_buffer(dev_, n, MemoryKind::DeviceLocal)).first;
}

Result<void> VulkanBackend::upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return vk_upload(*dev_, host, n, dst, offset);
}

Result<void> VulkanBackend::download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  return vk_download(*dev_, src, offset, host, n);
}

Result<void> VulkanBackend::copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                                 std::uint64_t dst_offset, std::uint64_t n) {
  return vk_copy(*dev_, src, src_offset, dst, dst_offset, n);
}

Result<void> VulkanBackend::zero(const GpuBuffer& buffer) { return vk_zero(*dev_, buffer); }
Result<MemInfo> VulkanBackend::mem_info() { return vk_mem_info(*dev_); }
Result<void> VulkanBackend::sync() { return vk_sync(*dev_); }

Result<void> VulkanBackend::graph(GraphKey key, const WorkFn& work) { return vk_graph(*dev_, key, work); }
// The interface returns nothing here, so a failure is dropped; drop_graphs does report its own.
void VulkanBackend::drop_graph(GraphKey key) { (void)vk_drop_graph(*dev_, key); }
Result<void> VulkanBackend::drop_graphs() { return vk_drop_graphs(*dev_); }
Result<void> VulkanBackend::parallel(const WorkFn& work) { return vk_parallel(*dev_, work); }
Result<void> VulkanBackend::beside(const WorkFn& work) { return vk_beside(*dev_, work); }
Result<void> VulkanBackend::join_beside() { return vk_join_beside(*dev_); }
Result<void> VulkanBackend::flush() { return vk_flush(*dev_); }
bool VulkanBackend::can_overlap() const { return dev_->has_transfer; }
bool VulkanBackend::take_combine_miss() { return vk_take_combine_miss(*dev_); }

// Needs both a device with some int8 support, cooperative matrix or dot product, and a type that
// mmq_for_type accepts. The expert variant below asks about the type alone, so the two can differ
// on one device.
bool VulkanBackend::use_mmq(QuantType type) const {
  const PlanFacts f = plan_facts();
  if (f.int8_coop_k != 0 || f.int8_dot) return mmq_for_type(type);
  return false;
}

bool VulkanBackend::use_mmq_moe(QuantType type) const { return mmq_for_type(type); }

Result<PinnedBuffer> VulkanBackend::alloc_pinned(std::uint64_t words) {
  // A request for zero words still allocates one, so the buffer is never empty: 0 gives 4 bytes
  // and 10 gives 40.
  const std::uint64_t bytes = std::max<std::uint64_t>(words, 1) * 4;
  auto [buf, host] = TRY(vk_create_buffer(dev_, bytes, MemoryKind::Pinned));
  PinnedBuffer p;
  p.addr = buf.addr;
  p.len = buf.len;
  p.host = host;
  // Ownership moves into the result, so the mapping behind host lasts beyond this function's local
  // buf.
  p.owner = std::move(buf.owner);
  return p;
}

// Gathers the device's capabilities and the address of the lookup tables, then leaves the verdict
// to run_preflight, whose result is returned unchanged.
Result<void> VulkanBackend::check_shared_memory(std::span<const std::uint8_t> types, bool verbose) {
  const PlanFacts f = plan_facts();
  PreflightCaps caps;
  caps.coop_f16 = f.coop_f16;
  caps.int8_coop_k = f.int8_coop_k;
  caps.int8_dot = f.int8_dot;
  caps.llama_numerics = dev_->caps.llama_numerics;
  caps.table_addr = tables_.addr;
  return run_preflight(vk_module_table(), types, caps, device_spec(*dev_), dev_->caps.smem_limit, verbose,
                       emit_stamped);
}

// Keys and values have separate modes, so their rows can differ in size for the same n; use the
// matching function for each.
std::uint64_t VulkanBackend::k_row_words(std::uint64_t n) const { return words_for(dev_->caps.kv_k, n); }
std::uint64_t VulkanBackend::v_row_words(std::uint64_t n) const { return words_for(dev_->caps.kv_v, n); }

bool VulkanBackend::allows_xq() const { return !dev_->caps.llama_numerics; }
// Either flag is enough to turn prefetching off: the explicit switch or an integrated device.
bool VulkanBackend::can_prefetch_moe() const { return !dev_->caps.no_moe_prefetch && !dev_->caps.integrated; }

Result<void> VulkanBackend::add(DevAddr x, DevAddr y, std::uint64_t n) {
  // The group count is n / 256 rounded up, so a partial last group is still dispatched: 256
  // elements take one group and 257 take two. n is pushed as well, since the group count alone
  // does not tell the shader where the data ends.
  return vk_dispatch(*dev_, "add", {}, {(n + 255) / 256, 1, 1},
                     {push_u64(x), push_u64(y), push_u32(static_cast<std::uint32_t>(n))});
}

// From here on the operations record nothing and return a not-implemented error, so a caller must
// handle the failure and cannot expect the output buffers to be written.
Result<void> VulkanBackend::ds_rope(DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint64_t, std::int32_t,
                                    std::int32_t, std::int32_t, std::int32_t, DevAddr, bool, float, DevAddr) {
  return std::unexpected(not_implemented("vulkan", "ds_rope not implemented"));
}
Result<void> VulkanBackend::idx_score(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t,
                                      std::uint64_t) {
  return std::unexpected(not_implemented("vulkan", "indexer scores not implemented"));
}
Result<void> VulkanBackend::mla_attn(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t, DevAddr, std::int32_t,
                                     float) {
  return std::unexpected(not_implemented("vulkan", "MLA attention not implemented"));
}
Result<void> VulkanBackend::ink_slots(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t,
                                      std::int32_t, DevAddr, std::int32_t) {
  return std::unexpected(not_implemented("vulkan", "no Inkling 2 expert pool kernels"));
}
Result<void> VulkanBackend::ink_ffn_sum_mb(DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, DevAddr,
                                           std::int32_t, DevAddr, DevAddr) {
  return std::unexpected(not_implemented("vulkan", "no Inkling 2 expert pool kernels"));
}

}  // namespace torvex::vulkan
