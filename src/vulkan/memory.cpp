// Buffers and their memory, the address map, and the memory operations:
// inline and staged uploads, downloads through the staging buffer, device
// copies, fills and the free-memory answer.
#include <algorithm>
#include <cstring>

#include "vulkan/device.hpp"

namespace torvex::vulkan {

namespace {

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// Works by division, so a need not be a power of two, only nonzero. align_up(300, 256) is 555 /
// 256 * 256 = 512.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Decides by the kind asked for, not by the memory received: on an integrated device a DeviceLocal
// buffer may land in host-visible memory and is still not mapped.
bool host_visible_kind(MemoryKind kind) { return kind != MemoryKind::DeviceLocal; }

// The release of a buffer made here: drains the device (unless a graph is
// being captured), then unmaps it from the address map and frees it.
struct BufferOwner {
  // Stays null until vk_create_buffer has entered the buffer in the address map; until then the
  // destructor does nothing.
  std::shared_ptr<VulkanDevice> dev;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t addr = 0;

  ~BufferOwner() {
    if (!dev) return;
    VulkanDevice& d = *dev;
    {
      // The inner block ends the lock before dev.reset(). If this owner held the last reference,
      // the device and its mutex are destroyed there, and a mutex must not be destroyed while
      // locked.
      std::lock_guard lock(d.mu);
      if (!d.rec.capturing) {
        (void)vk_side_submit(d);
        (void)vk_submit(d, true);
      }
      // The length comes from the map entry, so remembered words are dropped before the entry is
      // erased. Otherwise a later buffer at the same address could inherit stale known values.
      if (auto it = d.buffers.find(addr); it != d.buffers.end()) forget_words(d.rec, addr, it->second.len);
      d.buffers.erase(addr);
      d.fn.vkDestroyBuffer(d.device, buffer, nullptr);
      d.fn.vkFreeMemory(d.device, memory, nullptr);
    }
    dev.reset();  // may release the device itself, outside its lock
  }
};

// Only records the copy. Barriers are the caller's task, the offsets must come from vk_lookup, and
// n must not be 0, which Vulkan forbids for a copy region.
void record_copy(VulkanDevice& d, VkCommandBuffer cmd, VkBuffer src, std::uint64_t so, VkBuffer dst,
                 std::uint64_t dof, std::uint64_t n) {
  VkBufferCopy region{so, dof, n};
  d.fn.vkCmdCopyBuffer(cmd, src, dst, 1, &region);
}

// Makes shader and transfer writes visible to host reads. Waiting for the submission to finish
// does not by itself guarantee that, so vk_download records this before it drains.
void host_barrier(VulkanDevice& d, VkCommandBuffer cmd) {
  auto b = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  d.fn.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// The command buffer that copies and fills go into: the graph's while one
// is being captured, else the open batch.
Result<VkCommandBuffer> target_cmd(VulkanDevice& d) {
  if (d.rec.capturing) return d.rec.graph_cmd;
  return vk_batch_cmd(d);
}

// Submits the side uploads first, then the open batch with the waiting flag set. vk_download reads
// the staging buffer right after this returns, so the wait is essential.
Result<void> drain(VulkanDevice& d) {
  TRY(vk_side_submit(d));
  return vk_submit(d, true);
}

}  // namespace

// Returns flag sets in order of preference; vk_allocate moves to the next when no type of the
// current one works. Each set with kVisible also has kCoherent, so mapped memory needs no explicit
// flush or invalidate.
std::vector<VkMemoryPropertyFlags> memory_kind_lists(MemoryKind kind, bool integrated, bool device_coherent) {
  switch (kind) {
    case MemoryKind::DeviceLocal:
      if (integrated) return {kLocal, kVisible | kCoherent | kCached, kVisible | kCoherent};
      // No fallback to host memory on a discrete device: when device-local memory runs out, the
      // allocation fails instead of landing somewhere slower.
      return {kLocal};
    // Cached memory is preferred because vk_download reads the staging buffer with the CPU, and
    // uncached reads are slow.
    case MemoryKind::Staging: return {kVisible | kCoherent | kCached, kVisible | kCoherent};
    case MemoryKind::Pinned: {
      std::vector<VkMemoryPropertyFlags> pinned = {kLocal | kVisible | kCoherent, kVisible | kCoherent | kCached,
                                                   kVisible | kCoherent};
      if (!device_coherent) return pinned;
      // The AMD coherent and uncached types are tried first, with the ordinary pinned choices kept
      // behind them as a fallback.
      std::vector<VkMemoryPropertyFlags> out = {
          kLocal | kVisible | kCoherent | kDeviceCoherentAmd | kDeviceUncachedAmd,
          kVisible | kCoherent | kDeviceCoherentAmd | kDeviceUncachedAmd};
      out.insert(out.end(), pinned.begin(), pinned.end());
      return out;
    }
  }
  // Reached only by a value outside the enum. The empty list makes vk_allocate report that no
  // memory type matches.
  return {};
}

// Returns the first type index at or after from that allowed_bits permits and that has at least
// the wanted flags. from lets the caller resume behind a type whose allocation failed.
std::optional<std::uint32_t> match_memory_type(const VkPhysicalDeviceMemoryProperties& props,
                                               std::uint32_t allowed_bits, VkMemoryPropertyFlags wanted,
                                               std::uint32_t from) {
  // allowed_bits has 32 bits, and shifting 1u by 32 or more would be undefined.
  const std::uint32_t count = std::min<std::uint32_t>(props.memoryTypeCount, 32);
  for (std::uint32_t i = from; i < count; ++i) {
    if (!(allowed_bits & (1u << i))) continue;
    const VkMemoryPropertyFlags f = props.memoryTypes[i].propertyFlags;
    if ((f & wanted) != wanted) continue;
    // Extra flags are normally welcome, but these two must be asked for. Uncached device memory is
    // slow, and Vulkan allows device-coherent types only when their feature is enabled.
    if ((f & kDeviceCoherentAmd) && !(wanted & kDeviceCoherentAmd)) continue;
    if ((f & kDeviceUncachedAmd) && !(wanted & kDeviceUncachedAmd)) continue;
    return i;
  }
  return std::nullopt;
}

// Returns a buffer with memory bound at offset 0, both owned by the caller. On failure of the
// allocation or the bind, what was created here is destroyed again.
Result<Allocation> vk_allocate(VulkanDevice& d, std::uint64_t size, MemoryKind kind) {
  auto bi = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  // Vulkan rejects empty buffers, so size 0 becomes 4 bytes plus the tail; size 10 becomes 12 plus
  // the tail. Rounding to 4 lets a word-wise fill reach the last byte.
  bi.size = align_up(std::max<std::uint64_t>(size, 1), 4) + d.caps.buffer_tail;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  if (d.caps.conditional_rendering) bi.usage |= VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT;
  // With a transfer queue, two queue families touch the same buffers. Concurrent sharing avoids
  // the ownership transfers that exclusive mode would require.
  if (d.has_transfer) {
    bi.sharingMode = VK_SHARING_MODE_CONCURRENT;
    bi.queueFamilyIndexCount = 2;
    bi.pQueueFamilyIndices = d.families.data();
  } else {
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  }
  Allocation a;
  TRY(vk_check(d.fn.vkCreateBuffer(d.device, &bi, nullptr, &a.buffer)));
  VkMemoryRequirements req{};
  d.fn.vkGetBufferMemoryRequirements(d.device, a.buffer, &req);
  // This text survives only if no allocation was ever attempted; each failed attempt replaces it
  // with its own Vulkan error.
  Error last(fmt::format("no matching memory type for {} bytes", size));
  bool done = false;
  for (VkMemoryPropertyFlags wanted : memory_kind_lists(kind, d.caps.integrated, d.caps.device_coherent)) {
    std::uint32_t from = 0;
    while (!done) {
      auto type = match_memory_type(d.memory, req.memoryTypeBits, wanted, from);
      if (!type) break;
      auto flags = vk_struct<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
      // Required because the buffer's usage includes a shader device address; without it the
      // memory could not be bound to such a buffer.
      flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
      auto ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
      ai.pNext = &flags;
      ai.allocationSize = req.size;
      ai.memoryTypeIndex = *type;
      const VkResult r = d.fn.vkAllocateMemory(d.device, &ai, nullptr, &a.memory);
      if (r == VK_SUCCESS) {
        done = true;
        break;
      }
      last = vk_error(r).context(fmt::format("allocate {} bytes", size));
      // Tries the next type with the same flags before giving up on them: if type 1 fails, the
      // search goes on from type 2.
      from = *type + 1;
    }
    if (done) break;
  }
  if (!done) {
    d.fn.vkDestroyBuffer(d.device, a.buffer, nullptr);
    return std::unexpected(std::move(last));
  }
  const VkResult r = d.fn.vkBindBufferMemory(d.device, a.buffer, a.memory, 0);
  if (r != VK_SUCCESS) {
    d.fn.vkDestroyBuffer(d.device, a.buffer, nullptr);
    d.fn.vkFreeMemory(d.device, a.memory, nullptr);
    return std::unexpected(vk_error(r));
  }
  return a;
}

// Creates a zero-filled buffer, registers it under its device address and returns it with its host
// pointer, which is null for DeviceLocal.
Result<std::pair<GpuBuffer, void*>> vk_create_buffer(const std::shared_ptr<VulkanDevice>& dev, std::uint64_t size,
                                                     MemoryKind kind) {
  VulkanDevice& d = *dev;
  const Allocation a = TRY(vk_allocate(d, size, kind));
  auto ai = vk_struct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
  ai.buffer = a.buffer;
  const std::uint64_t addr = d.fn.vkGetBufferDeviceAddress(d.device, &ai);
  // Declared outside the locked block on purpose. If a TRY below returns early, the lock is
  // released first and only then does the owner's destructor run, which takes d.mu itself; the
  // other order would deadlock.
  auto owner = std::make_shared<BufferOwner>();
  owner->buffer = a.buffer;
  owner->memory = a.memory;
  owner->addr = addr;
  void* host = nullptr;
  {
    std::lock_guard lock(d.mu);
    // Stores the requested size, not the padded one, so vk_lookup refuses ranges that reach into
    // the padding or tail.
    d.buffers[addr] = BufferEntry{a.buffer, size};
    owner->dev = dev;  // from here on the owner releases the buffer
    if (host_visible_kind(kind)) {
      // The mapping stays open for the buffer's whole life; freeing the memory ends it.
      TRY(vk_check(d.fn.vkMapMemory(d.device, a.memory, 0, VK_WHOLE_SIZE, 0, &host)));
      std::memset(host, 0, size);
    } else {
      // The clear is recorded in the open batch, never in a graph being captured, and runs with
      // that batch. The barrier makes later commands see the zeros.
      const VkCommandBuffer cmd = TRY(vk_batch_cmd(d));
      d.fn.vkCmdFillBuffer(cmd, a.buffer, 0, VK_WHOLE_SIZE, 0);
      vk_full_barrier(d, cmd);
    }
  }
  GpuBuffer b;
  b.addr = addr;
  b.len = size;
  b.owner = std::move(owner);
  return std::pair{std::move(b), host};
}

// Turns a device address into a buffer and offset; the address may lie inside a buffer.
// upper_bound finds the first buffer above addr, and one step back gives the candidate: with
// buffers at 0x1000 and 0x2000, 0x1010 gives the first at offset 0x10. Callers hold d.mu, which
// guards the map.
Result<std::pair<VkBuffer, std::uint64_t>> vk_lookup(VulkanDevice& d, std::uint64_t addr, std::uint64_t len) {
  auto it = d.buffers.upper_bound(addr);
  if (it == d.buffers.begin()) return fail("{:#x} is not a device buffer", addr);
  --it;
  const std::uint64_t off = addr - it->first;
  // Subtracts instead of adding off + len, which could overflow. In a 256-byte buffer at offset
  // 240, 16 bytes remain, so 32 are refused.
  if (it->second.len < off || it->second.len - off < len)
    return fail("{} bytes at {:#x} pass the end of its buffer", len, addr);
  return std::pair{it->second.buffer, off};
}

// Takes one of three routes: inline in the command buffer, through staging on the side command
// buffer, or through staging in the open batch. Each copies the host bytes before returning, so
// the caller may reuse its memory at once, though the device write may still be pending.
Result<void> vk_upload(VulkanDevice& d, const void* host, std::uint64_t n, const GpuBuffer& dst,
                       std::uint64_t offset) {
  if (!buffer_range_ok(n, offset, dst.len)) return std::unexpected(upload_range_error(n, offset, dst.len));
  const auto* src = static_cast<const std::uint8_t*>(host);
  const std::uint64_t target = dst.addr + offset;
  std::lock_guard lock(d.mu);
  CommandRecorder& rec = d.rec;
  // Old known values go first, before any step that can fail, so none outlives an attempted
  // overwrite.
  forget_words(rec, target, n);
  // Only the first word of a small, aligned upload is remembered, even when more words follow it.
  if (n >= 4 && n <= kKnownUploadMax && target % 4 == 0 && !rec.capturing) {
    std::uint32_t word = 0;
    std::memcpy(&word, src, 4);
    remember_word(rec, target, word);
  }
  // vkCmdUpdateBuffer needs a nonzero size and both size and offset in multiples of 4. An upload
  // that misses this, or is too large, falls through to staging.
  if (n >= 1 && n <= kInlineUploadMax && n % 4 == 0 && !rec.capturing) {
    const auto [buf, off] = TRY(vk_lookup(d, target, n));
    if (off % 4 == 0) {
      const VkCommandBuffer cmd = TRY(vk_batch_cmd(d));
      // The first barrier keeps earlier commands from still using the range; the second lets later
      // ones see the new bytes.
      vk_full_barrier(d, cmd);
      d.fn.vkCmdUpdateBuffer(cmd, buf, off, n, src);
      vk_full_barrier(d, cmd);
      return {};
    }
  }
  if (rec.capturing) return fail("a host copy while recording a graph");
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t chunk = std::min(n - done, kStagingBytes);
    if (rec.in_beside && d.has_transfer) {
      // The staging space is used up. If the open batch also reads from it, both routes must be
      // drained; otherwise submitting the side buffer is enough and the cursor restarts at 0.
      if (rec.cursor + chunk > kStagingBytes) {
        if (rec.staging_in_batch) {
          TRY(drain(d));
        } else {
          TRY(vk_side_submit(d));
          rec.cursor = 0;
        }
      }
      // An earlier submission may still be reading these staging bytes, so the wait must come
      // before the memcpy.
      TRY(vk_wait_staging(d, rec.cursor, chunk));
      const auto [buf, off] = TRY(vk_lookup(d, target + done, chunk));
      std::memcpy(d.staging_host + rec.cursor, src + done, chunk);
      // The side command buffer is opened only when a chunk needs it, reusing a returned one where
      // possible. side_start notes where its staging range begins.
      if (rec.side == VK_NULL_HANDLE) {
        rec.side_start = rec.cursor;
        if (!rec.side_free.empty()) {
          rec.side = rec.side_free.back();
          rec.side_free.pop_back();
        } else {
          auto ai = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
          ai.commandPool = d.side_pool;
          ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
          ai.commandBufferCount = 1;
          TRY(vk_check(d.fn.vkAllocateCommandBuffers(d.device, &ai, &rec.side)));
        }
        auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        TRY(vk_check(d.fn.vkBeginCommandBuffer(rec.side, &bi)));
      }
      record_copy(d, rec.side, d.staging, rec.cursor, buf, off, chunk);
      // Starts the next chunk on a 256-byte boundary: 1000 bytes from 0 move the cursor to 1024.
      rec.cursor = align_up(rec.cursor + chunk, 256);
      rec.side_bytes += chunk;
      // Submitting at intervals lets the device start copying while the host is still staging the
      // rest.
      if (rec.side_bytes >= kSubmitEvery) TRY(vk_side_submit(d));
    } else {
      if (rec.cursor + chunk > kStagingBytes) TRY(drain(d));
      // If requests joined the batch since the last staged chunk, that work is sent off without
      // waiting. Uploads in a row leave the count unchanged and share one batch.
      if (rec.batch != VK_NULL_HANDLE && rec.batch_requests != rec.requests_at_last_stage) TRY(vk_submit(d, false));
      TRY(vk_wait_staging(d, rec.cursor, chunk));
      const auto [buf, off] = TRY(vk_lookup(d, target + done, chunk));
      std::memcpy(d.staging_host + rec.cursor, src + done, chunk);
      const VkCommandBuffer cmd = TRY(vk_batch_cmd(d));
      record_copy(d, cmd, d.staging, rec.cursor, buf, off, chunk);
      // Inside a parallel section no barrier is added, so uploads there must not overlap ranges
      // that other commands of the section use.
      if (!rec.in_parallel) vk_full_barrier(d, cmd);
      rec.cursor = align_up(rec.cursor + chunk, 256);
      // Tells the side route that the batch reads from staging too, so it may not simply rewind
      // the cursor.
      rec.staging_in_batch = true;
      rec.requests_at_last_stage = rec.batch_requests;
      rec.staged_since_submit += chunk;
      if (rec.staged_since_submit >= kSubmitEvery) TRY(vk_submit(d, false));
    }
    done += chunk;
  }
  return {};
}

// Blocking: each chunk of at most kStagingBytes is copied to the start of staging, drained and
// then read, so large downloads make several round trips. Refused during capture, since a graph
// being recorded cannot be waited on.
Result<void> vk_download(VulkanDevice& d, const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  if (!buffer_range_ok(n, offset, src.len)) return std::unexpected(download_range_error(n, offset, src.len));
  auto* out = static_cast<std::uint8_t*>(host);
  std::lock_guard lock(d.mu);
  if (d.rec.capturing) return fail("a host copy or sync while recording a graph");
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t chunk = std::min(n - done, kStagingBytes);
    const auto [buf, off] = TRY(vk_lookup(d, src.addr + offset + done, chunk));
    TRY(vk_wait_staging(d, 0, chunk));
    const VkCommandBuffer cmd = TRY(vk_batch_cmd(d));
    record_copy(d, cmd, buf, off, d.staging, 0, chunk);
    host_barrier(d, cmd);
    TRY(drain(d));
    std::memcpy(out + done, d.staging_host, chunk);
    done += chunk;
  }
  return {};
}

