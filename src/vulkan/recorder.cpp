// Recording into batches and graphs, submission to the compute queue (and
// the transfer queue inside `beside`), the waits with their give-up word,
// and the ordering operations of the Backend interface.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>

#include <immintrin.h>

#include "base/run_env.hpp"
#include "vulkan/device.hpp"

namespace torvex::vulkan {

namespace {

// Gives an atomic view of one 32-bit mailbox word, so nothing is copied and every load or store
// goes to the shared memory. Word 0 doubles as the predicate of the conditional blocks below, word
// 1 is cleared after each finished wait, and word 2 carries the request to give up.
std::atomic_ref<std::uint32_t> mailbox_word(VulkanDevice& d, int i) {
  return std::atomic_ref<std::uint32_t>(d.mailbox_host[i]);
}

// A wait of a submission: for `semaphore` (none: no wait) to reach `value`,
// before the stage `stage` of its commands.
struct TimelineWait {
  VkSemaphore semaphore = VK_NULL_HANDLE;
  std::uint64_t value = 0;
  VkPipelineStageFlags stage = 0;
};

// Submits `cmds` to `queue` after `wait`, signalling `signal` with the value
// `signal_value` when they are done (and `fence`, if given).
Result<void> submit_on_timeline(VulkanDevice& d, VkQueue queue, std::span<const VkCommandBuffer> cmds,
                                const TimelineWait& wait, VkSemaphore signal, std::uint64_t signal_value,
                                VkFence fence) {
  // Both structs hold pointers to the arguments of this call, which is enough because
  // vkQueueSubmit reads them before it returns. An empty `cmds` is allowed: the submission then
  // runs nothing but still signals the semaphore and the fence.
  auto ts = vk_struct<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
  auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.pNext = &ts;
  if (wait.semaphore != VK_NULL_HANDLE) {
    ts.waitSemaphoreValueCount = 1;
    ts.pWaitSemaphoreValues = &wait.value;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &wait.semaphore;
    si.pWaitDstStageMask = &wait.stage;
  }
  ts.signalSemaphoreValueCount = 1;
  ts.pSignalSemaphoreValues = &signal_value;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &signal;
  si.commandBufferCount = static_cast<std::uint32_t>(cmds.size());
  si.pCommandBuffers = cmds.data();
  return vk_check(d.fn.vkQueueSubmit(queue, 1, &si, fence));
}

// A failed self-test counts like a missing feature, so the begin of a block, the choice of the
// give-up time and the handling of a miss all have to ask here and not look at the capability
// alone.
bool conditions_on(const VulkanDevice& d) { return d.caps.conditional_rendering && !d.rec.selftest_failed; }

Result<VkCommandBuffer> allocate_primary(VulkanDevice& d, VkCommandPool pool) {
  auto ai = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  TRY(vk_check(d.fn.vkAllocateCommandBuffers(d.device, &ai, &cmd)));
  return cmd;
}

// Closes the block only if it is noted as open on this very command buffer, because an end without
// a begin is invalid. It has to run before vkEndCommandBuffer, which does not accept a buffer with
// an open block.
void end_condition(VulkanDevice& d, VkCommandBuffer cmd) {
  if (d.rec.cond_open_on == cmd && cmd != VK_NULL_HANDLE) {
    d.fn.vkCmdEndConditionalRenderingEXT(cmd);
    d.rec.cond_open_on = VK_NULL_HANDLE;
  }
}

// Adds the timestamps of the measured dispatches to the sums.
Result<void> collect_profile(VulkanDevice& d) {
  CommandRecorder& rec = d.rec;
  if (rec.prof_labels.empty() || d.query_pool == VK_NULL_HANDLE) return {};
  const std::uint32_t n = static_cast<std::uint32_t>(rec.prof_labels.size());
  // Each label owns two consecutive queries, so 3 labels read 6 stamps of 8 bytes, 48 bytes in
  // all. Clearing the labels at the end makes the next window start from query 0 again.
  std::vector<std::uint64_t> stamps(2 * n);
  TRY(vk_check(d.fn.vkGetQueryPoolResults(d.device, d.query_pool, 0, 2 * n, stamps.size() * 8, stamps.data(), 8,
                                          VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT)));
  add_profile_window(rec.prof_stats, rec.prof_labels, stamps);
  rec.prof_labels.clear();
  return {};
}

}  // namespace

// Orders all earlier compute and transfer work before all later work of both kinds in the same
// queue. The source mask names only writes: a write after a read needs just the execution
// dependency, which the stage masks already give.
void vk_full_barrier(VulkanDevice& d, VkCommandBuffer cmd) {
  auto b = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask =
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  const VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  d.fn.vkCmdPipelineBarrier(cmd, stages, stages, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// Returns the open batch or opens one on demand, so callers never begin a batch themselves. It
// takes no lock; the callers in this file already hold d.mu. Command buffers that a finished wait
// put on the free list are used before new ones are allocated.
Result<VkCommandBuffer> vk_batch_cmd(VulkanDevice& d) {
  CommandRecorder& rec = d.rec;
  ++rec.batch_requests;
  if (rec.batch != VK_NULL_HANDLE) return rec.batch;
  VkCommandBuffer cmd;
  if (!rec.batch_free.empty()) {
    cmd = rec.batch_free.back();
    rec.batch_free.pop_back();
  } else {
    cmd = TRY(allocate_primary(d, d.batch_pool));
  }
  auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  const VkResult r = d.fn.vkBeginCommandBuffer(cmd, &bi);
  if (r != VK_SUCCESS) {
    // The handle goes back to the free list, so a failed begin does not lose the command buffer.
    rec.batch_free.push_back(cmd);
    return std::unexpected(vk_error(r));
  }
  rec.batch = cmd;
  // A conditional block does not reach past its command buffer, so while the condition is active
  // each new batch has to open its own.
  if (rec.condition_active) vk_begin_condition(d, cmd);
  return cmd;
}

// Closes the open batch and queues it for submission, followed by `extra`, so a graph runs after
// everything recorded before it. Nothing is sent to the GPU here; vk_submit does that.
Result<void> vk_end_batch(VulkanDevice& d, VkCommandBuffer extra) {
  CommandRecorder& rec = d.rec;
  if (rec.batch != VK_NULL_HANDLE) {
    const VkCommandBuffer cmd = rec.batch;
    end_condition(d, cmd);
    rec.batch = VK_NULL_HANDLE;
    const VkResult r = d.fn.vkEndCommandBuffer(cmd);
    // Noted as in flight even when ending it failed, so the next completed wait resets it with the
    // pool and returns it to the free list. Only a batch that ended well reaches the submit list.
    rec.batch_in_flight.push_back(cmd);
    rec.staged_since_submit = 0;
    if (r != VK_SUCCESS) return std::unexpected(vk_error(r));
    rec.submit_list.push_back(cmd);
  }
  if (extra != VK_NULL_HANDLE) rec.submit_list.push_back(extra);
  return {};
}

// Sends all queued command buffers in one submission. With `wait` it also blocks until the compute
// and side queues are done, and only then recycles command buffers, staging space and the per-pass
// state. It expects d.mu to be held.
Result<void> vk_submit(VulkanDevice& d, bool wait) {
  CommandRecorder& rec = d.rec;
  TRY(vk_end_batch(d));
  // The two lists trade places, so their room is kept between submissions.
  std::vector<VkCommandBuffer>& list = rec.submitting;
  list.clear();
  list.swap(rec.submit_list);
  // With nothing queued a plain submit ends here. A waiting one still goes on if earlier
  // submissions have not been waited for: an empty submission then carries the fence, which
  // signals only after all earlier work on that queue.
  if (list.empty() && (!wait || !rec.submitted_since_wait)) return {};
  // A timeline semaphore may only be signalled with growing values, so the counter moves on before
  // each submission.
  ++rec.main_counter;
  // The side value this submission waits for, if any.
  const TimelineWait after_side{rec.main_waits_side != 0 ? d.side_sem : VK_NULL_HANDLE, rec.main_waits_side,
                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
  TRY(submit_on_timeline(d, d.compute_queue, list, after_side, d.main_sem, rec.main_counter,
                         wait ? d.fence : VK_NULL_HANDLE));
  // One main submission is enough to carry this wait, since later ones on the same queue signal
  // only after it.
  rec.main_waits_side = 0;
  rec.submitted_since_wait = true;
  if (!wait) return {};

  // Spin briefly, then sleep on the fence in slices; a long wait asks a
  // combine kernel that waits for the CPU worker to give up (word 2).
  const auto start = std::chrono::steady_clock::now();
  bool signalled = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(300)) {
    const VkResult r = d.fn.vkGetFenceStatus(d.device, d.fence);
    if (r == VK_SUCCESS) {
      signalled = true;
      break;
    }
    if (r != VK_NOT_READY) return std::unexpected(vk_error(r));
    _mm_pause();
  }
  // The limit is measured from the start of the wait, but it is looked at only when a slice of 20
  // ms runs out. With a limit of 50 ms the checks come at about 20, 40 and 60 ms, so the word is
  // set at the third one. Setting it again on later slices changes nothing.
  const auto give_up = conditions_on(d) ? d.options.give_up : d.options.give_up_no_cond;
  while (!signalled) {
    const VkResult r = d.fn.vkWaitForFences(d.device, 1, &d.fence, VK_TRUE, 20'000'000);
    if (r == VK_SUCCESS) break;
    if (r != VK_TIMEOUT) return std::unexpected(vk_error(r));
    if (std::chrono::steady_clock::now() - start >= give_up) mailbox_word(d, 2).store(1);
  }
  mailbox_word(d, 2).store(0);
  TRY(vk_check(d.fn.vkResetFences(d.device, 1, &d.fence)));
  // A pool may be reset only when none of its command buffers is pending, so this must stay behind
  // the fence wait. The reset covers all buffers of the pool at once, which is why they can go
  // back to the free list below without a reset of their own.
  TRY(vk_check(d.fn.vkResetCommandPool(d.device, d.batch_pool, 0)));
  // The fence covers the compute queue only. Waiting for the newest side value covers all older
  // side submissions too, and after that the side pool can be reset and its buffers reused.
  if (rec.side_counter != 0) {
    auto wi = vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    wi.semaphoreCount = 1;
    wi.pSemaphores = &d.side_sem;
    wi.pValues = &rec.side_counter;
    TRY(vk_check(d.fn.vkWaitSemaphores(d.device, &wi, UINT64_MAX)));
    TRY(vk_check(d.fn.vkResetCommandPool(d.device, d.side_pool, 0)));
    rec.side_free.insert(rec.side_free.end(), rec.side_in_flight.begin(), rec.side_in_flight.end());
    rec.side_in_flight.clear();
  }
  rec.pending.clear();
  rec.staging_in_batch = false;
  TRY(collect_profile(d));
  rec.batch_free.insert(rec.batch_free.end(), rec.batch_in_flight.begin(), rec.batch_in_flight.end());
  rec.batch_in_flight.clear();
  rec.submitted_since_wait = false;
  rec.condition_active = false;
  // Staging space is handed out from the start again. This is valid only here, where both queues
  // are done and no pending copy still reads from it.
  rec.cursor = 0;
  mailbox_word(d, 1).store(0);
  if (mailbox_word(d, 0).load() != 0) {
    if (!conditions_on(d)) {
      // Cleared before the error is returned, so that the next wait does not find the same miss
      // again.
      mailbox_word(d, 0).store(0);
      if (d.caps.amd_no_coherent)
        return fail(
            "moe_combine: the CPU expert worker did not answer in time. This AMD GPU has no "
            "VK_AMD_device_coherent_memory, which the CPU expert path needs; RADV hides it on RDNA4 (RX 9000) unless "
            "you set radv_device_coherent_memory=true in the environment");
      return fail(
          "moe_combine: the CPU expert worker did not answer in time, and without Vulkan conditional rendering the "
          "forward cannot resume");
    }
    // The skip holds for the rest of the pass, across waits in its middle
    // (a host step that reads the device), until the miss is taken: a layer
    // after the miss must not post its rows to the CPU worker, whose answer
    // the repair's re-run would otherwise take as final.
    rec.combine_miss = true;
    rec.condition_active = true;
  }
  return {};
}

// Ends the open side command buffer and sends it to the transfer queue; without one it does
// nothing. The staging range from side_start to the cursor is noted with the side value that will
// mark it as free, which is what vk_wait_staging looks up.
Result<void> vk_side_submit(VulkanDevice& d) {
  CommandRecorder& rec = d.rec;
  if (rec.side == VK_NULL_HANDLE || !d.has_transfer) return {};
  const VkCommandBuffer cmd = rec.side;
  rec.side = VK_NULL_HANDLE;
  TRY(vk_check(d.fn.vkEndCommandBuffer(cmd)));
  rec.side_in_flight.push_back(cmd);
  ++rec.side_counter;
  rec.pending.push_back(PendingCopy{rec.side_start, rec.cursor, rec.side_counter});
  rec.side_bytes = 0;
  const TimelineWait after_main{d.main_sem, rec.side_waits_main, VK_PIPELINE_STAGE_TRANSFER_BIT};
  TRY(submit_on_timeline(d, d.transfer_queue, std::span(&cmd, 1), after_main, d.side_sem, rec.side_counter,
                         VK_NULL_HANDLE));
  // Makes a later vk_submit with `wait` go through with its wait even if no main work is queued.
  rec.submitted_since_wait = true;
  return {};
}

Result<void> vk_wait_staging(VulkanDevice& d, std::uint64_t offset, std::uint64_t len) {
  CommandRecorder& rec = d.rec;
  std::uint64_t value = 0;
  // The ranges are half-open. For a copy over 100 to 200, a request at offset 200 of length 50
  // does not overlap, while one at offset 199 does. The highest value among the overlapping copies
  // is enough, because the timeline only grows.
  for (const PendingCopy& p : rec.pending)
    if (p.start < offset + len && offset < p.end) value = std::max(value, p.side_value);
  if (value == 0) return {};
  auto wi = vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
  wi.semaphoreCount = 1;
  wi.pSemaphores = &d.side_sem;
  wi.pValues = &value;
  TRY(vk_check(d.fn.vkWaitSemaphores(d.device, &wi, UINT64_MAX)));
  // Reaching `value` also finishes every copy with a lower one, so those entries go too, whether
  // or not they overlap the request.
  std::erase_if(rec.pending, [&](const PendingCopy& p) { return p.side_value <= value; });
  return {};
}

void vk_begin_condition(VulkanDevice& d, VkCommandBuffer cmd) {
  if (!conditions_on(d)) return;
  auto b = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  // Shader writes to the mailbox must be visible to the predicate read, or the block could be
  // decided on a stale word.
  b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_CONDITIONAL_RENDERING_READ_BIT_EXT;
  d.fn.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_CONDITIONAL_RENDERING_BIT_EXT,
                            0, 1, &b, 0, nullptr, 0, nullptr);
  auto ci = vk_struct<VkConditionalRenderingBeginInfoEXT>(VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT);
  ci.buffer = d.mailbox;
  ci.offset = 0;
  // Inverted means that the commands run while word 0 is zero and are skipped once it is nonzero.
  ci.flags = VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT;
  d.fn.vkCmdBeginConditionalRenderingEXT(cmd, &ci);
  d.rec.cond_open_on = cmd;
}

Result<void> vk_restart_condition(VulkanDevice& d) {
  d.rec.condition_active = true;
  const VkCommandBuffer cmd = TRY(vk_batch_cmd(d));
  // Ending and beginning again puts a new barrier and a new predicate read after the dispatches
  // recorded so far, so a miss written by one of them skips what follows. If the batch was only
  // just opened, its block is simply replaced.
  end_condition(d, cmd);
  vk_begin_condition(d, cmd);
  return {};
}

// ---- Ordering operations

Result<void> vk_flush(VulkanDevice& d) {
  std::lock_guard lock(d.mu);
  if (d.rec.capturing || d.rec.in_parallel || d.rec.in_beside) return {};
  return vk_submit(d, false);
}

Result<void> vk_sync(VulkanDevice& d) {
  std::lock_guard lock(d.mu);
  if (d.rec.capturing) return fail("a host copy or sync while recording a graph");
  // The side copies go first, so that the wait in vk_submit sees their value in side_counter and
  // covers them too.
  TRY(vk_side_submit(d));
  return vk_submit(d, true);
}

Result<void> vk_parallel(VulkanDevice& d, const WorkFn& work) {
  {
    std::lock_guard lock(d.mu);
    d.rec.in_parallel = true;
  }
  // Runs without d.mu, which the ordering operations take themselves. The single barrier
  // afterwards orders everything recorded in `work` before what comes next, and it is recorded
  // even when `work` failed.
  Result<void> r = work();
  std::lock_guard lock(d.mu);
  d.rec.in_parallel = false;
  if (d.rec.capturing) {
    vk_full_barrier(d, d.rec.graph_cmd);
  } else {
    const VkCommandBuffer cmd = TRY(vk_batch_cmd(d));
    vk_full_barrier(d, cmd);
  }
  return r;
}

Result<void> vk_beside(VulkanDevice& d, const WorkFn& work) {
  if (!d.has_transfer) return work();
  {
    std::lock_guard lock(d.mu);
    if (d.rec.capturing || d.rec.in_parallel) return fail("beside inside a graph or batch");
    // The main work is submitted first, so that the value the side queue will wait for belongs to
    // a submission that is already on its way.
    TRY(vk_submit(d, false));
    d.rec.side_waits_main = d.rec.main_counter;
    d.rec.in_beside = true;
  }
  Result<void> r = work();
  std::lock_guard lock(d.mu);
  CommandRecorder& rec = d.rec;
  rec.in_beside = false;
  TRY(vk_side_submit(d));
  TRY(vk_submit(d, false));
  // The next main submission waits for the copies of the previous `beside`, not for those just
  // sent. If three calls end at side values 1, 2 and 3, main work waits for nothing after the
  // first, for 1 after the second and for 2 after the third. vk_join_beside is what makes it wait
  // for the newest value.
  rec.main_waits_side = rec.last_beside;
  rec.last_beside = rec.side_counter;
  return r;
}

Result<void> vk_join_beside(VulkanDevice& d) {
  if (!d.has_transfer) return {};
  std::lock_guard lock(d.mu);
  d.rec.main_waits_side = d.rec.side_counter;
  d.rec.last_beside = 0;
  return {};
}

// Records `work` once per key and replays the recorded command buffer afterwards. On a hit `work`
// is not called at all, so whatever it does on the host happens only while recording.
Result<void> vk_graph(VulkanDevice& d, GraphKey key, const WorkFn& work) {
  {
    std::unique_lock lock(d.mu);
    CommandRecorder& rec = d.rec;
    if (auto it = rec.graphs.find(key); it != rec.graphs.end()) return vk_end_batch(d, it->second);
    if (run_switch("TORVEX_NO_GRAPH")) {
      lock.unlock();
      return work();
    }
    const VkCommandBuffer cmd = TRY(allocate_primary(d, d.graph_pool));
    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    // A graph can be queued again while an earlier submission of it is still running, which Vulkan
    // allows only with this flag.
    bi.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    const VkResult r = d.fn.vkBeginCommandBuffer(cmd, &bi);
    if (r != VK_SUCCESS) {
      d.fn.vkFreeCommandBuffers(d.device, d.graph_pool, 1, &cmd);
      return std::unexpected(vk_error(r));
    }
    rec.capturing = true;
    rec.graph_cmd = cmd;
    if (rec.condition_active) vk_begin_condition(d, cmd);
  }
  Result<void> result = work();
  std::lock_guard lock(d.mu);
  CommandRecorder& rec = d.rec;
  const VkCommandBuffer cmd = rec.graph_cmd;
  rec.capturing = false;
  rec.graph_cmd = VK_NULL_HANDLE;
  end_condition(d, cmd);
  const VkResult r = d.fn.vkEndCommandBuffer(cmd);
  // A graph that failed is freed and not stored, so the next call with this key records it anew.
  if (r != VK_SUCCESS || !result) {
    d.fn.vkFreeCommandBuffers(d.device, d.graph_pool, 1, &cmd);
    if (r != VK_SUCCESS) return std::unexpected(vk_error(r));
    return result;
  }
  rec.graphs.emplace(key, cmd);
  return vk_end_batch(d, cmd);
}

Result<void> vk_drop_graph(VulkanDevice& d, GraphKey key) {
  std::lock_guard lock(d.mu);
  CommandRecorder& rec = d.rec;
  auto it = rec.graphs.find(key);
  if (it == rec.graphs.end()) return {};
  if (rec.capturing) return fail("a host copy or sync while recording a graph");
  const VkCommandBuffer cmd = it->second;
  rec.graphs.erase(it);
  // The graph may still be queued or running, and a pending command buffer must not be freed, so
  // everything is submitted and waited for first.
  TRY(vk_side_submit(d));
  TRY(vk_submit(d, true));
  d.fn.vkFreeCommandBuffers(d.device, d.graph_pool, 1, &cmd);
  return {};
}

Result<void> vk_drop_graphs(VulkanDevice& d) {
  std::lock_guard lock(d.mu);
  CommandRecorder& rec = d.rec;
  if (rec.graphs.empty()) return {};
  if (rec.capturing) return fail("a host copy or sync while recording a graph");
  TRY(vk_side_submit(d));
  TRY(vk_submit(d, true));
  // The handles are gathered after a single wait, so dropping many graphs costs no more waiting
  // than dropping one.
  std::vector<VkCommandBuffer> cmds;
  for (const auto& [k, c] : rec.graphs) cmds.push_back(c);
  rec.graphs.clear();
  d.fn.vkFreeCommandBuffers(d.device, d.graph_pool, static_cast<std::uint32_t>(cmds.size()), cmds.data());
  return {};
}

bool vk_take_combine_miss(VulkanDevice& d) {
  std::lock_guard lock(d.mu);
  // The exchange reports a miss once. Clearing word 0 and the active flag with it lets commands
  // run again; otherwise a re-run of the pass would be skipped as well.
  if (!std::exchange(d.rec.combine_miss, false)) return false;
  mailbox_word(d, 0).store(0);
  d.rec.condition_active = false;
  return true;
}

}  // namespace torvex::vulkan
