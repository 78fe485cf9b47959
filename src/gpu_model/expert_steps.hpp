// The expert bookkeeping of a GPU model between decode steps: posting a step
// to the CPU expert worker, counting the routes a step read back, adapting
// the placement, the serving settings, the statistics and the profile save.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"

namespace torvex {

// The sequence number the step's kernels find in the step parameters: 0
// when no CPU work can arise (no worker, or every expert resident on a back
// end that runs MoE without the CPU), else the worker's next one, posted.
std::uint32_t post_cpu_expert_step(GpuModel& shard);

// After a step of n tokens that left the shard at `position`: hits and
// misses, the routes read back into the counts, the worker's busy time, and
// an adaptation when the step reached a multiple of adapt_every.
Result<void> advance_expert_cache_shard(GpuModel& shard, std::uint64_t n, std::uint64_t position);

// The routes of a step that one layer's mailbox block holds, counted: hits
// and misses, and one count per route into the layer's prompt counts
// (`prompt`) or decode counts.
void count_block_routes(GpuModel& shard, const std::uint32_t* block, std::uint64_t layer, bool prompt);

// The serving settings on every shard: prefill_protect, and adaptation
// every 16 positions with at most 16 swaps unless the environment sets them.
void set_prefill_protect(GpuModel& first, bool flag);

struct ExpertCacheStats {
  std::uint64_t hits = 0, misses = 0, swaps = 0, resident = 0, total = 0, bytes_per_token = 0;
  bool has_cache = false;
  bool fast_path = true;
};
// The sums over the shards of a GPU engine.
ExpertCacheStats expert_cache_stats(const GpuModel& first);

// Expert weight bytes one token reads on the shard (0 without a cache).
std::uint64_t expert_bytes_per_token(const GpuModel& shard);

// Writes every shard's profile rows, in shard order; the first error ends it.
Result<void> save_expert_profiles(const GpuModel& first);

}  // namespace torvex