// Records the copy and returns without waiting. Both ranges are resolved before anything is
// recorded, and known words are dropped for the destination only, as the source does not change.
Result<void> vk_copy(VulkanDevice& d, const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                     std::uint64_t dst_offset, std::uint64_t n) {
  if (!buffer_range_ok(n, src_offset, src.len) || !buffer_range_ok(n, dst_offset, dst.len))
    return std::unexpected(copy_range_error(n));
  // Vulkan does not allow a copy region of size 0.
  if (n == 0) return {};
  std::lock_guard lock(d.mu);
  const auto [sb, so] = TRY(vk_lookup(d, src.addr + src_offset, n));
  const auto [db, dof] = TRY(vk_lookup(d, dst.addr + dst_offset, n));
  forget_words(d.rec, dst.addr + dst_offset, n);
  const VkCommandBuffer cmd = TRY(target_cmd(d));
  record_copy(d, cmd, sb, so, db, dof, n);
  if (!d.rec.in_parallel) vk_full_barrier(d, cmd);
  return {};
}

Result<void> vk_zero(VulkanDevice& d, const GpuBuffer& buffer) {
  if (buffer.len == 0) return {};
  std::lock_guard lock(d.mu);
  const auto [buf, off] = TRY(vk_lookup(d, buffer.addr, buffer.len));
  // Only the GpuBuffer's own bytes are cleared. A range that ends at its
  // Vulkan buffer's end also clears the padding up to the next 4 bytes.
  auto it = d.buffers.find(buffer.addr - off);
  const std::uint64_t whole = it->second.len;
  std::uint64_t size = buffer.len;
  // A 10-byte range filling its 10-byte buffer grows to 12, which stays inside the padding from
  // vk_allocate. A 6-byte range at the start of that buffer does not reach the end, keeps its size
  // and is refused below.
  if (off + size == whole) size = align_up(size, 4);
  if (off % 4 != 0 || size % 4 != 0)
    return fail("zero: {} bytes at {:#x} are not 4-byte aligned inside their buffer", buffer.len, buffer.addr);
  forget_words(d.rec, buffer.addr, size);
  const VkCommandBuffer cmd = TRY(target_cmd(d));
  d.fn.vkCmdFillBuffer(cmd, buf, off, size, 0);
  vk_full_barrier(d, cmd);
  return {};
}

