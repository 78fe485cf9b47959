// The pooled experts of a chunk on the device: routing there, the chosen
// experts read from their pool slots, the ones outside the pool copied into
// its staging slots first, and the weighted sums left in the chunk
// workspace's host_out.
#include <algorithm>

#include "families/inkling2/device.hpp"

namespace torvex {
namespace {

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// Expert e of a host stack of n.
std::span<const std::uint8_t> expert_bytes(const Mat& stacked, std::uint64_t e, std::uint64_t n) {
  const std::uint64_t len = row_bytes(stacked.quant, stacked.cols) * (stacked.rows / n);
  return std::span(stacked.data + e * len, len);
}

// The pool's staging slots after its resident ones.
constexpr std::uint64_t kStagingSlots = 32;

}  // namespace

Result<bool> inkling2_prefill_pool_experts(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model,
                                           std::uint64_t l, std::uint64_t n) {
  if (!st.pool || l >= st.pool->layers.size() || !st.pool->layers[l] || !st.batch)
    return fail("inkling2 pool prefill: layer {} has no pool record or no chunk workspace", l);
  const Inkling2ExpertPool& pool = *st.pool;
  const Inkling2PoolLayer& pl = *pool.layers[l];
  if (pl.group >= pool.groups.size() || !pool.groups[pl.group].buffer) return false;
  const Inkling2PoolGroup& g = pool.groups[pl.group];
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t E = hp.n_embd, N = pool.n_expert, k = hp.n_expert_used, F = hp.n_ff_exp;
  Inkling2BatchWorkspace& ws = *st.batch;
  if (n > ws.capacity) return fail("inkling2 pool prefill: {} rows in a workspace of {}", n, ws.capacity);
  const auto& at = ws.layout.at;
  TRY(b.gemvn(pl.router_matrix, at[kInbFfnNormed], i32(E), at[kInbRouterLogits], i32(N), n));
  TRY(b.ink_route(at[kInbRouterLogits], pl.exp_probs_b->buffer.addr, at[kInbRouteIds], at[kInbRouteWts],
                  pl.gate_up_scale ? pl.gate_up_scale->buffer.addr : 0, pl.down_scale ? pl.down_scale->buffer.addr : 0,
                  at[kInbGateUpScales], i32(N), i32(k), hp.expert_weights_scale, n));
  std::vector<std::int32_t> ids(n * k);
  TRY(b.download(ws.scratch, at[kInbRouteIds] - ws.scratch.addr, ids.data(), ids.size() * 4));
  // The experts the pool lacks, in expert order, each in a staging slot for
  // this chunk only (the slot maps and the pins stay as they are).
  std::vector<bool> wanted(N, false);
  for (std::int32_t e : ids) {
    if (e < 0 || static_cast<std::uint64_t>(e) >= N || static_cast<std::uint64_t>(e) >= pl.slot_map.size())
      return fail("inkling2 pool prefill: expert {} of layer {} is outside the pool's map", e, l);
    if (pl.slot_map[e] < 0) wanted[e] = true;
  }
  std::vector<std::int32_t> staged(N, -1);
  std::uint64_t missing = 0;
  for (std::uint64_t e = 0; e < N; ++e)
    if (wanted[e]) staged[e] = i32(g.occupants.size() + missing++);
  if (missing > kStagingSlots) return false;
  for (std::uint64_t e = 0; e < N; ++e) {
    if (staged[e] < 0) continue;
    const std::uint64_t base = static_cast<std::uint64_t>(staged[e]) * g.stride;
    const auto gu = expert_bytes(pl.gate_up, e, N), dn = expert_bytes(pl.down, e, N);
    if (gu.size() > pl.down_offset || pl.down_offset + dn.size() > g.stride)
      return fail("inkling2 pool prefill: expert {} of layer {} does not fit a slot", e, l);
    TRY(b.upload(gu.data(), gu.size(), g.buffer->buffer, base));
    TRY(b.upload(dn.data(), dn.size(), g.buffer->buffer, base + pl.down_offset));
  }
  std::vector<std::int32_t> slots(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) slots[i] = pl.slot_map[ids[i]] >= 0 ? pl.slot_map[ids[i]] : staged[ids[i]];
  TRY(b.upload(slots.data(), slots.size() * 4, ws.scratch, at[kInbRouteIds] - ws.scratch.addr));
  const DevAddr w = g.buffer->buffer.addr;
  for (std::uint64_t t0 = 0; t0 < n; t0 += 16) {
    const std::uint64_t gn = std::min<std::uint64_t>(16, n - t0), rows = gn * k;
    const DevAddr sl = at[kInbRouteIds] + 4 * k * t0;
    TRY(b.moe_gemv(pl.gate_up_type, pl.gate_up_rows, pl.gate_up_cols, w, g.stride, sl, rows,
                   at[kInbFfnNormed] + 4 * E * t0, i32(E), i32(k), at[kInbExpertGateUp], std::nullopt, 0));
    TRY(b.situ(at[kInbExpertGateUp], F, rows, at[kInbGateUpScales] + 4 * k * t0, hp.situ_beta, hp.situ_linear_beta));
    TRY(b.moe_gemv(pl.down_type, pl.down_rows, pl.down_cols, w + pl.down_offset, g.stride, sl, rows,
                   at[kInbExpertGateUp], i32(2 * F), 1, at[kInbExpertDown], std::nullopt, 0));
    TRY(b.ink_ffn_sum_batch(ws.host_out.addr + 4 * E * t0, at[kInbExpertDown], at[kInbRouteWts] + 4 * k * t0, i32(k),
                            i32(E), gn, 0));
  }
  return true;
}

}  // namespace torvex
