// The pooled experts of a chunk on the device: routing there, the chosen
// experts read from their pool slots, the ones outside the pool copied into
// its staging slots first, and the weighted sums left in the chunk
// workspace's host_out.
//
// Long chunks of wide enough experts run in the grouped form: every routed
// (token, choice) pair becomes one grouped row, each expert's rows follow
// one another in blocks of at most 128, and the block products read each
// expert's weights once for the chunk. The missing experts go 16 at a time
// through the two halves of the staging slots: the copies of the next 16
// run on the side stream while the products of the current 16 run on the
// main stream. Short chunks (and shapes the block products do not take)
// run per token in groups of 16, every missing expert staged first.
#include <algorithm>

#include "families/inkling2/device.hpp"

namespace torvex {
namespace {

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// The pool's staging slots after its resident ones, and the experts of one
// staging half.
constexpr std::uint64_t kStagingSlots = 32;
constexpr std::uint64_t kStagingHalf = 16;
constexpr std::uint64_t kBlockRows = 128;

std::uint64_t chunk_count(std::uint64_t missing) { return (missing + kStagingHalf - 1) / kStagingHalf; }

// The experts of missing chunk c.
std::vector<std::uint64_t> chunk_experts(const Inkling2GroupedChunk& plan, std::uint64_t c) {
  std::vector<std::uint64_t> out;
  for (const Inkling2ChunkExpert& x : plan.segments[c + 1]) out.push_back(x.expert);
  return out;
}

// The grouped form: the tables, then segment by segment the block products
// with the staging of the missing chunks around them, then the sums.
Result<void> grouped_experts(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model, std::uint64_t l,
                             std::uint64_t n, const Inkling2ChunkRoutes& routes) {
  const Inkling2ExpertPool& pool = *st.pool;
  const Inkling2PoolLayer& pl = *pool.layers[l];
  const Inkling2PoolGroup& g = pool.groups[pl.group];
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t E = hp.n_embd, F = hp.n_ff_exp, k = hp.n_expert_used, v = g.occupants.size();
  Inkling2BatchWorkspace& ws = *st.batch;
  const auto& at = ws.layout.at;
  const Inkling2Layer& ly = model.layers[l];
  const Inkling2GroupedChunk plan = inkling2_group_chunk(routes, pl.slot_map, v, k, ly.gate_up_scale);
  const std::uint64_t B = plan.blocks, rr = n * k;
  if (32 * B + 8 * rr > ws.slab_meta.len) return fail("prefill meta overflow");
  TRY(b.upload(plan.row_token.data(), 4 * rr, ws.slab_meta, 32 * B));
  TRY(b.upload(plan.choice_row.data(), 4 * rr, ws.slab_meta, 32 * B + 4 * rr));
  const bool scaled = !plan.scales.empty();
  if (scaled) TRY(b.upload(plan.scales.data(), 4 * rr, ws.scratch, at[kInbGateUpScales] - ws.scratch.addr));
  const DevAddr a0 = g.buffer->buffer.addr, meta = ws.slab_meta.addr;
  std::vector<GpuEvent> staged(plan.segments.size() - 1, 0);
  std::vector<std::int32_t> slots(pool.n_expert, -1);
  const auto stage = [&](std::uint64_t c) -> Result<void> {
    const std::vector<std::uint64_t> experts = chunk_experts(plan, c);
    staged[c] = TRY(inkling2_pool_stage_experts(pool, b, l, experts, kStagingHalf * (c % 2), v, slots));
    return {};
  };
  const auto run = [&](std::uint64_t s) -> Result<void> {
    const std::vector<Inkling2ChunkExpert>& seg = plan.segments[s];
    if (seg.empty()) return {};
    std::uint64_t end = 0;
    for (const Inkling2ChunkExpert& x : seg) end = std::max(end, x.first + x.rows);
    const std::uint64_t first = seg.front().first;
    const std::vector<std::uint64_t> gu = inkling2_block_table(seg, a0, g.stride, 0);
    const std::vector<std::uint64_t> dn = inkling2_block_table(seg, a0, g.stride, pl.down_offset);
    const std::uint64_t blocks = gu.size() / 2;
    TRY(b.upload(gu.data(), 8 * gu.size(), ws.slab_meta, 0));
    TRY(b.upload(dn.data(), 8 * dn.size(), ws.slab_meta, 16 * B));
    TRY(b.gemm_view(pl.gate_up_type, pl.gate_up_rows, pl.gate_up_cols, meta, blocks, at[kInbFfnNormed], i32(E), n,
                    meta + 32 * B, at[kInbExpertGateUp], i32(2 * F), 0));
    TRY(b.situ(at[kInbExpertGateUp] + 8 * F * first, F, end - first, scaled ? at[kInbGateUpScales] + 4 * first : 0,
               hp.situ_beta, hp.situ_linear_beta));
    TRY(b.gemm_view(pl.down_type, pl.down_rows, pl.down_cols, meta + 16 * B, blocks, at[kInbExpertGateUp],
                    i32(2 * F), end, 0, at[kInbExpertDown], i32(E), 0));
    return {};
  };
  for (const Inkling2StagingStep& step : inkling2_pool_staging_order(staged.size())) {
    switch (step.kind) {
      case Inkling2StagingStep::kStage: TRY(stage(step.index)); break;
      case Inkling2StagingStep::kWait: TRY(b.wait_main(staged[step.index])); break;
      case Inkling2StagingStep::kRun: TRY(run(step.index)); break;
    }
  }
  TRY(b.zero(ws.host_out));
  return b.moe_combine_seq(ws.host_out.addr, at[kInbExpertDown], at[kInbRouteWts], meta + 32 * B + 4 * rr, i32(k), 0,
                           0, E, n);
}

// The per-token form: every missing expert staged into the staging slots in
// expert order, the choices' slots in place of their ids, then groups of 16
// tokens. False when more experts miss than the staging slots hold.
Result<bool> per_token_experts(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model, std::uint64_t l,
                               std::uint64_t n, std::span<const std::int32_t> ids, const Inkling2ChunkRoutes& routes,
                               bool int8_input) {
  if (routes.missing.size() > kStagingSlots) return false;
  const Inkling2ExpertPool& pool = *st.pool;
  const Inkling2PoolLayer& pl = *pool.layers[l];
  const Inkling2PoolGroup& g = pool.groups[pl.group];
  Inkling2BatchWorkspace& ws = *st.batch;
  const auto& at = ws.layout.at;
  std::vector<std::int32_t> chunk_slot(pl.slot_map.begin(), pl.slot_map.end());
  if (!routes.missing.empty()) {
    const GpuEvent copied =
        TRY(inkling2_pool_stage_experts(pool, b, l, routes.missing, 0, g.occupants.size(), chunk_slot));
    TRY(b.wait_main(copied));
  }
  std::vector<std::int32_t> slots(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) slots[i] = chunk_slot[static_cast<std::size_t>(ids[i])];
  TRY(b.upload(slots.data(), slots.size() * 4, ws.scratch, at[kInbRouteIds] - ws.scratch.addr));
  const DevAddr w = g.buffer->buffer.addr;
  TRY(inkling2_token_experts(b, model, ws, n,
                             {pl.gate_up_type, pl.down_type, pl.gate_up_rows, pl.gate_up_cols, pl.down_rows,
                              pl.down_cols, w, w + pl.down_offset, g.stride, g.stride},
                             int8_input, pl.gate_up_scale ? at[kInbGateUpScales] : 0));
  return true;
}

}  // namespace

bool inkling2_pool_prefill_grouped(bool gemv_mode, std::uint64_t E, std::uint64_t F) {
  return !gemv_mode && E % 64 == 0 && F % 64 == 0;
}

std::uint64_t inkling2_pool_staging_slot(std::uint64_t v, std::uint64_t c, std::uint64_t i) {
  return v + kStagingHalf * (c % 2) + i;
}

Result<Inkling2ChunkRoutes> inkling2_chunk_routes(std::span<const std::int32_t> ids,
                                                  std::span<const std::int32_t> slot_map) {
  Inkling2ChunkRoutes out;
  out.pairs.resize(slot_map.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The ids come back from device memory: one outside the map names no
    // expert of this layer.
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= slot_map.size())
      return fail("inkling2 pool prefill: routed expert {} is outside the pool's map of {}", ids[i], slot_map.size());
    out.pairs[static_cast<std::size_t>(ids[i])].push_back(static_cast<std::uint32_t>(i));
  }
  for (std::uint64_t e = 0; e < slot_map.size(); ++e) {
    if (out.pairs[e].empty()) continue;
    (slot_map[e] >= 0 ? out.pooled : out.missing).push_back(e);
  }
  return out;
}

