// The inkling2 expert pool: device slots that hold the most-used routed
// experts of each pooled layer (chosen from the stored usage profile, else
// by the run-count rule), and the CPU expert worker that computes the
// experts a decode step finds outside the slots, answering the device
// through a mailbox in pinned host memory.
//
// A pool built without a stored profile is adaptive: after every decode step
// (inkling2_pool_account_step) it counts where the routed experts ran,
// learns the profile, swaps experts that keep missing into the slots, and
// its drop writes the learned profile to the user cache folder, which the
// next pool of the same model reads (and then keeps its slots fixed).
//
// The pool belongs to the decode state (device.hpp). Its builder, fill and
// unpinning run under the context lock; its drop unpins its slots under the
// lock, unless the dropping thread holds it (then its owner unpinned first,
// or the warning names the fault). The worker thread reads only the mailbox
// and its own copies of the host expert matrices; it waits on a mailbox word
// by spinning 2 ms with pause hints, then polling every 50 us.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "base/channel.hpp"
#include "base/mailbox.hpp"
#include "base/pool.hpp"
#include "base/error.hpp"
#include "families/inkling2/inkling2.hpp"
#include "mat/context.hpp"

namespace torvex {

// The host half of the pooled layers, as the worker keeps it.
struct Inkling2HostExperts {
  std::vector<float> gate_up_scale;
  Mat gate_up, down;
};

struct Inkling2ExpertWorker {
  ChannelSender<std::uint32_t> steps_tx;
  PinnedBuffer mailbox;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cpu_ns;
  std::uint32_t* mailbox_host = nullptr;
  DevAddr mailbox_dev = 0;
  std::uint64_t k = 0, n_embd = 0, in_off = 0, out_off = 0, slot_words = 0;
  std::thread thread;
  std::uint32_t step = 0;

  Inkling2ExpertWorker() = default;
  Inkling2ExpertWorker(const Inkling2ExpertWorker&) = delete;
  Inkling2ExpertWorker& operator=(const Inkling2ExpertWorker&) = delete;
  // Sets `stop`, closes the channel and joins the thread.
  ~Inkling2ExpertWorker();
};

// Word offsets of a mailbox slot for k experts of width E.
struct Inkling2MailboxLayout {
  std::uint64_t in_off = 0, out_off = 0, slot_words = 0;
};
Inkling2MailboxLayout inkling2_mailbox_layout(std::uint64_t k, std::uint64_t E);

// The worker over a mailbox of one slot per K/V slot of `runs` (zeroed), its
// thread "inkling-cpu-experts" running on a private pool "inkling-experts".
Result<std::unique_ptr<Inkling2ExpertWorker>> inkling2_start_expert_worker(
    Backend& backend, const Inkling2Hparams& hp, std::vector<Inkling2Run> runs,
    std::vector<std::optional<Inkling2HostExperts>> experts, MailboxWait wait = {});
// The worker's private pool, as many threads as the process-wide one.
Result<std::shared_ptr<WorkerPool>> inkling2_worker_pool();
// The next step's sequence number (never 0), posted to the thread.
std::uint32_t inkling2_post_step(Inkling2ExpertWorker& worker);
// (expert id, slot) of the k choices in mailbox slot d, as the device left them.
std::vector<std::pair<std::uint64_t, std::int32_t>> inkling2_mailbox_routes(const Inkling2ExpertWorker& worker,
                                                                           std::uint64_t d);
// True when word a names a step not earlier than s (signed difference, so
// the comparison survives the wrap of the sequence numbers).
inline bool inkling2_step_not_earlier(std::uint32_t a, std::uint32_t s) {
  return static_cast<std::int32_t>(a - s) >= 0;
}

struct Inkling2PoolGroup {
  std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> occupants;  // (layer, expert) per slot
  std::shared_ptr<SharedDeviceBuffer> buffer;  // (slots + 32) x stride; none when it did not fit
  std::uint64_t stride = 0;
};

struct Inkling2PoolLayer {
  std::vector<std::int32_t> slot_map;  // expert -> resident slot, -1: not in video memory
  Mat gate_up, down;
  std::uint64_t gate_up_rows = 0, gate_up_cols = 0, down_rows = 0, down_cols = 0;
  QuantType gate_up_type = QuantType::F32, down_type = QuantType::F32;
  DeviceMatrix router_matrix;
  GpuBuffer slot_map_dev;
  std::shared_ptr<SharedDeviceBuffer> router, exp_probs_b, gate_up_scale, down_scale;
  std::uint64_t group = 0;
  std::uint64_t down_offset = 0;
};

struct Inkling2ExpertPool {
  std::unique_ptr<Inkling2ExpertWorker> worker;
  std::vector<Inkling2PoolGroup> groups;
  std::vector<std::optional<Inkling2PoolLayer>> layers;
  // Decaying use counts that drive replacement (adaptive pools), and the
  // usage profile (read from the file, else learned), n_layer x N each,
  // layer-major.
  std::vector<float> usage;
  std::vector<float> profile;
  std::filesystem::path profile_path;
  std::vector<Inkling2Run> runs;
  std::uint64_t n_expert = 0;
  // Routed expert uses served from a slot / by the worker, and experts
  // copied in by replacement, since the last profiling line; decode steps
  // accounted since the build (never reset).
  std::uint64_t vram_uses = 0, cpu_uses = 0, copied_in = 0, steps = 0;
  bool adaptive = false;
  // The context whose slice cache holds the pinned slots.
  HybridGpuContext* context = nullptr;

