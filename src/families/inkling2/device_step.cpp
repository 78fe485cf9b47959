/*
 * Decodes one token on GPU 0, with the vectors between the steps kept in one decode buffer whose
 * parts are found through `at[...]`. device_step claims the state, checks the limits, grows the KV
 * rings, runs the token, then puts the state back; a token joins model.tokens only after success.
 * The forward runs the layers before the core once, the core layers n_loops times and the layers
 * after it once. Each layer is attention, then experts, then a tail that swaps the hidden and
 * next-hidden addresses, so that order must hold. The count of saved block states travels with the
 * token by reference, up to the output mix.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/siphash.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"
#include "mat/device.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Narrows without a check, so sizes, positions and strides passed here must fit in 31 bits.
std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

// Runs the attention half of a layer and prepares the expert input. `l` picks the weights and `r`
// the KV run: a core layer has one set of weights but separate rings and histories for each pass.
// The new hidden state is left in kInkHiddenNext and the normed expert input in kInkFfnNormed;
// nothing is swapped here, so the experts and inkling2_device_ffn_tail must follow. With
// `pos_form` the position is read from the buffer, not passed as a number, which lets a recorded
// graph serve several positions.
Result<void> inkling2_device_attention(Inkling2DeviceState& st, Backend& b, HybridGpuContext& ctx,
                                       const Inkling2Model& model, std::uint64_t r, std::uint64_t l, bool looped,
                                       std::uint64_t p, std::uint64_t& blocks, bool pos_form) {
  const Inkling2Hparams& hp = model.hparams;
  // Checked before the references below are formed. `l - hp.core_start` is not checked further
  // down, so `looped` may be true only for a core layer.
  if (l >= model.layers.size() || l >= st.layers.size() || r >= st.kv_runs.size())
    return fail("inkling2 device step: run {} of layer {} is outside the state", r, l);
  const Inkling2Layer& ly = model.layers[l];
  const Inkling2DeviceLayer& dl = st.layers[l];
  const Inkling2KvRun& kv = st.kv_runs[r];
  const auto& at = st.decode.at;
  const std::uint64_t n = hp.n_embd, H = hp.n_head, Hk = hp.n_head_kv, D = hp.head_dim, S = Hk * D;
  const std::uint64_t L = hp.conv_l_cache, R = hp.rel_length, M = st.loop_rank;
  // Attention inputs.
  DevAddr input = at[kInkHidden];
  // `d` counts the input rows: 1 when query, key and value share a row, attn_res_rows after the
  // mix over the block states, 3 after the control step.
  std::uint64_t d = 1;
  if (dl.attn_res_query) {
    d = dl.attn_res_rows;
    TRY(b.ink_mix(at[kInkBlocks], i32(blocks), at[kInkHidden], dl.attn_res_query->addr, d, at[kInkAttnIn], i32(n)));
    input = at[kInkAttnIn];
  }
  // From the second pass on, the control step joins the input with the message from the previous
  // pass, which the caller must have put in kInkLoopMsg. It yields three rows, for query, key and
  // value.
  if (looped) {
    const Inkling2LoopBlockDevice& lb = st.loop_blocks[l - hp.core_start];
    TRY(b.ink_ctrl(lb.down.addr, lb.gain.addr, lb.forget.addr, input, i32(d), at[kInkLoopMsg], at[kInkCtrlGate],
                   at[kInkCtrlOut], i32(n), i32(M), 3));
    input = at[kInkCtrlOut];
    d = 3;
  }
  // Rows and norms may differ in number, and the shorter list repeats its last entry. With d = 1
  // and norm_rows = 3, row 0 is normed three times with norms 0, 1 and 2; with d = 3 and norm_rows
  // = 1, three rows share norm 0. Offsets are in bytes, 4 for each float.
  const std::uint64_t m = std::max(dl.norm_rows, d);
  TRY(b.parallel([&]() -> Result<void> {
    for (std::uint64_t i = 0; i < m; ++i)
      TRY(b.rms_norm_ex(input + 4 * n * std::min(i, d - 1), i32(n), dl.attn_norms.addr + 4 * n * std::min(i, dl.norm_rows - 1),
                        at[kInkAttnNormed] + 4 * n * i, i32(n), i32(n), 1, hp.eps, 0, 0));
    return {};
  }));
  // Row 0 feeds the query side, row 1 the keys and row 2 the values. The clamp lets them share:
  // with m = 1 all read row 0, with m = 2 the values read row 1 like the keys.
  const auto x = [&](std::uint64_t i) { return at[kInkAttnNormed] + 4 * n * std::min(i, m - 1); };
  const auto dm = [&](const Mat& w) -> const DeviceMatrix& { return device_mat(ctx.devices, *w.handle); };
  // Each product reads only the normed rows and writes a part of its own, so none waits for
  // another within this group.
  TRY(b.parallel([&]() -> Result<void> {
    TRY(b.gemv(dm(ly.attn_q), x(0), at[kInkQ]));
    TRY(b.gemv(dm(ly.attn_gate), x(0), at[kInkGate]));
    TRY(b.gemv(dm(ly.attn_rel), x(0), at[kInkRelQ]));
    TRY(b.gemv(dm(ly.attn_sink_proj), x(0), at[kInkSink]));
    TRY(b.gemv(dm(ly.attn_k), x(1), at[kInkK]));
    TRY(b.gemv(dm(ly.attn_v), x(2), at[kInkV]));
    // The presence of the key projection decides for both, so a layer must carry the two tap
    // projections together or neither.
    if (ly.attn_k_conv_proj) {
      TRY(b.gemv(dm(*ly.attn_k_conv_proj), x(1), at[kInkKTaps]));
      TRY(b.gemv(dm(*ly.attn_v_conv_proj), x(2), at[kInkVTaps]));
    }
    return {};
  }));
  const bool taps = ly.attn_k_conv_proj.has_value();
  TRY(b.parallel([&]() -> Result<void> {
    // Runs in place on the keys, then likewise on the values below. Each run has four convolution
    // histories, chosen by the last argument: 0 keys, 1 values, 2 attention output, 3 expert
    // output. Mixing up the indices would blend unrelated streams.
    TRY(b.ink_conv(at[kInkK], dl.attn_k_conv.addr, taps ? at[kInkKTaps] : 0,
                   inkling2_conv_hist_offset(kv.conv.addr, model, 0), at[kInkK], i32(S), i32(L), i32(D)));
    TRY(b.ink_conv(at[kInkV], dl.attn_v_conv.addr, taps ? at[kInkVTaps] : 0,
                   inkling2_conv_hist_offset(kv.conv.addr, model, 1), at[kInkV], i32(S), i32(L), i32(D)));
    return {};
  }));
  // The rings wrap: position p lands in row p % ring, and the number of valid rows stops growing
  // at the ring size. With 512 rows, position 10 uses row 10 and sees 11 keys; position 600 uses
  // row 88 and sees 512.
  const std::uint64_t ring = kv.rows;
  const std::uint64_t ring_at = p % ring;
  const std::uint64_t keys = std::min(p + 1, ring);
  // Sliding layers turn the log scaling off with alpha 0. Only the query and the relative query
  // get alpha; keys and values are passed 0 in both forms below.
  const float alpha = ly.sliding ? 0.0f : hp.log_scale_alpha;
  const DevAddr pw = at[kInkPosWord];
  if (pos_form) {
    // The position word stands in for p and the ring row, so these calls carry no number that
    // changes from token to token.
    TRY(b.parallel([&]() -> Result<void> {
      TRY(b.ink_clip_pos(at[kInkQ], dl.attn_q_clip.addr, i32(D), H, 1, hp.qk_clip, 0.0f, 1.0f, 0, 0, pw, alpha,
                         hp.log_scale_floor));
      TRY(b.ink_clip_pos(at[kInkK], 0, i32(D), Hk, 1, hp.qk_clip, 0.0f, 1.0f, kv.k.addr, i32(ring), pw, 0.0f,
                         hp.log_scale_floor));
      TRY(b.ink_clip_pos2(at[kInkV], 0, i32(D), Hk, 1, 0.0f, hp.eps, 1.0f, kv.v.addr, i32(ring), pw, 0.0f,
                          hp.log_scale_floor));
      TRY(b.ink_clip_pos(at[kInkRelQ], dl.attn_rel_clip.addr, i32(R), H, 1, hp.rel_clip, 0.0f, 1.0f, 0, 0, pw, alpha,
                         hp.log_scale_floor));
      return {};
    }));
    // An upper bound on the rows, rounded up to a block of 64, so that it is equal for all
    // positions of the block: p = 64 to 127 give 128, unless the ring is smaller. The graph key
    // hashes p / 64 for this reason; the two block sizes must change together.
    const std::uint64_t max_rows = std::min(64 * (p / 64) + 64, ring);
    TRY(b.ink_attn2(at[kInkQ], at[kInkRelQ], at[kInkSink], at[kInkGate], kv.k.addr, kv.v.addr, dl.attn_rel_bias.addr,
                    st.attn_partials.addr, at[kInkAttnOut], i32(max_rows), i32(ring), pw, H, i32(Hk), i32(D), i32(R),
                    i32(hp.rel_extent)));
  } else {
  // The plain form passes p and the ring row as numbers, so it fits this position only. This group
  // must finish before ink_attn, which reads keys and values from the rings and counts the current
  // position among them.
  TRY(b.parallel([&]() -> Result<void> {
    TRY(b.ink_clip_n(at[kInkQ], dl.attn_q_clip.addr, i32(D), H, 1, hp.qk_clip, 0.0f, 1.0f, 0, 0, 0, i32(p), alpha,
                     hp.log_scale_floor));
    TRY(b.ink_clip_n(at[kInkK], 0, i32(D), Hk, 1, hp.qk_clip, 0.0f, 1.0f, kv.k.addr, i32(ring_at), i32(ring), i32(p),
                     0.0f, hp.log_scale_floor));
    TRY(b.ink_clip_n2(at[kInkV], 0, i32(D), Hk, 1, 0.0f, hp.eps, 1.0f, kv.v.addr, i32(ring_at), i32(ring), i32(p),
                      0.0f, hp.log_scale_floor));
    TRY(b.ink_clip_n(at[kInkRelQ], dl.attn_rel_clip.addr, i32(R), H, 1, hp.rel_clip, 0.0f, 1.0f, 0, 0, 0, i32(p),
                     alpha, hp.log_scale_floor));
    return {};
  }));
  TRY(b.ink_attn(at[kInkQ], at[kInkRelQ], at[kInkSink], at[kInkGate], kv.k.addr, kv.v.addr, dl.attn_rel_bias.addr,
                 st.attn_partials.addr, at[kInkAttnOut], i32(keys), i32(ring_at), H, i32(Hk), i32(D), i32(R),
                 i32(hp.rel_extent)));
  }
  TRY(b.gemv(dm(ly.attn_output), at[kInkAttnOut], at[kInkAttnProj]));
  // Written to the next-hidden part, so that kInkHidden still holds the layer's input for the
  // residual or the block state below.
  TRY(b.ink_conv(at[kInkAttnProj], dl.attn_post_conv.addr, 0, inkling2_conv_hist_offset(kv.conv.addr, model, 2),
                 at[kInkHiddenNext], i32(n), i32(L), i32(D)));
  // Inside a block the layer's input is added as a usual residual. On a multiple of attn_res_block
  // it is saved as a new block state instead, and the hidden sum starts afresh from the attention
  // output. With a block of 4, layers 0, 4 and 8 save.
  if (l % hp.attn_res_block != 0) {
    TRY(b.add(at[kInkHiddenNext], at[kInkHidden], n));
  } else {
    // Refused before the copy, since the write offset grows with `blocks` and a fifth state would
    // land past the four allowed. The caller's counter moves only after the copy succeeds.
    if (blocks >= 4) return fail("inkling2 device step: more than 4 block states");
    TRY(b.copy(st.decode_buf, at[kInkHidden] - st.decode_buf.addr, st.decode_buf,
               at[kInkBlocks] + 4 * n * blocks - st.decode_buf.addr, 4 * n));
    ++blocks;
  }
  // Comes after the possible save above, so a layer on a block boundary already mixes in the state
  // it has just stored.
  TRY(b.ink_mix(at[kInkBlocks], i32(blocks), at[kInkHiddenNext], dl.ffn_res_query.addr, 1, at[kInkFfnIn], i32(n)));
  DevAddr ffn_input = at[kInkFfnIn];
  if (looped) {
    const Inkling2LoopBlockDevice& lb = st.loop_blocks[l - hp.core_start];
    // The offsets skip the tables of the three attention rows to reach the fourth set, at 2 bytes
    // an element: 3 * M * 2n elements for `down`, 3 * M * n for `gain` and `forget`. In the same
    // way the message is the fourth of the four rows that ink_mix wrote to kInkLoopMsg.
    TRY(b.ink_ctrl(lb.down.addr + 2 * 3 * M * 2 * n, lb.gain.addr + 2 * 3 * M * n, lb.forget.addr + 2 * 3 * M * n,
                   at[kInkFfnIn], 1, at[kInkLoopMsg] + 4 * 3 * n, at[kInkCtrlGate], at[kInkFfnCtrlOut], i32(n),
                   i32(M), 1));
    ffn_input = at[kInkFfnCtrlOut];
  }
  TRY(b.rms_norm_ex(ffn_input, i32(n), dl.ffn_norm.addr, at[kInkFfnNormed], i32(n), i32(n), 1, hp.eps, 0, 0));
  return {};
}

// Ends a layer once kInkMoeOut holds the expert sum, whichever road produced it. The convolution
// works in place with history 3, and the result is added to the attention half's output.
Result<void> inkling2_device_ffn_tail(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model, std::uint64_t r,
                      std::uint64_t l) {
  auto& at = st.decode.at;
  const std::uint64_t n = model.hparams.n_embd;
  TRY(b.ink_conv(at[kInkMoeOut], st.layers[l].ffn_post_conv.addr, 0,
                 inkling2_conv_hist_offset(st.kv_runs[r].conv.addr, model, 3), at[kInkMoeOut], i32(n),
                 i32(model.hparams.conv_l_cache), i32(model.hparams.head_dim)));
  TRY(b.add(at[kInkHiddenNext], at[kInkMoeOut], n));
  // Only the host's addresses are swapped; no data moves. The next layer finds its input under
  // kInkHidden, and running the tail twice for a layer would undo this. graphed_core relies on
  // there being one swap for each layer run.
  std::swap(at[kInkHidden], at[kInkHiddenNext]);
  return {};
}

namespace {

// The experts of a layer that keeps them all in a slab, on the GPU that
// holds it, with that GPU's workspace parts.
Result<void> slab_experts(Backend& b, const Inkling2Model& model, const Inkling2DecodeLayout& parts,
                          const Inkling2ExpertSlab& sl) {
  const Inkling2Hparams& hp = model.hparams;
  const auto& at = parts.at;
  const std::uint64_t n = hp.n_embd, k = hp.n_expert_used, F = hp.n_ff_exp;
  // The route part holds k ids, then k slot numbers used by pooled layers, then the scales, in
  // 4-byte words. With k = 8 the slots start at byte 32 and the scales at byte 64.
  const DevAddr scales = at[kInkRouteIds] + 4 * 2 * k;
  TRY(b.gemv(sl.router_matrix, at[kInkFfnNormed], at[kInkRouterLogits]));
  // Fills the ids, weights and scales that the calls below read, so it must come first. A layer
  // without scale tensors passes address 0.
  TRY(b.ink_route(at[kInkRouterLogits], sl.exp_probs_b->buffer.addr, at[kInkRouteIds], at[kInkRouteWts],
                  sl.gate_up_scale ? sl.gate_up_scale->buffer.addr : 0, sl.down_scale ? sl.down_scale->buffer.addr : 0,
                  scales, i32(hp.n_expert), i32(k), hp.expert_weights_scale, 1));
  // One product gives the gate and up halves together, 2 * F floats for each chosen expert; hence
  // the stride of 2 * F in the down product after the activation.
  TRY(b.moe_gemv(sl.gate_up_type, sl.gate_up_rows, sl.gate_up_cols, sl.gate_up->buffer.addr, sl.gate_up_expert_bytes,
                 at[kInkRouteIds], k, at[kInkFfnNormed], i32(n), i32(k), at[kInkExpertGateUp], std::nullopt, 0));
  TRY(b.situ(at[kInkExpertGateUp], F, k, scales, hp.situ_beta, hp.situ_linear_beta));
  TRY(b.moe_gemv(sl.down_type, sl.down_rows, sl.down_cols, sl.down->buffer.addr, sl.down_expert_bytes,
                 at[kInkRouteIds], k, at[kInkExpertGateUp], i32(2 * F), 1, at[kInkExpertDown], std::nullopt, 0));
  // Folds the k expert outputs into one vector of n floats with the route weights. It goes to
  // kInkMoeOut, where the tail expects it.
  TRY(b.ink_ffn_sum(at[kInkMoeOut], at[kInkExpertDown], at[kInkRouteWts], i32(k), i32(n), 0));
  return {};
}

// The experts of a pooled layer on the device: the slots' experts there, the
// others by the CPU worker through the run's mailbox slot.
Result<void> pool_experts(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model, std::uint64_t r,
                          std::uint64_t l) {
  const Inkling2Hparams& hp = model.hparams;
  const Inkling2ExpertPool& pool = *st.pool;
  const Inkling2PoolLayer& pl = *pool.layers[l];
  const Inkling2PoolGroup& grp = pool.groups[pl.group];
  const Inkling2ExpertWorker& w = *pool.worker;
  const auto& at = st.decode.at;
  const std::uint64_t n = hp.n_embd, k = hp.n_expert_used, F = hp.n_ff_exp;
  const DevAddr scales = at[kInkRouteIds] + 4 * 2 * k, slots = at[kInkRouteIds] + 4 * k;
  // Each run has its own stretch of slot_words 4-byte words, so the layers and passes of one token
  // do not overwrite each other's requests.
  const DevAddr mailbox = w.mailbox_dev + 4 * r * w.slot_words;
  TRY(b.gemv(pl.router_matrix, at[kInkFfnNormed], at[kInkRouterLogits]));
  TRY(b.ink_route(at[kInkRouterLogits], pl.exp_probs_b->buffer.addr, at[kInkRouteIds], at[kInkRouteWts],
                  pl.gate_up_scale ? pl.gate_up_scale->buffer.addr : 0, pl.down_scale ? pl.down_scale->buffer.addr : 0,
                  scales, i32(hp.n_expert), i32(k), hp.expert_weights_scale, 1));
  // Turns expert ids into pool slots through this layer's slot map and hands the expert input to
  // the mailbox for the CPU worker. The step word must already hold this token's number, which
  // inkling2_device_forward uploads before the first layer.
  TRY(b.ink_slots(at[kInkRouteIds], at[kInkRouteWts], pl.slot_map_dev.addr, slots, at[kInkPoolWh], at[kInkFfnNormed],
                  mailbox, i32(n), i32(w.in_off), at[kInkPoolStep], i32(k)));
  const DevAddr base = grp.buffer->buffer.addr;
  // Indexed by slot, not by expert id: the base address and stride belong to the group's shared
  // buffer. The down weights sit in the same slot, down_offset bytes further on.
  TRY(b.moe_gemv(pl.gate_up_type, pl.gate_up_rows, pl.gate_up_cols, base, grp.stride, slots, k, at[kInkFfnNormed],
                 i32(n), i32(k), at[kInkExpertGateUp], std::nullopt, 0));
  TRY(b.situ(at[kInkExpertGateUp], F, k, scales, hp.situ_beta, hp.situ_linear_beta));
  TRY(b.moe_gemv(pl.down_type, pl.down_rows, pl.down_cols, base + pl.down_offset, grp.stride, slots, k,
                 at[kInkExpertGateUp], i32(2 * F), 1, at[kInkExpertDown], std::nullopt, 0));
  // Joins the experts run here with the worker's share from the mailbox. The step number tells
  // this token's answer from that of an earlier one.
  TRY(b.ink_ffn_sum_mb(at[kInkMoeOut], at[kInkExpertDown], at[kInkPoolWh], i32(k), i32(n), mailbox, i32(w.out_off),
                       at[kInkPoolStep], slots));
  return {};
}

}  // namespace

// True means that the experts and the tail are both done, so the caller must not run the tail
// again. False means that nothing was run and the layer needs another road.
Result<bool> inkling2_device_moe(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model, std::uint64_t r,
                                 std::uint64_t l) {
  if (l >= st.layers.size() || r >= st.kv_runs.size())
    return fail("inkling2 device step: run {} of layer {} is outside the state", r, l);
  // Device 0 is the GPU that holds the decode buffer. A slab elsewhere gives false, as
  // inkling2_device_moe_remote serves that case.
  if (st.layers[l].slab && st.layers[l].slab->device == 0)
    TRY(slab_experts(b, model, st.decode, *st.layers[l].slab));
  else if (st.layers[l].slab)
    return false;
  else if (st.pool && inkling2_pool_layer_resident(*st.pool, l))
    TRY(pool_experts(st, b, model, r, l));
  else
    return false;
  TRY(inkling2_device_ffn_tail(st, b, model, r, l));
  return true;
}

// Serves a slab on a second GPU. The expert input goes from GPU 0 through host memory to the other
// GPU and the sum comes back the same way, n floats each time. The tail stays on GPU 0, where the
// convolution history and the hidden state live. False means that nothing was run.
Result<bool> inkling2_device_moe_remote(Inkling2DeviceState& st, HybridGpuContext& ctx, const Inkling2Model& model,
                                        std::uint64_t r, std::uint64_t l) {
  if (l >= st.layers.size() || !st.layers[l].slab || st.layers[l].slab->device == 0 || !st.remote) return false;
  const Inkling2RemotePart& rm = *st.remote;
  if (rm.device >= ctx.devices.size()) return fail("inkling2 device step remote: GPU {} is gone", rm.device);
  Backend& b0 = *ctx.devices[0]->backend;
  Backend& b1 = *ctx.devices[rm.device]->backend;
  const std::uint64_t n = model.hparams.n_embd;
  std::vector<float> x(n);
  // Each offset is taken against the buffer of its own GPU. `st.decode` and `rm.decode` are
  // separate layouts, and mixing them would address the wrong memory.
  TRY(b0.download(st.decode_buf, st.decode.at[kInkFfnNormed] - st.decode_buf.addr, x.data(), 4 * n));
  TRY(b1.upload(x.data(), 4 * n, rm.decode_buf, rm.decode.at[kInkFfnNormed] - rm.decode_buf.addr));
  TRY(slab_experts(b1, model, rm.decode, *st.layers[l].slab));
  TRY(b1.download(rm.decode_buf, rm.decode.at[kInkMoeOut] - rm.decode_buf.addr, x.data(), 4 * n));
  TRY(b0.upload(x.data(), 4 * n, st.decode_buf, st.decode.at[kInkMoeOut] - st.decode_buf.addr));
  TRY(inkling2_device_ffn_tail(st, b0, model, r, l));
  return true;
}

// Runs one whole layer on the first road that can take its experts: another GPU, GPU 0, then the
// host. The GPU lock is held for the device parts only and is released while the host computes, so
// the caller must not hold it.
Result<void> inkling2_device_layer_step(Inkling2DeviceState& st, Inkling2Model& model, std::uint64_t r,
                                        std::uint64_t l, bool looped, std::uint64_t p, std::uint64_t& blocks) {
  const Clock::time_point start = Clock::now();
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("inkling2 device step: the GPU context is gone");
  const std::uint64_t n = model.hparams.n_embd;
  std::vector<float> x(n);
  {
    HybridLock lock(*ctx);
    Backend& b = *ctx->devices[0]->backend;
    TRY_CTX(inkling2_device_attention(st, b, *ctx, model, r, l, looped, p, blocks, false), "inkling2 device step");
    // Either call has already run the tail when it returns true, so the function can return here.
    // Only when both decline is the expert input fetched for the host road.
    if (TRY_CTX(inkling2_device_moe_remote(st, *ctx, model, r, l), "inkling2 device step remote") ||
        TRY_CTX(inkling2_device_moe(st, b, model, r, l), "inkling2 device step")) {
      model.timers[0] += seconds_since(start);
      return {};
    }
    TRY_CTX(b.download(st.decode_buf, st.decode.at[kInkFfnNormed] - st.decode_buf.addr, x.data(), n * 4),
            "inkling2 device step");
  }
  model.timers[0] += seconds_since(start);
  // The experts, routed on the host: those the matrix layer holds or streams
  // beside those its CPU share keeps on the host, as the host step splits
  // them, so the two roads give the same sum.
  const Inkling2Layer& ly = model.layers[l];
  const Inkling2Routing routing = inkling2_route_experts(model, l, x);
  std::vector<float> ya, yb;
  float sa = 0, sb = 0;
  // The two sides share only data they read: each writes its own vector and its own time. The
  // model's timers are updated after the join, so that the two closures never write to the model's
  // timers together.
  join(
      [&] {
        const Clock::time_point t0 = Clock::now();
        const std::vector<Inkling2ExpertRoute> located =
            inkling2_locate_experts(ly, model.hparams.n_expert, routing.device_routes);
        ya = inkling2_cpu_experts(located, x, model);
        sa = static_cast<float>(seconds_since(t0));
      },
      [&] {
        const Clock::time_point t0 = Clock::now();
        yb = inkling2_cpu_experts(routing.host_routes, x, model);
        sb = static_cast<float>(seconds_since(t0));
      });
  std::vector<float> sum(n, 0.0f);
  for (std::size_t i = 0; i < std::min({ya.size(), yb.size(), sum.size()}); ++i) sum[i] = ya[i] + yb[i];
  model.timers[5] += sa;
  model.timers[6] += sb;
  // A moving average of the seconds for each host-run expert. The first measurement is taken
  // whole, later ones weigh a fifth: 0.010 followed by 0.020 gives 0.012. The guard also avoids a
  // division by zero.
  if (model.route_cpu_n > 0) {
    const float s = sb / static_cast<float>(model.route_cpu_n);
    model.expert_cpu_secs = model.expert_cpu_secs == 0.0f ? s : 0.8f * model.expert_cpu_secs + 0.2f * s;
  }
  HybridLock lock(*ctx);
  Backend& b = *ctx->devices[0]->backend;
  // Placing the host's sum in kInkMoeOut lets the same tail end the layer as on the device roads.
  TRY_CTX(b.upload(sum.data(), n * 4, st.decode_buf, st.decode.at[kInkMoeOut] - st.decode_buf.addr),
          "inkling2 device step");
  TRY_CTX(inkling2_device_ffn_tail(st, b, model, r, l), "inkling2 device step");
  return {};
}

// Mixes the saved block states with the final hidden state, norms the result and applies the
// output head. It reuses the expert input parts as scratch, so it must run after the last layer. A
// softcap of 0 means none.
Result<void> inkling2_device_output_logits(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model,
                                           std::uint64_t blocks) {
  const Inkling2Hparams& hp = model.hparams;
  const auto& at = st.decode.at;
  const std::uint64_t n = hp.n_embd;
  TRY(b.ink_mix(at[kInkBlocks], i32(blocks), at[kInkHidden], st.output_res_query.addr, 1, at[kInkFfnIn], i32(n)));
  TRY(b.rms_norm_ex(at[kInkFfnIn], i32(n), st.output_norm.addr, at[kInkFfnNormed], i32(n), i32(n), 1, hp.eps, 0, 0));
  TRY(b.gemv(st.output, at[kInkFfnNormed], at[kInkLogits]));
  if (hp.final_logit_softcap != 0.0f) TRY(b.softcap(at[kInkLogits], hp.n_vocab, hp.final_logit_softcap));
  return {};
}

// Hashes what a recorded core depends on and what can change between tokens: the 64-position
// block, the entry block count and buffer addresses. kInkHidden is among them because an odd
// number of swaps exchanges its address with kInkHiddenNext.
GraphKey inkling2_core_graph_key(const Inkling2DeviceState& st, std::uint64_t p, std::uint64_t K) {
  SipHasher13 h = siphash13_begin();
  siphash13_write_u64(h, p / 64);
  siphash13_write_u64(h, K);
  siphash13_write_u64(h, st.attn_partials.addr);
  siphash13_write_u64(h, st.decode.at[kInkHidden]);
  for (const Inkling2KvRun& r : st.kv_runs) siphash13_write_u64(h, r.k.addr);
  // The constant supplies the top 16 bits and keeps the key from being 0, which graphed_core reads
  // as no graph yet.
  return (siphash13_finish(h) & 0x0000FFFFFFFFFFFFull) | 0x494E4B4300000000ull;
}

namespace {

// The looped core as one recorded graph (every core layer keeps its experts
// in a slab on GPU 0): recorded at the first use of its key, replayed for the
// other positions of its 64-block.
Result<void> graphed_core(Inkling2DeviceState& st, Inkling2Model& model, HybridGpuContext& ctx, std::uint64_t p,
                          std::uint64_t K, std::uint64_t& blocks) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t n = hp.n_embd, C = hp.core_end - hp.core_start;
  // The block count after the core, worked out without running it. Each pass starts again from K,
  // so the boundaries count once: with K = 1, a core of layers 4 to 11 and a block of 4, layers 4
  // and 8 give 3.
  std::uint64_t expected = K;
  for (std::uint64_t j = hp.core_start; j < hp.core_end; ++j) expected += j % hp.attn_res_block == 0 ? 1 : 0;
  HybridLock lock(ctx);
  Backend& b = *ctx.devices[0]->backend;
  const GraphKey key = inkling2_core_graph_key(st, p, K);
  // The tails swap addresses in st.decode while the body runs. The copy lets recording start, and
  // replay be accounted for, from the same layout.
  const Inkling2DecodeLayout snapshot = st.decode;
  const GraphKey previous = st.core_graph_key;
  // One core graph is remembered at a time. Going from position 63 to 64 changes the key, and the
  // graph of the old block is dropped.
  st.core_graph_key = key;
  if (previous != 0 && previous != key) b.drop_graph(previous);
  const std::uint32_t pos = static_cast<std::uint32_t>(p);
  // Must come before the graph, whose commands read the position from this word on a replay too.
  TRY_CTX(b.upload(&pos, 4, st.decode_buf, st.decode.at[kInkPosWord] - st.decode_buf.addr),
          "inkling2 device core graph");
  // Stays false on a replay, when the recorded commands run without the body. The host-side
  // effects then have to be made up for below.
  bool ran = false;
  const auto body = [&]() -> Result<void> {
    ran = true;
    st.decode = snapshot;
    std::uint64_t count = K;
    const auto& at = st.decode.at;
    const auto copy_part = [&](DevAddr from, DevAddr to, std::uint64_t bytes) {
      return b.copy(st.decode_buf, from - st.decode_buf.addr, st.decode_buf, to - st.decode_buf.addr, bytes);
    };
    for (std::uint64_t t = 0; t < hp.n_loops; ++t) {
      std::uint64_t c = 0;
      // Keeps the last pass's results before starting again from the core's entry. States after
      // slot K are copied: with K = 1 and a count of 3, c is 1 and slot 2 is kept. The hidden
      // state must be saved before the entry is copied over it.
      if (t > 0) {
        c = count > K + 1 ? count - (K + 1) : 0;
        if (c > 0) TRY(copy_part(at[kInkBlocks] + 4 * n * (K + 1), at[kInkLoopPrevBlocks], 4 * n * c));
        TRY(copy_part(at[kInkHidden], at[kInkLoopPrev], 4 * n));
        TRY(copy_part(at[kInkCoreEntry], at[kInkHidden], 4 * n));
        count = K;
      }
      for (std::uint64_t j = hp.core_start; j < hp.core_end; ++j) {
        if (t > 0)
          TRY(b.ink_mix(at[kInkLoopPrevBlocks], i32(c), at[kInkLoopPrev],
                        st.loop_blocks[j - hp.core_start].msg_query.addr, 4, at[kInkLoopMsg], i32(n)));
        // The first pass uses the layer's own run; later passes have theirs after the n_layer
        // ordinary ones. With 12 layers and a core of 4 to 7, pass t = 2 of layer 5 is run 12 + 4
        // + 1 = 17.
        const std::uint64_t run = t == 0 ? j : hp.n_layer + (t - 1) * C + (j - hp.core_start);
        TRY(inkling2_device_attention(st, b, ctx, model, run, j, t > 0, p, count, true));
        TRY(slab_experts(b, model, st.decode, *st.layers[j].slab));
        TRY(inkling2_device_ffn_tail(st, b, model, run, j));
      }
    }
    // Checked while recording, because a replay reports `expected` without counting.
    if (count != expected) return fail("inkling2 core graph: {} blocks, expected {}", count, expected);
    return {};
  };
  TRY_CTX(b.graph(key, body), "inkling2 device core graph");
  if (!ran) {
    st.decode = snapshot;
    // A replay skips the tails and so their swaps. Pairs cancel out: 4 layers in 3 passes are 12
    // swaps and need nothing, 3 layers in 3 passes are 9 and need one here.
    if ((C * hp.n_loops) % 2 == 1) std::swap(st.decode.at[kInkHidden], st.decode.at[kInkHiddenNext]);
  }
  blocks = expected;
  return {};
}

}  // namespace

// Takes one token from embedding to last hidden state, left in kInkHidden, and returns the block
// count that inkling2_device_output_logits needs. The length of the history is this token's
// position; the caller appends the token afterwards.
Result<std::uint64_t> inkling2_device_forward(Inkling2DeviceState& st, Inkling2Model& model, std::uint32_t token) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t n = hp.n_embd, p = model.tokens.size();
  std::vector<float> x(n);
  TRY(inkling2_embed_token_normed(model, token, x));
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("inkling2 device state: the GPU context is gone");
  const auto copy_part = [&](Backend& b, DevAddr from, DevAddr to, std::uint64_t bytes) {
    return b.copy(st.decode_buf, from - st.decode_buf.addr, st.decode_buf, to - st.decode_buf.addr, bytes);
  };
  {
    HybridLock lock(*ctx);
    Backend& b = *ctx->devices[0]->backend;
    // The rings may still be on the host, for instance before the first device step. They must be
    // live here before a layer reads them.
    if (!st.kv_live) TRY_CTX(inkling2_kv_to_device(st, model, b, p), "inkling2 device state");
    TRY(b.upload(x.data(), n * 4, st.decode_buf, st.decode.at[kInkHidden] - st.decode_buf.addr));
    if (st.pool) {
      // The worker answers this token's misses under its sequence number.
      const std::uint32_t words[4] = {static_cast<std::uint32_t>(p), inkling2_post_step(*st.pool->worker), 0, 0};
      TRY(b.upload(words, sizeof words, st.decode_buf, st.decode.at[kInkPoolStep] - st.decode_buf.addr));
    }
  }
  std::uint64_t blocks = 0;
  for (std::uint64_t l = 0; l < hp.core_start; ++l) TRY(inkling2_device_layer_step(st, model, l, l, false, p, blocks));
  {
    HybridLock lock(*ctx);
    // Each later pass restarts from this copy, since the first pass overwrites the hidden state.
    TRY(copy_part(*ctx->devices[0]->backend, st.decode.at[kInkHidden], st.decode.at[kInkCoreEntry], 4 * n));
  }
  const std::uint64_t K = blocks, C = hp.core_end - hp.core_start;
  bool graphed = true;
  // The core can be a graph only if no layer has to leave GPU 0 midway; one pooled, remote or
  // host-run layer sends the whole core down the step-by-step road.
  for (std::uint64_t j = hp.core_start; j < hp.core_end; ++j) graphed = graphed && st.layers[j].slab && st.layers[j].slab->device == 0;
  if (graphed) {
    TRY(graphed_core(st, model, *ctx, p, K, blocks));
    for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l)
      TRY(inkling2_device_layer_step(st, model, l, l, false, p, blocks));
    return blocks;
  }
  // The same passes as in graphed_core, layer by layer. The locks are scoped tightly because
  // inkling2_device_layer_step takes the lock itself.
  for (std::uint64_t t = 0; t < hp.n_loops; ++t) {
    std::uint64_t c = 0;
    if (t > 0) {
      HybridLock lock(*ctx);
      Backend& b = *ctx->devices[0]->backend;
      const auto& at = st.decode.at;
      c = blocks > K + 1 ? blocks - (K + 1) : 0;
      if (c > 0) TRY(copy_part(b, at[kInkBlocks] + 4 * n * (K + 1), at[kInkLoopPrevBlocks], 4 * n * c));
      TRY(copy_part(b, at[kInkHidden], at[kInkLoopPrev], 4 * n));
      TRY(copy_part(b, at[kInkCoreEntry], at[kInkHidden], 4 * n));
      blocks = K;
    }
    for (std::uint64_t j = hp.core_start; j < hp.core_end; ++j) {
      if (t > 0) {
        HybridLock lock(*ctx);
        Backend& b = *ctx->devices[0]->backend;
        const auto& at = st.decode.at;
        TRY(b.ink_mix(at[kInkLoopPrevBlocks], i32(c), at[kInkLoopPrev], st.loop_blocks[j - hp.core_start].msg_query.addr,
                      4, at[kInkLoopMsg], i32(n)));
      }
      // Must match the numbering in graphed_core, so that a pass finds its own rings and histories
      // whichever road ran the earlier tokens.
      const std::uint64_t run = t == 0 ? j : hp.n_layer + (t - 1) * C + (j - hp.core_start);
      TRY(inkling2_device_layer_step(st, model, run, j, t > 0, p, blocks));
    }
  }
  for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l)
    TRY(inkling2_device_layer_step(st, model, l, l, false, p, blocks));
  return blocks;
}

namespace {

// The decode step on the device in either output form.
std::optional<Result<Inkling2FastResult>> device_step(Inkling2Model& model, std::uint32_t token, bool argmax) {
  using Out = Result<Inkling2FastResult>;
  // An empty optional means that the token was not run here and the caller should take another
  // road; an error inside it means that the step was refused or failed.
  const Clock::time_point start = Clock::now();
  // The DSpark drafter takes every position's features from the verify road.
  if (model.dspark) return std::nullopt;
  // The state is held here, away from the model, until inkling2_put_device. The returns below hand
  // it back, save where the device road is given up.
  auto claimed = inkling2_claim_device(model);
  if (!claimed) return Out(fail(std::move(claimed).error()));
  std::shared_ptr<Inkling2DeviceState> st = std::move(*claimed);
  if (!st) return std::nullopt;
  const std::uint64_t p = model.tokens.size();
  if (p >= model.n_ctx_limit) {
    inkling2_put_device(model, std::move(st));
    return Out(fail("context is limited to {} tokens", model.n_ctx_limit));
  }
  if (token >= model.token_embd.rows) {
    inkling2_put_device(model, std::move(st));
    return Out(fail("token {} is outside the vocabulary", token));
  }
  // Lack of memory is not an error for the user. The rings go back to the host, the flag marks the
  // device road as unavailable, and the token is left to the other road. The state is not put back
  // in this case.
  if (auto grown = inkling2_ensure_kv_capacity(*st, model, p); !grown) {
    log_line(fmt::format("inkling2: no room in VRAM for the decode state ({}); the tokens run as prompt chunks do",
                         grown.error().full()));
    auto down = inkling2_kv_to_host(*st, model, p);
    model.device_unavailable = true;
    if (!down) return Out(fail(std::move(down).error()));
    return std::nullopt;
  }
  const char* what = argmax ? "inkling2 device step_argmax" : "inkling2 device step";
  auto run = [&]() -> Out {
    // With a ready graph the fast step covers the whole token, output included, so the forward and
    // the head below are skipped.
    if (st->core_graph_ok || st->seg_graph_ok) {
      const Clock::time_point t0 = Clock::now();
      Inkling2FastResult got = TRY(inkling2_fast_step(*st, model, token, argmax));
      model.timers[7] += seconds_since(t0);
      return got;
    }
    const std::uint64_t blocks = TRY(inkling2_device_forward(*st, model, token));
    const Clock::time_point t0 = Clock::now();
    HybridGpuContext* ctx = hybrid_gpu_context();
    if (ctx == nullptr) return fail("{}: the GPU context is gone", what);
    HybridLock lock(*ctx);
    Backend& b = *ctx->devices[0]->backend;
    const auto& at = st->decode.at;
    TRY_CTX(inkling2_device_output_logits(*st, b, model, blocks), what);
    Inkling2FastResult got;
    // The arg-max form brings back 4 bytes; the other brings back n_vocab floats.
    if (argmax) {
      TRY_CTX(b.argmax(at[kInkLogits], static_cast<std::int32_t>(model.hparams.n_vocab), 1, at[kInkArgmaxOut]), what);
      std::int32_t id = 0;
      TRY_CTX(b.download(st->decode_buf, at[kInkArgmaxOut] - st->decode_buf.addr, &id, 4), what);
      got.token = static_cast<std::uint32_t>(id);
    } else {
      got.logits.resize(model.hparams.n_vocab);
      TRY_CTX(b.download(st->decode_buf, at[kInkLogits] - st->decode_buf.addr, got.logits.data(),
                         got.logits.size() * 4),
              what);
    }
    model.timers[7] += seconds_since(t0);
    // The download waited for the step: the mailbox holds its routing.
    if (st->pool) TRY(inkling2_pool_account_step(*st->pool, *ctx, p));
    return got;
  };
  Out got = run();
  // The history grows only for a completed step, as its length is the next token's position. A
  // failure marks the state as unknown instead.
  if (got)
    model.tokens.push_back(token);
  else
    st->unknown = true;
  // After a failure the rings and histories of the runs done are in an
  // unknown state: the caller resets the sequence before it uses the model
  // again.
  inkling2_put_device(model, std::move(st));
  if (got) inkling2_print_profile(model, p, 1, start);
  return got;
}

}  // namespace

std::optional<Result<std::vector<float>>> inkling2_device_decode_step(Inkling2Model& model, std::uint32_t token) {
  auto got = device_step(model, token, false);
  if (!got) return std::nullopt;
  if (!*got) return Result<std::vector<float>>(fail(std::move(*got).error()));
  return std::move((*got)->logits);
}

// Applies the output head to a hidden vector held by the host. Each failure gives an empty
// optional, so the caller must have another way to get the token. The input, logits and arg-max
// parts of the decode buffer are overwritten, which is harmless only between steps.
std::optional<std::uint32_t> inkling2_device_head_argmax(const Inkling2Model& model, std::span<const float> hidden) {
  const std::shared_ptr<Inkling2DeviceState>& st = model.device;
  const std::uint64_t E = model.hparams.n_embd, n_vocab = model.hparams.n_vocab;
  // The head may have more rows than the vocabulary, and only the first n_vocab compete. The
  // reverse is refused.
  if (!st || hidden.size() != E || n_vocab == 0 || n_vocab > st->output.rows) return std::nullopt;
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return std::nullopt;
  // The drafter asks between the steps; a caller inside a group of device
  // operations already holds the lock.
  std::optional<HybridLock> lock;
  if (!hybrid_lock_held_by_me(*ctx)) lock.emplace(*ctx);
  if (ctx->devices.empty()) return std::nullopt;
  Backend& b = *ctx->devices[0]->backend;
  const auto& at = st->decode.at;
  const DevAddr base = st->decode_buf.addr;
  auto got = [&]() -> Result<std::int32_t> {
    TRY(b.upload(hidden.data(), E * 4, st->decode_buf, at[kInkFfnNormed] - base));
    TRY(b.gemvn_qx(st->output, at[kInkFfnNormed], i32(E), 0, at[kInkLogits], i32(n_vocab), 1));
    TRY(b.argmax(at[kInkLogits], i32(n_vocab), 1, at[kInkArgmaxOut]));
    std::int32_t id = 0;
    TRY(b.download(st->decode_buf, at[kInkArgmaxOut] - base, &id, 4));
    return id;
  }();
  // An id outside the vocabulary is treated like a failed call and is never cast to a token.
  if (!got || *got < 0 || static_cast<std::uint64_t>(*got) >= n_vocab) return std::nullopt;
  return static_cast<std::uint32_t>(*got);
}

std::optional<Result<std::uint32_t>> inkling2_device_step_argmax(Inkling2Model& model, std::uint32_t token) {
  auto got = device_step(model, token, true);
  if (!got) return std::nullopt;
  if (!*got) return Result<std::uint32_t>(fail(std::move(*got).error()));
  return (*got)->token;
}

}  // namespace torvex