Inkling2GroupedChunk inkling2_group_chunk(const Inkling2ChunkRoutes& routes, std::span<const std::int32_t> slot_map,
                                          std::uint64_t v, std::uint64_t k, std::span<const float> gate_up_scale) {
  Inkling2GroupedChunk out;
  std::uint64_t pairs = 0;
  for (const auto& p : routes.pairs) pairs += p.size();
  out.row_token.resize(pairs);
  out.choice_row.resize(pairs);
  if (!gate_up_scale.empty()) out.scales.resize(pairs);
  out.segments.resize(1 + chunk_count(routes.missing.size()));
  std::uint64_t row = 0;
  std::vector<std::uint64_t> counts;
  const auto place = [&](std::uint64_t seg, std::uint64_t e, std::uint64_t slot) {
    Inkling2ChunkExpert x{e, slot, row, routes.pairs[e].size()};
    for (std::uint32_t tj : routes.pairs[e]) {
      out.row_token[row] = static_cast<std::uint32_t>(tj / k);
      out.choice_row[tj] = static_cast<std::uint32_t>(row);
      if (!out.scales.empty()) out.scales[row] = e < gate_up_scale.size() ? gate_up_scale[e] : 1.0f;
      ++row;
    }
    counts.push_back(x.rows);
    out.segments[seg].push_back(x);
  };
  for (std::uint64_t e : routes.pooled) place(0, e, static_cast<std::uint64_t>(slot_map[e]));
  for (std::uint64_t i = 0; i < routes.missing.size(); ++i) {
    const std::uint64_t c = i / kStagingHalf;
    place(1 + c, routes.missing[i], inkling2_pool_staging_slot(v, c, i % kStagingHalf));
  }
  out.blocks = inkling2_count_blocks128(counts);
  return out;
}