  Inkling2ExpertPool() = default;
  Inkling2ExpertPool(const Inkling2ExpertPool&) = delete;
  Inkling2ExpertPool& operator=(const Inkling2ExpertPool&) = delete;
  // Unpins the occupied slots (taking the context lock; when this thread
  // holds it, prints "inkling2: the expert pool's slots are still pinned:
  // its Drop ran under the device lock"), writes the learned profile (an
  // adaptive pool after more than 15 steps; a failure is reported), then
  // ends the worker.
  ~Inkling2ExpertPool();
};

// "inkling2-profile-{n_layer}x{N}-{E}-{quant}.f32".
std::string inkling2_profile_name(const Inkling2Model& model);
// The little-endian f32 values of a profile file's bytes (a trailing
// partial value is dropped).
std::vector<float> inkling2_profile_floats(std::span<const std::uint8_t> bytes);
// The profile of `values` floats stored at `path`: empty when there is none,
// and, with one warning naming the file, when it cannot be read or holds
// another number of bytes (a file of another model or a torn write).
std::vector<float> inkling2_read_profile(const std::filesystem::path& path, std::uint64_t values);
// Writes the profile through a temporary file and a rename (the folder
// made first), so a crash leaves the old file or the new one.
Result<void> inkling2_write_profile(const std::filesystem::path& path, std::span<const float> profile);

// The pool over `layers` (ascending) with their run-map entries, or none
// (no pool kernels, shapes the kernels do not take, no room, no worker).
// The caller holds the context lock; `reserve` bytes stay free on GPU 0.
std::unique_ptr<Inkling2ExpertPool> inkling2_build_expert_pool(const Inkling2Model& model, HybridGpuContext& ctx,
                                                              const std::vector<std::uint64_t>& layers,
                                                              std::vector<Inkling2Run> runs, std::uint64_t reserve);
// Empties every occupied slot record and unpins its slices; the bytes the
// pool holds on the device. The caller holds the context lock.
std::uint64_t inkling2_pool_unpin_slices(Inkling2ExpertPool& pool, HybridGpuContext& ctx);
// True when the layer has pool slots.
bool inkling2_pool_layer_resident(const Inkling2ExpertPool& pool, std::uint64_t layer);

// Loads expert e of layer L into resident slot i of group g, pins its two
// slices and records it in the slot map and the occupants (the device copy
// of the slot map is the caller's to upload). The caller holds the lock.
Result<void> inkling2_pool_load_into_slot(Inkling2ExpertPool& pool, HybridGpuContext& ctx, std::uint64_t g,
                                          std::uint64_t i, std::uint64_t L, std::uint64_t e);

// Copies expert e of layer L from the host experts into slot s of its
// group (a resident slot or one of the 32 staging slots after them), on the
// side stream when `side` is set; the slot's device address. No record
// changes: slot maps, occupants and pins stay as they are.
Result<DevAddr> inkling2_pool_load_expert(const Inkling2ExpertPool& pool, Backend& backend, std::uint64_t L,
                                          std::uint64_t e, std::uint64_t s, bool side);
// Stages `experts` of layer L into slots base + a + i on the side stream,
// after the work already queued on the main stream; `slots[e]` gets each
// expert's slot. The event after the copies, for the main stream to wait on
// before it reads them. Nothing is pinned and no record changes.
Result<GpuEvent> inkling2_pool_stage_experts(const Inkling2ExpertPool& pool, Backend& backend, std::uint64_t L,
                                             std::span<const std::uint64_t> experts, std::uint64_t a,
                                             std::uint64_t base, std::span<std::int32_t> slots);

// The accounting of a decode step at `position` whose device work has
// finished (the mailbox holds every pooled run's routing): counts the
// routed uses served from slots and by the worker; an adaptive pool also
// decays and adds to its use counts and profile and replaces: each missed
// expert, most used first, takes a free slot of its group (4 a step at
// most) or evicts the least used occupant when it was used more than that
// one plus 1 (2 evictions a step at most); the changed slot maps go up.
// With TORVEX_DS_PROF at positions that are multiples of 32 it prints the
// "PROF pool at" line and zeroes the counters. The caller holds the lock.
Result<void> inkling2_pool_account_step(Inkling2ExpertPool& pool, HybridGpuContext& ctx, std::uint64_t position);

}  // namespace torvex
