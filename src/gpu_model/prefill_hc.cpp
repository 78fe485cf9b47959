// The residual streams of a chunk: hyper-connection reads and write-backs,
// the mHC stream mixes and the per-layer-embedding injection over the rows
// of a chunk.
#include "gpu_model/prefill_hc.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "gpu_model/stages.hpp"
#include "model/layers.hpp"

namespace torvex {
namespace {

// Queues the backend work that takes a chunk's rows through the residual streams. The functions
// hand data to one another through named regions of the shard's plan, not through arguments: a
// read fills "xn" and the weights or coefficients, the block's output is taken from "hcy", and the
// matching write-back uses both. The calls must therefore follow the order of the block, with the
// same stage for a read and its write-back. In the mHC case the streams stay in "mr" from the
// entering layer to the leaving one.
std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// Bytes of the bias floats at the front of an mHC coefficient buffer.
constexpr std::uint64_t kMhcStaticBytes = 4 * kMhcStatic;

DevAddr r(const GpuModel& s, std::string_view name) { return chunk_region(s, name).addr; }

// `w` times the n rows of `x` (rows `x_width` apart) into rows `y_width`
// apart, a group of the step's rows per launch.
Result<void> rows_product(Backend& b, const DeviceMatrix& w, DevAddr x, std::uint64_t x_width, DevAddr y,
                          std::uint64_t y_width, std::uint64_t n) {
  // For n = 2 * kStepRows + 1 this launches kStepRows, kStepRows and 1 rows; n = 0 launches
  // nothing.
  for (std::uint64_t at = 0; at < n; at += kStepRows) {
    const std::uint64_t m = std::min(kStepRows, n - at);
    // Widths count floats and addresses count bytes: at = 2 with a width of 8 moves 4 * 2 * 8 = 64
    // bytes.
    const DevAddr xr = x + 4 * at * x_width, yr = y + 4 * at * y_width;
    // gemv takes no row spacing, so a lone row uses it only if its output fills the whole y_width.
    if (m == 1 && y_width == w.rows)
      TRY(b.gemv(w, xr, yr));
    else
      TRY(b.gemvn(w, xr, i32(x_width), yr, i32(y_width), m));
  }
  return {};
}

// The streams normalised into "mhcn", projected into the coefficient region
// `coeffs` behind the stage's bias, mixed into "xn" and normalised there
// with `norm`.
Result<void> mhc_mix_into_xn(GpuModel& s, const GpuMhcStage& st, std::string_view coeffs, DevAddr norm,
                             std::uint64_t n) {
  Backend& b = *s.backend;
  const ModelConfig& c = s.model->config;
  const std::uint64_t width = c.mhc_streams * c.n_embd;
  const GpuBuffer& k = chunk_region(s, coeffs);
  if (k.len < kMhcStaticBytes + 4 * n * st.out_dim) invariant_broken("prefill: mHC coefficients beyond their region");
  // The bias is copied in on each call because the region is found by name, not by layer, and may
  // still hold another layer's bias. The projected rows follow it, and hc_mix gets the address of
  // the front.
  TRY(b.copy(st.logits, 0, k, 0, kMhcStaticBytes));
  // A row's streams are normalised together as one vector of `width` floats. The result goes to
  // "mhcn" so that "mr" stays unnormalised for the mix below and the later merge.
  TRY(b.rms_norm(r(s, "mr"), i32(width), s.mhc_init.addr, r(s, "mhcn"), i32(width), i32(width), n, 1e-6f));
  TRY(rows_product(b, st.w, r(s, "mhcn"), width, k.addr + kMhcStaticBytes, st.out_dim, n));
  TRY(b.hc_mix(r(s, "mr"), k.addr, r(s, "xn"), c.n_embd, mhc_mode(c, st), n));
  const std::int32_t e = i32(c.n_embd);
  return b.rms_norm(r(s, "xn"), e, norm, r(s, "xn"), e, e, n, c.eps);
}

}  // namespace

const GpuBuffer& chunk_region(const GpuModel& shard, std::string_view name) {
  // The shard must have a prefill plan. The reference points into the plan's map, so it must not
  // outlive the plan.
  auto it = shard.prefill_plan->regions.find(name);
  if (it == shard.prefill_plan->regions.end()) invariant_broken(fmt::format("prefill: no chunk region \"{}\"", name));
  return it->second;
}

Result<void> chunk_norm_and_project(GpuModel& s, const GpuHcStage& st, std::uint64_t n) {
  Backend& b = *s.backend;
  const ModelConfig& c = s.model->config;
  const std::uint64_t streams = c.hc_n, width = streams * c.n_embd, rank = st.down.rows;
  const DevAddr xs = r(s, "hcn"), lo = r(s, "hclo");
  // Each stream counts as a row of its own: 4 streams and n = 10 make 40 rows of n_embd floats.
  TRY(b.rms_norm_rows(r(s, "hid"), st.norm.addr, xs, i32(c.n_embd), i32(streams), streams * n, c.eps));
  // Both matrices read the same normalised row, so one launch yields `rank` floats for the gate
  // and `streams` inject weights.
  if (st.inject) {
    for (std::uint64_t at = 0; at < n; at += kStepRows) {
      const std::uint64_t m = std::min(kStepRows, n - at);
      TRY(b.gemv_pair(st.down, *st.inject, xs + 4 * at * width, i32(width), 0, lo + 4 * at * rank,
                      r(s, "inj") + 4 * at * streams, m));
    }
  } else {
    TRY(rows_product(b, st.down, xs, width, lo, rank, n));
  }
  // The scale is one over the stream count, 0.25 for 4 streams, so hc_n must not be zero here.
  TRY(b.hc_silu(lo, 1.0f / static_cast<float>(streams), n * rank));
  TRY(rows_product(b, st.up, lo, rank, r(s, "hcg"), width, n));
  return b.hc_mix(xs, r(s, "hcg"), r(s, "xn"), c.n_embd, static_cast<std::uint32_t>(streams), n);
}

Result<void> chunk_hc_write_back(GpuModel& s, const GpuHcStage& st, std::uint64_t n) {
  // Such a stage wrote nothing to "inj" during its read, so the region may hold another stage's
  // weights.
  if (!st.inject) return {};
  const ModelConfig& c = s.model->config;
  return s.backend->hc_write(r(s, "hid"), r(s, "hcy"), r(s, "inj"), c.n_embd, static_cast<std::uint32_t>(c.hc_n), n,
                             false);
}

Result<void> chunk_mhc_input(GpuModel& s, const GpuLayer& l, std::uint64_t n) {
  const ModelConfig& c = s.model->config;
  // Later layers of the loop find their streams in "mr" as the previous layer left them. The entry
  // must come before the mix, which reads "mr".
  if (l.mhc_kind & kMhcLoopStart)
    TRY(s.backend->hc_write(r(s, "mr"), r(s, "hid"), 0, c.n_embd, static_cast<std::uint32_t>(c.mhc_streams) | kMhcEnter,
                            n, false));
  return mhc_mix_into_xn(s, *l.mhc_attn, "mca", l.attn_norm.addr, n);
}

Result<void> chunk_mhc_post_mixer(GpuModel& s, const GpuLayer& l, std::uint64_t n) {
  const ModelConfig& c = s.model->config;
  // "mca" must still hold what chunk_mhc_input computed for this layer. The merge comes first
  // because the next mix reads the updated streams.
  TRY(s.backend->hc_write(r(s, "mr"), r(s, "hcy"), r(s, "mca"), c.n_embd, mhc_mode(c, *l.mhc_attn), n, false));
  return mhc_mix_into_xn(s, *l.mhc_ffn, "mcf", l.post_attention_norm.addr, n);
}

Result<void> chunk_mhc_ffn_result(GpuModel& s, const GpuLayer& l, std::uint64_t n) {
  const ModelConfig& c = s.model->config;
  const bool leave = (l.mhc_kind & kMhcLoopEnd) != 0;
  TRY(s.backend->hc_write(r(s, "mr"), r(s, "hcy"), r(s, "mcf"), c.n_embd,
                          mhc_mode(c, *l.mhc_ffn) | (leave ? kMhcLeave : 0), n, false));
  // Inside the loop "hid" is not refreshed; the current state is in "mr".
  if (!leave) return {};
  return s.backend->copy(chunk_region(s, "hcy"), 0, chunk_region(s, "hid"), 0, 4 * n * c.n_embd);
}

Result<void> chunk_inject_ple_rows(GpuModel& s, const GpuLayer& l, std::uint64_t n) {
  Backend& b = *s.backend;
  const ModelConfig& c = s.model->config;
  const GpuPleStage& st = *l.ple;
  // A model without hyper-connections counts as having one stream.
  const std::uint64_t streams = std::max<std::uint64_t>(c.hc_n, 1), width = streams * c.n_embd;
  if (s.current_slot >= s.ple_rings.size()) invariant_broken("prefill: slot beyond the per-layer-embedding rings");
  // The keys borrow "hcn" as scratch, so normalised streams left there by a read do not survive
  // this call.
  const DevAddr emb = r(s, "emb"), hid = r(s, "hid"), key = r(s, "hcn");
  const DevAddr pk = r(s, "pk"), pq = r(s, "pq"), pv = r(s, "pv"), pg = r(s, "pg"), pn = r(s, "pn");
  const std::int32_t e = i32(c.n_embd), sn = i32(streams);
  TRY(rows_product(b, st.key, emb, c.n_embd, key, width, n));
  TRY(b.rms_norm_rows(key, st.norm_key.addr, pk, e, sn, streams * n, c.eps));
  TRY(b.rms_norm_rows(hid, st.norm_query.addr, pq, e, sn, streams * n, c.eps));
  // The value is one n_embd row per token, while the key above has one for each stream.
  TRY(rows_product(b, st.value, emb, c.n_embd, pv, c.n_embd, n));
  TRY(b.ple_gate(pk, pq, pv, pg, c.n_embd, streams, n));
  TRY(b.rms_norm_rows(pg, st.norm_conv.addr, pn, e, sn, streams * n, c.eps));
  return b.ple_conv(hid, pg, pn, st.conv.addr, s.ple_rings[s.current_slot].first.addr + st.ring_offset,
                    s.step_positions.addr, width, n);
}

}  // namespace torvex