std::vector<std::uint64_t> inkling2_block_table(std::span<const Inkling2ChunkExpert> experts, DevAddr base,
                                                std::uint64_t stride, std::uint64_t offset) {
  std::vector<std::uint64_t> out;
  for (const Inkling2ChunkExpert& x : experts)
    for (std::uint64_t r = 0; r < x.rows; r += kBlockRows) {
      out.push_back(base + x.slot * stride + offset);
      out.push_back((x.first + r) | std::min(kBlockRows, x.rows - r) << 32);
    }
  return out;
}

std::vector<Inkling2StagingStep> inkling2_pool_staging_order(std::uint64_t chunks) {
  using S = Inkling2StagingStep;
  std::vector<S> out{{S::kRun, 0}};
  for (std::uint64_t c = 0; c < std::min<std::uint64_t>(chunks, 2); ++c) out.push_back({S::kStage, c});
  for (std::uint64_t s = 1; s <= chunks; ++s) {
    out.push_back({S::kWait, s - 1});
    out.push_back({S::kRun, s});
    // Chunk s + 1 takes the half of chunk s - 1, whose products are queued
    // now: its copies wait for them on the side stream.
    if (s + 1 < chunks) out.push_back({S::kStage, s + 1});
  }
  return out;
}

Result<bool> inkling2_prefill_pool_experts(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model,
                                           std::uint64_t l, std::uint64_t n, bool gemv_mode, DevAddr input) {
  if (!st.pool || l >= st.pool->layers.size() || !st.pool->layers[l] || !st.batch || l >= st.layers.size())
    return fail("inkling2 pool prefill: layer {} has no pool record or no chunk workspace", l);
  const Inkling2ExpertPool& pool = *st.pool;
  const Inkling2PoolLayer& pl = *pool.layers[l];
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t E = hp.n_embd, N = pool.n_expert, k = hp.n_expert_used, F = hp.n_ff_exp;
  Inkling2BatchWorkspace& ws = *st.batch;
  if (n > ws.capacity) return fail("inkling2 pool prefill: {} rows in a workspace of {}", n, ws.capacity);
  const auto& at = ws.layout.at;
  const bool grouped = inkling2_pool_prefill_grouped(gemv_mode, E, F);
  // The per-token form reads the int8 copy of its rows when the chunk is
  // one group of at most 16 (the copy's scales follow all of its rows).
  const bool int8_input = inkling2_chunk_reads_q8_rows(pl.gate_up_type, n, grouped);
  const DevAddr ffn_norm = st.layers[l].ffn_norm.addr;
  if (int8_input) {
    TRY(b.rms_norm_ex(input, i32(E), ffn_norm, at[kInbFfnNormed], i32(E), i32(E), n, hp.eps, at[kInbFfnNormedQ8], 0));
  } else {
    TRY(b.rms_norm(input, i32(E), ffn_norm, at[kInbFfnNormed], i32(E), i32(E), n, hp.eps));
  }
  if (pl.group >= pool.groups.size() || !pool.groups[pl.group].buffer) return false;
  // The router's block product takes only rows of a multiple of 64 values.
  if (!gemv_mode && E % 64 == 0) {
    TRY(b.gemm(pl.router_matrix, n, at[kInbFfnNormed], i32(E), at[kInbRouterLogits], i32(N), 0));
  } else {
    TRY(b.gemvn_qx(pl.router_matrix, at[kInbFfnNormed], i32(E), 0, at[kInbRouterLogits], i32(N), n));
  }
  TRY(b.ink_route(at[kInbRouterLogits], pl.exp_probs_b->buffer.addr, at[kInbRouteIds], at[kInbRouteWts],
                  pl.gate_up_scale ? pl.gate_up_scale->buffer.addr : 0, pl.down_scale ? pl.down_scale->buffer.addr : 0,
                  pl.gate_up_scale ? at[kInbGateUpScales] : 0, i32(N), i32(k), hp.expert_weights_scale, n));
  std::vector<std::int32_t> ids(n * k);
  TRY(b.download(ws.scratch, at[kInbRouteIds] - ws.scratch.addr, ids.data(), ids.size() * 4));
  const Inkling2ChunkRoutes routes = TRY(inkling2_chunk_routes(ids, pl.slot_map));
  if (grouped) {
    TRY(grouped_experts(st, b, model, l, n, routes));
    return true;
  }
  return per_token_experts(st, b, model, l, n, ids, routes, int8_input);
}

}  // namespace torvex
