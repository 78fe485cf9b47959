// The expert bookkeeping between decode steps.
#include "gpu_model/expert_steps.hpp"

#include "base/run_env.hpp"

namespace torvex {

// Keeps each shard's expert counters in step with decoding. A step number is posted to the CPU
// worker first; once the step is done, the advance reads the routes back from the mailbox blocks
// into the cache's counts and may then swap experts. Posting and advancing both test
// moe_layer_gpu_only, so a step posted as 0 is also one whose blocks are not read. Statistics and
// profile saves walk the shard chain through next_shard.
std::uint32_t post_cpu_expert_step(GpuModel& shard) {
  if (!shard.cpu_worker || moe_layer_gpu_only(shard)) return 0;
  return shard.cpu_worker->post_step();
}

Result<void> advance_expert_cache_shard(GpuModel& shard, std::uint64_t n, std::uint64_t position) {
  ExpertRuntime& rt = shard.experts;
  rt.decoded_tokens += n;
  if (!shard.expert_cache) return {};
  ExpertCache& cache = *shard.expert_cache;
  const bool fast = moe_layer_gpu_only(shard);
  if (!shard.cpu_worker) return {};
  const std::uint64_t end = shard.first_layer + shard.layers.size();
  for (std::uint64_t l = shard.first_layer; l < end && l < cache.layers.size(); ++l) {
    if (!cache.layers[l]) continue;
    if (fast) {
      // No routes are read here, so hits are computed: 4 tokens with 8 experts used add 32 per
      // mapped layer.
      rt.hits += n * cache.n_expert_used;
      continue;
    }
    ++rt.route_reads;
    count_block_routes(shard, shard.cpu_worker->block(l), l, rt.prompt_routes);
  }
  // The worker keeps a running total, so this assigns rather than adds.
  rt.worker_busy_ns = shard.cpu_worker->busy_ns();
  if (rt.adapt_every == 0 || fast || rt.prompt_routes) return {};
  // Comparing quotients catches a multiple passed mid-step: with adapt_every 16, n 2 and position
  // 33, 31/16 = 1 is below 33/16 = 2. The subtraction is unsigned, so position must be at least n.
  if ((position - n) / rt.adapt_every < position / rt.adapt_every && cache.profile_path) {
    // Heat halves in about 14 adaptations, usage in about 693.
    for (float& h : cache.heat) h *= 0.95f;
    for (float& u : cache.usage) u *= 0.999f;
    TRY(replace_experts(cache, *shard.model, *shard.backend, rt.adapt_swaps));
  }
  return {};
}

void count_block_routes(GpuModel& shard, const std::uint32_t* block, std::uint64_t layer, bool prompt) {
  ExpertCache& cache = *shard.expert_cache;
  ExpertRuntime& rt = shard.experts;
  const std::vector<RouteEntry> routes = read_layer_routes(block, cache.n_expert_used);
  std::vector<std::uint32_t> ids;
  ids.reserve(routes.size());
  for (const RouteEntry& r : routes) {
    (r.slot < 0 ? rt.misses : rt.hits) += 1;
    ids.push_back(r.id);
  }
  if (prompt)
    count_prefill_routes(cache, layer, ids);
  else
    count_decode_routes(cache, layer, ids);
}

void set_prefill_protect(GpuModel& first, bool flag) {
  // Only presence counts here; the value is not read.
  const bool every_set = run_switch("TORVEX_ADAPT_EVERY").has_value();
  const bool swaps_set = run_switch("TORVEX_ADAPT_SWAPS").has_value();
  for (GpuModel* s = &first; s; s = s->next_shard.get()) {
    s->experts.prefill_protect = flag;
    if (!every_set) s->experts.adapt_every = 16;
    if (!swaps_set) s->experts.adapt_swaps = 16;
  }
}

std::uint64_t expert_bytes_per_token(const GpuModel& shard) {
  if (!shard.expert_cache) return 0;
  return expert_slot_bytes_total(*shard.expert_cache, shard.expert_cache->n_expert_used);
}

ExpertCacheStats expert_cache_stats(const GpuModel& first) {
  ExpertCacheStats st;
  bool checking = true;
  for (const GpuModel* s = &first; s; s = s->next_shard.get()) {
    st.hits += s->experts.hits;
    st.misses += s->experts.misses;
    if (!s->expert_cache) continue;
    const ExpertCache& c = *s->expert_cache;
    st.has_cache = true;
    st.swaps += c.swaps;
    const std::uint64_t resident = c.resident(), total = c.mapped_layers() * c.n_expert;
    st.resident += resident;
    st.total += total;
    st.bytes_per_token += expert_bytes_per_token(*s);
    // Without total > 0, a cache with no mapped layers would pass as fully resident, 0 == 0.
    // Shards without a cache never clear fast_path, so read it together with has_cache.
    if (checking && !(total > 0 && resident == total && s->backend->gpu_only_moe())) {
      st.fast_path = false;
      checking = false;
    }
  }
  return st;
}

Result<void> save_expert_profiles(const GpuModel& first) {
  for (const GpuModel* s = &first; s; s = s->next_shard.get())
    if (s->expert_cache) TRY(save_expert_profile(*s->expert_cache));
  return {};
}

}  // namespace torvex