// Reports on the first device-local heap. With the memory budget extension, free is the driver's
// budget minus usage; otherwise it is an estimate from this device's own buffers.
Result<MemInfo> vk_mem_info(VulkanDevice& d) {
  const std::uint32_t heaps = std::min<std::uint32_t>(d.memory.memoryHeapCount, 16);
  std::optional<std::uint32_t> heap;
  for (std::uint32_t i = 0; i < heaps; ++i)
    if (d.memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      heap = i;
      break;
    }
  if (!heap) return fail("no device-local heap");
  MemInfo m;
  m.total = d.memory.memoryHeaps[*heap].size;
  if (d.caps.memory_budget) {
    auto budget = vk_struct<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
    auto p2 = vk_struct<VkPhysicalDeviceMemoryProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2);
    p2.pNext = &budget;
    d.ifn.vkGetPhysicalDeviceMemoryProperties2(d.phys, &p2);
    const std::uint64_t b = budget.heapBudget[*heap], u = budget.heapUsage[*heap];
    // Usage can exceed the budget, and the unsigned difference would then wrap to a huge number,
    // so it is cut to 0.
    m.free = u > b ? 0 : b - u;
    return m;
  }
  std::uint64_t used = 0;
  {
    std::lock_guard lock(d.mu);
    // Sums the requested sizes, so padding, tails and the memory of other processes are not
    // counted.
    for (const auto& [addr, e] : d.buffers) used += e.len;
  }
  m.free = used > m.total ? 0 : m.total - used;
  return m;
}

}  // namespace torvex::vulkan
