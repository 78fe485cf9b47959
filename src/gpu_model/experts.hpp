// The expert cache of a GPU shard: which routed experts of the shard's
// layers live in device memory (pools of equal-size slots, one slot table per
// MoE layer that the device routing reads), the routing counts that decide
// it, the expert-usage profile that carries them from run to run, and the
// re-placement that follows the model's routing. A routed expert without a
// slot is computed by the CPU expert worker (expert_worker.hpp).
//
//   ExpertCache c = TRY(build_expert_cache(model, backend, budget, first, end));
//   ... decode steps ...
//   TRY(save_expert_profile(c));
//
// Counts live in flat f32 vectors indexed by layer * n_expert + expert.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "expert_profile/expert_profile.hpp"
#include "weights/weights.hpp"

namespace torvex {

struct Model;

// One stacked expert tensor of a layer as a slot holds it.
struct ExpertMatrixSlice {
  std::uint64_t rows = 0;    // rows per expert
  std::uint64_t cols = 0;    // row length
  std::uint64_t offset = 0;  // byte offset inside a slot
  std::uint64_t bytes = 0;   // bytes of one expert's slice
  QuantType quant = QuantType::F32;
};

struct ExpertLayerMap {
  std::vector<std::int32_t> slot_of;  // per expert: its slot in the layer's pool, or -1
  ExpertMatrixSlice gate, up, down;
  GpuBuffer slot_of_device;  // slot_of as little-endian i32, read by the routing
  std::uint64_t pool = 0;    // index into ExpertCache::pools
};

struct ExpertSlotPool {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> occupants;  // (layer, expert) per occupied slot
  GpuBuffer buffer;
  std::uint64_t slot_bytes = 0;
  std::uint64_t assigned = 0;  // experts of the layers that joined the pool
  std::uint64_t slots() const { return slot_bytes ? buffer.len / slot_bytes : 0; }
};

struct ExpertCache {
  std::vector<ExpertSlotPool> pools;
  std::vector<std::optional<ExpertLayerMap>> layers;  // one per layer 0..end-1
  std::vector<float> heat, usage, prefill_counts;
  std::optional<std::string> profile_path;  // none under TORVEX_FIXED_EXPERTS
  std::uint64_t n_expert = 0;
  std::uint64_t n_expert_used = 0;
  std::uint64_t n_layer = 0;  // the model's layer count (the profile's rows)
  std::uint64_t swaps = 0;
  float layer_heat_budget = 0.0f;
  bool changed = false;

  std::uint64_t mapped_layers() const;
  std::uint64_t resident() const;  // occupied slots over the pools
  // Every expert of every mapped layer holds a slot.
  bool all_resident() const;
};

// A shard's settings and counters of the expert bookkeeping between steps.
struct ExpertRuntime {
  std::uint64_t adapt_every = 8;   // positions between adaptations (TORVEX_ADAPT_EVERY); 0: off
  std::uint64_t adapt_swaps = 64;  // most swaps per pool in one adaptation (TORVEX_ADAPT_SWAPS)
  bool prefill_protect = false;    // TORVEX_RESET_COUNTS
  // The steps are a prompt's, run through the decode step in place of the
  // chunk pass: the routes they read back go to the prompt counts, and the
  // placement waits for the prompt's end (prefill_prompt_stepwise).
  bool prompt_routes = false;
  std::uint64_t hits = 0, misses = 0, route_reads = 0, decoded_tokens = 0;
  std::uint64_t head_route_reads = 0;  // MTP head passes whose routes were read back
  std::uint64_t worker_busy_ns = 0;
};
// The load's settings from the environment.
ExpertRuntime expert_runtime_from_env();

// The slot layout of a layer's routed experts (gate, up and down slices at
// 16-byte aligned offsets, no slot table) and the bytes of one slot.
Result<std::pair<ExpertLayerMap, std::uint64_t>> expert_slot_layout(const Model& model, std::uint64_t layer);
// The file bytes of one expert's slice (which: 0 gate, 1 up, 2 down).
Result<ByteRange> expert_slice_bytes(const Model& model, const ExpertLayerMap& map, std::uint64_t layer, int which,
                                     std::uint64_t expert);

// Builds the cache of layers first..end-1 with `budget` bytes of device
// memory for the slots: pools, slot tables, the first placement by the
// profile's counts and the uploads of the chosen experts.
Result<ExpertCache> build_expert_cache(const Model& model, Backend& backend, std::uint64_t budget,
                                       std::uint64_t first, std::uint64_t end);

// Copies expert `expert` of `layer` into `slot` of its pool (gate, up, down)
// and records it in slot_of; the device table is left to the caller.
Result<void> upload_expert_to_slot(ExpertCache& cache, const Model& model, Backend& backend, std::uint64_t layer,
                                   std::uint64_t expert, std::uint64_t slot, bool release);

// Sum over the mapped layers of n times their slot size.
std::uint64_t expert_slot_bytes_total(const ExpertCache& cache, std::uint64_t n);
// The largest n times slot size over the layers first..end-1; none when
// first >= end.
std::optional<std::uint64_t> max_expert_slot_bytes(const ExpertCache& cache, std::uint64_t first, std::uint64_t end,
                                                   std::uint64_t n);

// Writes the cache's usage rows into its profile file (merged with the rows
// of other shards already there), when it has a path and decode counts were
// added. The file is written under a temporary name and moved into place.
Result<void> save_expert_profile(const ExpertCache& cache);

// One count per id into the prompt counts / the decode counts.
void count_prefill_routes(ExpertCache& cache, std::uint64_t layer, std::span<const std::uint32_t> ids);
void count_decode_routes(ExpertCache& cache, std::uint64_t layer, std::span<const std::uint32_t> ids);

// Swaps the hottest experts without a slot into the slots of the coldest
// resident ones, at most `limit` per pool, then uploads the touched tables.
Result<void> replace_experts(ExpertCache& cache, const Model& model, Backend& backend, std::uint64_t limit);

// Folds the prompt's counts into the heat and re-places; `protect` keeps the
// decode heat as it was before the prompt.
Result<void> replace_after_prefill(ExpertCache& cache, const Model& model, Backend& backend, bool protect);

// The model-file byte ranges of the k hottest experts of `layer` that have no
// slot: their gate slices, then up, then down.
std::vector<ByteRange> cold_expert_slices(const ExpertCache& cache, const Model& model, std::uint64_t layer,
                                          std::uint64_t k);

}  // namespace torvex
