/*
 * Runs a chunk of prompt tokens, or a short batch to be verified, through the model's layers on
 * GPU 0, while a layer's expert weights may sit on GPU 0, on GPU 1, in a pool or on the host. Both
 * entry points claim the device state and call run_chunk, which embeds the tokens, snapshots what
 * the chunk will overwrite, runs the layers one by one and computes the logits. The steps pass
 * rows to each other through address slots of one shared batch workspace. A failed chunk is rolled
 * back from the snapshot before the rows move to the host. A verified batch stays in the device
 * state until the commit appends the kept tokens and undoes the rest, so the commit has to come
 * before the next chunk reuses the save areas.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "drafters/dspark.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"
#include "family_ops/switches.hpp"
#include "mat/device.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// Runs of up to this many tokens take the GEMV forms, longer ones GEMM
// (fewer for a verify batch on CUDA, see inkling2_gemv_rows); the expert
// groups of the per-token form hold this many tokens.
constexpr std::uint64_t kGemvRows = 16;
// Tokens of a verify batch at most: its save areas hold this many.
constexpr std::uint64_t kVerifyRows = 16;
// Rows of one grouped expert block.
constexpr std::uint64_t kBlockRows = 128;

// GEMV form for runs of up to `gemv_rows` tokens, GEMM above (when the rows
// allow it).
Result<void> project(Backend& b, const DeviceMatrix& w, std::uint64_t n, DevAddr x, DevAddr y,
                     std::uint64_t gemv_rows) {
  // The width test matters as much as the length: with a limit of 16, a run of 17 rows takes GEMM
  // when the matrix has 4096 columns, but stays on GEMV when it has 4100.
  if (n > gemv_rows && w.cols % 64 == 0) return b.gemm(w, n, x, i32(w.cols), y, i32(w.rows), 0);
  return b.gemvn(w, x, i32(w.cols), y, i32(w.rows), n);
}

// Expert weights of these types read f32 input rows, never an int8 copy.
bool takes_f32_rows(QuantType t) {
  return t == QuantType::F32 || t == QuantType::BF16 || t == QuantType::F8E4M3 || t == QuantType::TQ2T ||
         t == QuantType::TQK6 || t == QuantType::TQK7;
}

// Bytes of the int8 copies of n rows of E values (codes and block scales,
// each row's share 16-aligned).
std::uint64_t q8_rows_bytes(std::uint64_t E, std::uint64_t n) {
  // One byte per value plus a 4-byte scale for each started block of 32. For E = 100 that is 100 +
  // 4 * 4 = 116 bytes, rounded up to 128, so three rows take 384.
  const std::uint64_t Q = E + 4 * ((E + 31) / 32);
  return n * 16 * ((Q + 15) / 16);
}

}  // namespace

// Longest run that still takes the GEMV form. A verify batch of 7 tokens on CUDA is therefore
// already past the limit, while a prefill chunk there, or any run on another backend, passes it at
// 17.
std::uint64_t inkling2_gemv_rows(const Backend& b, bool verify) {
  return verify && b.name() == "cuda" ? 6 : kGemvRows;
}

// The one test that both sides of the int8 copy use: the norm writes the copy when it holds, and
// the per-token experts read it when it holds. If the two sides differed, the experts would read
// stale codes. The limit is the fixed kGemvRows, not the backend's own GEMV limit, because
// inkling2_token_experts reads the copy from its start for a single group.
bool inkling2_chunk_reads_q8_rows(QuantType gate_up_type, std::uint64_t n, bool grouped) {
  return !grouped && n <= kGemvRows && !takes_f32_rows(gate_up_type);
}

// Runs the routed experts token by token and leaves one summed row per token in host_out. The
// normed inputs, route ids and route weights must already be in their slots. The intermediate
// slots are reused from group to group, so they need to hold no more than 16 * k rows however long
// the chunk is.
Result<void> inkling2_token_experts(Backend& b, const Inkling2Model& model, Inkling2BatchWorkspace& ws,
                                    std::uint64_t n, const Inkling2TokenExperts& w, bool input_q8, DevAddr scales) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t E = hp.n_embd, F = hp.n_ff_exp, k = hp.n_expert_used;
  const auto& at = ws.layout.at;
  // The activations get an int8 copy when the down weights read one and F is a multiple of 32.
  // Otherwise the down step is passed 0 as the copy's address and works from the f32 rows.
  const bool act_q8 = !takes_f32_rows(w.down_type) && F % 32 == 0;
  for (std::uint64_t t0 = 0; t0 < n; t0 += kGemvRows) {
    // For n = 40 the groups hold 16, 16 and 8 tokens, and each token contributes k consecutive
    // expert rows.
    const std::uint64_t gn = std::min(kGemvRows, n - t0), rows = gn * k;
    // Ids, weights and scales are 4-byte values, k per token, hence the 4 * k * t0 byte offset. A
    // zero scales address means there are none and must stay zero, so it is not offset.
    const DevAddr ids = at[kInbRouteIds] + 4 * k * t0, sc = scales ? scales + 4 * k * t0 : 0;
    // The k routes of a token share its one input row, which is why k is passed here and 1 in the
    // down step. The int8 address carries no t0 offset: with input_q8 set there are at most 16
    // tokens, so t0 is 0.
    TRY(b.moe_gemv(w.gate_up_type, w.gate_up_rows, w.gate_up_cols, w.gate_up, w.gate_up_stride, ids, rows,
                   at[kInbFfnNormed] + 4 * E * t0, i32(E), i32(k), at[kInbExpertGateUp], std::nullopt,
                   input_q8 ? at[kInbFfnNormedQ8] : 0));
    if (act_q8)
      TRY(b.situ_q(at[kInbExpertGateUp], F, rows, sc, hp.situ_beta, hp.situ_linear_beta, at[kInbExpertActQ8]));
    else
      TRY(b.situ(at[kInbExpertGateUp], F, rows, sc, hp.situ_beta, hp.situ_linear_beta));
    // Input rows are 2 * F values apart because the slot was filled with the joint gate and up
    // outputs, F values each.
    TRY(b.moe_gemv(w.down_type, w.down_rows, w.down_cols, w.down, w.down_stride, ids, rows, at[kInbExpertGateUp],
                   i32(2 * F), 1, at[kInbExpertDown], std::nullopt, act_q8 ? at[kInbExpertActQ8] : 0));
    // Folds the k weighted expert rows of each token into its row of host_out. This has to happen
    // inside the loop, since the next group overwrites the expert rows.
    TRY(b.ink_ffn_sum_batch(ws.host_out.addr + 4 * E * t0, at[kInbExpertDown], at[kInbRouteWts] + 4 * k * t0, i32(k),
                            i32(E), gn, 0));
  }
  return {};
}

// Each expert's rows are cut into blocks of their own, so the counts are rounded up one by one:
// 300 rows make three blocks (128, 128 and 44), and an expert without rows makes none.
std::uint64_t inkling2_count_blocks128(std::span<const std::uint64_t> rows) {
  std::uint64_t b = 0;
  for (std::uint64_t r : rows) b += (r + kBlockRows - 1) / kBlockRows;
  return b;
}

// Turns the per-token routes into tables sorted by expert, so that the rows of one expert can be
// multiplied together. The bytes hold B gate/up entries of 16 bytes, B down entries of 16 bytes,
// then a token index for each grouped row, and last the grouped row of each route. The callers'
// address arithmetic depends on exactly this order.
Result<Inkling2GroupedMeta> inkling2_grouped_meta(std::span<const std::int32_t> ids, std::uint64_t k,
                                                  std::span<const DevAddr> gate_up_at,
                                                  std::span<const DevAddr> down_at,
                                                  std::span<const float> gate_up_scale) {
  const std::uint64_t Ne = gate_up_at.size(), pairs = ids.size();
  // The k == 0 test comes first because it guards the remainder after it.
  if (k == 0 || pairs % k != 0 || down_at.size() != Ne)
    return fail("inkling2 grouped experts: {} routes of {} choices over {} and {} experts", pairs, k, Ne,
                down_at.size());
  // Each expert's (token, choice) pairs in token order.
  std::vector<std::vector<std::uint32_t>> of(Ne);
  for (std::uint64_t i = 0; i < pairs; ++i) {
    // The ids come back from device memory: one outside the layer names no
    // expert.
    if (ids[i] < 0 || static_cast<std::uint64_t>(ids[i]) >= Ne)
      return fail("inkling2 grouped experts: routed expert {} of a layer of {}", ids[i], Ne);
    of[static_cast<std::uint64_t>(ids[i])].push_back(static_cast<std::uint32_t>(i));
  }
  // The row counts must be known before anything is written: they give B, and the position of the
  // down entries and of both index lists depends on B.
  std::vector<std::uint64_t> counts(Ne);
  for (std::uint64_t e = 0; e < Ne; ++e) counts[e] = of[e].size();
  Inkling2GroupedMeta out;
  out.blocks = inkling2_count_blocks128(counts);
  const std::uint64_t B = out.blocks;
  out.bytes.assign(32 * B + 8 * pairs, 0);
  // Without layer scales the list stays empty, which tells the caller to upload nothing and pass
  // no scales on.
  if (!gate_up_scale.empty()) out.scales.assign(pairs, 1.0f);
  const auto put = [&](std::uint64_t at, auto v) { std::memcpy(out.bytes.data() + at, &v, sizeof v); };
  std::uint64_t row = 0, block = 0;
  for (std::uint64_t e = 0; e < Ne; ++e) {
    for (std::uint64_t r = 0; r < counts[e]; r += kBlockRows) {
      // The low 32 bits hold the first grouped row, the high 32 bits the row count. An expert with
      // 300 routes whose rows begin at 10 gets the spans (10, 128), (138, 128) and (266, 44). The
      // variable row still points at the expert's first row here and moves on in the loop below.
      const std::uint64_t rows = std::min(kBlockRows, counts[e] - r), span = (row + r) | rows << 32;
      put(16 * block, std::uint64_t{gate_up_at[e]});
      put(16 * block + 8, span);
      // The down entry repeats the span, because the down step reads the activations in the same
      // grouped order in which the gate/up step wrote them.
      put(16 * (B + block), std::uint64_t{down_at[e]});
      put(16 * (B + block) + 8, span);
      ++block;
    }
    for (std::uint32_t tj : of[e]) {
      // A route index is token * k + choice, so with k = 8 route 19 belongs to token 2 and is its
      // choice 3. This list gathers the inputs for the grouped rows.
      put(32 * B + 4 * row, static_cast<std::uint32_t>(tj / k));
      // The inverse list, indexed by route: it lets the final sum find each token's k results in
      // the expert-sorted output.
      put(32 * B + 4 * pairs + 4 * tj, static_cast<std::uint32_t>(row));
      // Scales are written in grouped order to match the rows. An expert past the end of the given
      // scales keeps a factor of 1.
      if (!out.scales.empty()) out.scales[row] = e < gate_up_scale.size() ? gate_up_scale[e] : 1.0f;
      ++row;
    }
  }
  return out;
}

// Routes the chunk and runs its experts from one slab, leaving the sums in ws.host_out. The
// backend, slab and workspace must belong to the same GPU, and the caller must have written the
// normed rows (and their int8 copy, when the per-token form reads one) to ws beforehand.
Result<void> inkling2_prefill_slab_experts(Backend& b, const Inkling2Model& model, std::uint64_t l,
                                           const Inkling2ExpertSlab& sl, Inkling2BatchWorkspace& ws,
                                           std::uint64_t n, bool gemv_mode, bool grouped) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t E = hp.n_embd, F = hp.n_ff_exp, k = hp.n_expert_used, Ne = hp.n_expert;
  if (l >= model.layers.size() || n == 0 || n > ws.capacity)
    return fail("inkling2 slab experts: {} rows of layer {} in a workspace of {}", n, l, ws.capacity);
  const auto& at = ws.layout.at;
  const DevAddr gu_scale = sl.gate_up_scale ? sl.gate_up_scale->buffer.addr : 0;
  // The scale slot is used only when the slab has gate/up scales. Zero stands for none in the
  // calls below.
  const DevAddr scales = gu_scale ? at[kInbGateUpScales] : 0;
  if (gemv_mode || E % 64 != 0)
    TRY(b.gemvn_qx(sl.router_matrix, at[kInbFfnNormed], i32(E), 0, at[kInbRouterLogits], i32(Ne), n));
  else
    TRY(b.gemm(sl.router_matrix, n, at[kInbFfnNormed], i32(E), at[kInbRouterLogits], i32(Ne), 0));
  // Writes k expert ids and k weights per token, in token order. Both forms below start from these
  // two lists.
  TRY(b.ink_route(at[kInbRouterLogits], sl.exp_probs_b->buffer.addr, at[kInbRouteIds], at[kInbRouteWts], gu_scale,
                  sl.down_scale ? sl.down_scale->buffer.addr : 0, scales, i32(Ne), i32(k), hp.expert_weights_scale,
                  n));
  const DevAddr gate_up = sl.gate_up->buffer.addr, down = sl.down->buffer.addr;
  if (grouped) {
    // The grouping is done on the CPU, so this form pays for one download of the ids and one
    // upload of the tables per layer.
    std::vector<std::int32_t> ids(n * k);
    TRY(b.download(ws.scratch, at[kInbRouteIds] - ws.scratch.addr, ids.data(), ids.size() * 4));
    // The experts lie in the slab at a fixed stride, so expert e starts e strides after the first
    // one.
    std::vector<DevAddr> gate_up_at(Ne), down_at(Ne);
    for (std::uint64_t e = 0; e < Ne; ++e) {
      gate_up_at[e] = gate_up + e * sl.gate_up_expert_bytes;
      down_at[e] = down + e * sl.down_expert_bytes;
    }
    std::span<const float> layer_scales;
    if (gu_scale) layer_scales = model.layers[l].gate_up_scale;
    const Inkling2GroupedMeta meta = TRY(inkling2_grouped_meta(ids, k, gate_up_at, down_at, layer_scales));
    // The table size depends on the routing, not just on n: routes spread over many experts need
    // more blocks, at 32 bytes each for the two entries. It therefore has to be checked on each
    // call before the upload.
    if (meta.bytes.size() > ws.slab_meta.len) return fail("prefill meta overflow");
    const std::uint64_t B = meta.blocks, rows = n * k;
    TRY(b.upload(meta.bytes.data(), meta.bytes.size(), ws.slab_meta, 0));
    // Replaces the scales that the routing step left in route order with the same scales in
    // grouped order, the order in which the activation step below meets the rows.
    if (!meta.scales.empty())
      TRY(b.upload(meta.scales.data(), meta.scales.size() * 4, ws.scratch, at[kInbGateUpScales] - ws.scratch.addr));
    const DevAddr tables = ws.slab_meta.addr;
    // The list at 32 * B picks the token row for each grouped row. The down step below passes 0
    // for it, since its input rows are already in grouped order.
    TRY(b.gemm_view(sl.gate_up_type, sl.gate_up_rows, sl.gate_up_cols, tables, B, at[kInbFfnNormed], i32(E), n,
                    tables + 32 * B, at[kInbExpertGateUp], i32(2 * F), 0));
    TRY(b.situ(at[kInbExpertGateUp], F, rows, meta.scales.empty() ? 0 : scales, hp.situ_beta, hp.situ_linear_beta));
    TRY(b.gemm_view(sl.down_type, sl.down_rows, sl.down_cols, tables + 16 * B, B, at[kInbExpertGateUp], i32(2 * F),
                    rows, 0, at[kInbExpertDown], i32(E), 0));
    TRY(b.zero(ws.host_out));
    // Ids and weights are still in token order while the expert outputs are sorted by expert. The
    // inverse list, 4 * rows bytes after the first list, joins the two.
    return b.moe_combine_seq(ws.host_out.addr, at[kInbExpertDown], at[kInbRouteWts], tables + 32 * B + 4 * rows,
                             i32(k), 0, 0, E, n);
  }
  // Per token, in groups of 16: the int8 copy of the inputs (written by the
  // norm) and of the activations when the weights read one.
  return inkling2_token_experts(b, model, ws, n,
                                {sl.gate_up_type, sl.down_type, sl.gate_up_rows, sl.gate_up_cols, sl.down_rows,
                                 sl.down_cols, gate_up, down, sl.gate_up_expert_bytes, sl.down_expert_bytes},
                                inkling2_chunk_reads_q8_rows(sl.gate_up_type, n, grouped), scales);
}

// Runs one layer over n rows at positions p to p + n - 1, with the caches of run r. It reads the
// rows in the kInbHidden slot and leaves its result under the same slot name, but at another
// address, so callers must look the address up again after each call. nb counts the block states
// stored so far in the chunk and grows by one in some layers.
Result<void> inkling2_device_prefill(Inkling2DeviceState& st, Inkling2Model& model, std::uint64_t r, std::uint64_t l,
                                     bool looped, std::uint64_t p, std::uint64_t n, bool verify, std::uint64_t& nb) {
  const Inkling2Hparams& hp = model.hparams;
  if (l >= model.layers.size() || l >= st.layers.size() || r >= st.kv_runs.size() || !st.batch)
    return fail("inkling2 device prefill: run {} of layer {} is outside the state", r, l);
  if (verify && n > kVerifyRows)
    return fail("inkling2 device verify: {} tokens in a batch of at most {}", n, kVerifyRows);
  const Clock::time_point start = Clock::now();
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("inkling2 device prefill: the GPU context is gone");
  const Inkling2Layer& ly = model.layers[l];
  const Inkling2DeviceLayer& dl = st.layers[l];
  const Inkling2KvRun& kv = st.kv_runs[r];
  Inkling2BatchWorkspace& ws = *st.batch;
  // Has to be a reference: the swap at the end of the layer must reach the workspace, or the next
  // layer would read the old rows.
  auto& at = ws.layout.at;
  const std::uint64_t E = hp.n_embd, H = hp.n_head, Hk = hp.n_head_kv, D = hp.head_dim, S = Hk * D;
  const std::uint64_t L = hp.conv_l_cache, R = hp.rel_length, W = hp.n_swa, M = st.loop_rank;
  const std::uint64_t row = 4 * E * n;  // bytes of one E-wide row set of the chunk
  std::vector<std::vector<float>> rows(n, std::vector<float>(E));
  // Verify mode: run r's block of the save areas (k, v, attention output
  // projection and experts' sum rows at 0, 64S, 128S and 128S + 64E).
  const std::uint64_t save_at = r * (S + E) * 128;
  // A save area holds 16 rows of 4-byte values, which is 64 bytes per value of width. Two areas of
  // width S and two of width E make 128 * (S + E) bytes per run, whatever the batch length.
  const auto save_rows = [&](Backend& b, DevAddr from, std::uint64_t at_byte, std::uint64_t bytes) -> Result<void> {
    return b.copy(ws.scratch, from - ws.scratch.addr, ws.verify_save, save_at + at_byte, bytes);
  };
  // The end of the layer run once host_out holds the experts' sums: their
  // short convolution, the residual add, and the rows trading places.
  bool mix_counted = false;  // the "mix" time of a declined pool chunk
  const auto close_ffn = [&](Backend& b) -> Result<void> {
    // Saved before the convolution, because the convolution history is made of its inputs.
    // restore_verify_tail rebuilds the history from these rows.
    if (verify) TRY(b.copy(ws.host_out, 0, ws.verify_save, save_at + 128 * S + 64 * E, row));
    TRY(b.ink_conv_batch(ws.host_out.addr, dl.ffn_post_conv.addr, 0,
                         inkling2_conv_hist_offset(kv.conv.addr, model, 3), at[kInbMoeOut], i32(E), i32(L), i32(D), n));
    // At this point kInbHiddenNext holds the residual rows after attention, so the sum is the
    // layer's output. The swap then exchanges addresses and copies no data.
    TRY(b.add(at[kInbHiddenNext], at[kInbMoeOut], n * E));
    std::swap(at[kInbHidden], at[kInbHiddenNext]);
    return {};
  };
  {
    // The lock ends with this block. The host experts further down run without it, and it is taken
    // again for uploading their result.
    HybridLock lock(*ctx);
    Backend& b = *ctx->devices[0]->backend;
    const auto dm = [&](const Mat& w) -> const DeviceMatrix& { return device_mat(ctx->devices, *w.handle); };
    const std::uint64_t T = inkling2_gemv_rows(b, verify);
    const auto proj = [&](const DeviceMatrix& w, DevAddr x, DevAddr y) { return project(b, w, n, x, y, T); };
    DevAddr input = at[kInbHidden];
    // Number of row sets behind input, each of them row bytes long and directly after the one
    // before.
    std::uint64_t inputs = 1;
    if (dl.attn_res_query) {
      inputs = dl.attn_res_rows;
      TRY(b.ink_mix_batch(at[kInbBlocks], i32(nb), at[kInbHidden], dl.attn_res_query->addr, inputs, at[kInbAttnIn],
                          i32(E), n));
      input = at[kInbAttnIn];
    }
    if (looped) {
      // Loop blocks exist for the core layers alone, so they are indexed from core_start. The
      // controller's three row sets replace whatever the mix produced.
      const Inkling2LoopBlockDevice& lb = st.loop_blocks[l - hp.core_start];
      TRY(b.ink_ctrl_batch(lb.down.addr, lb.gain.addr, lb.forget.addr, input, i32(inputs), at[kInbLoopMsg],
                           at[kInbCtrlGate], at[kInbCtrlOut], i32(E), i32(M), 3, n));
      input = at[kInbCtrlOut];
      inputs = 3;
    }
    // Inputs and norm weights are paired with the last of the shorter side repeated. With three
    // norms and one input, that input is normed three ways; with one norm and three inputs, the
    // same weights serve all three.
    const std::uint64_t rn = std::max(dl.norm_rows, inputs);
    for (std::uint64_t j = 0; j < rn; ++j)
      TRY(b.rms_norm(input + row * std::min(j, inputs - 1), i32(E),
                     dl.attn_norms.addr + 4 * E * std::min(j, dl.norm_rows - 1), at[kInbAttnNormed] + row * j, i32(E),
                     i32(E), n, hp.eps));
    // Set 0 feeds queries, gate, relative queries and sink, set 1 the keys and set 2 the values.
    // When there is a single set, the clamp makes them all read it.
    const auto x = [&](std::uint64_t j) { return at[kInbAttnNormed] + row * std::min(j, rn - 1); };
    TRY(proj(dm(ly.attn_q), x(0), at[kInbQ]));
    TRY(proj(dm(ly.attn_gate), x(0), at[kInbGate]));
    TRY(proj(dm(ly.attn_rel), x(0), at[kInbRelQ]));
    TRY(proj(dm(ly.attn_sink_proj), x(0), at[kInbSink]));
    TRY(proj(dm(ly.attn_k), x(1), at[kInbK]));
    TRY(proj(dm(ly.attn_v), x(2), at[kInbV]));
    const bool taps = ly.attn_k_conv_proj.has_value();
    // The key projection stands for both: when it is present, the value projection is dereferenced
    // too, so a layer must carry the two together.
    if (taps) {
      TRY(proj(dm(*ly.attn_k_conv_proj), x(1), at[kInbKTaps]));
      TRY(proj(dm(*ly.attn_v_conv_proj), x(2), at[kInbVTaps]));
    }
    // These are the inputs of the two convolutions below, so they are saved before the histories
    // take them in.
    if (verify) {
      TRY(save_rows(b, at[kInbK], 0, 4 * S * n));
      TRY(save_rows(b, at[kInbV], 64 * S, 4 * S * n));
    }
    TRY(b.ink_conv_batch(at[kInbK], dl.attn_k_conv.addr, taps ? at[kInbKTaps] : 0,
                         inkling2_conv_hist_offset(kv.conv.addr, model, 0), at[kInbKConv], i32(S), i32(L), i32(D), n));
    TRY(b.ink_conv_batch(at[kInbV], dl.attn_v_conv.addr, taps ? at[kInbVTaps] : 0,
                         inkling2_conv_hist_offset(kv.conv.addr, model, 1), at[kInbVConv], i32(S), i32(L), i32(D), n));
    // Position-dependent log scaling applies to the queries and relative queries of full-attention
    // layers. An alpha of 0 turns it off for sliding ones.
    const float alpha = ly.sliding ? 0.0f : hp.log_scale_alpha;
    TRY(b.ink_clip_n(at[kInbQ], dl.attn_q_clip.addr, i32(D), H, n, hp.qk_clip, 0.0f, 1.0f, 0, 0, 0, i32(p), alpha,
                     hp.log_scale_floor));
    TRY(b.ink_clip_n(at[kInbRelQ], dl.attn_rel_clip.addr, i32(R), H, n, hp.rel_clip, 0.0f, 1.0f, 0, 0, 0, i32(p),
                     alpha, hp.log_scale_floor));
    if (!verify) {
      // A sliding layer's new rows go to side buffers first, as writing them to the ring at once
      // would destroy rows that earlier tokens of the chunk still attend to. With W = 512 and a
      // chunk from 600 to 699, token 699 lands on ring row 187, which holds position 187, still
      // inside the window of token 600.
      const DevAddr kdst = ly.sliding ? ws.new_k_rows.addr : kv.k.addr;
      const DevAddr vdst = ly.sliding ? ws.new_v_rows.addr : kv.v.addr;
      const std::uint64_t at0 = ly.sliding ? 0 : p % kv.rows, ring = ly.sliding ? n : kv.rows;
      TRY(b.ink_clip_n(at[kInbKConv], 0, i32(D), Hk, n, hp.qk_clip, 0.0f, 1.0f, kdst, i32(at0), i32(ring), i32(p), 0.0f,
                       hp.log_scale_floor));
      TRY(b.ink_clip_n2(at[kInbVConv], 0, i32(D), Hk, n, 0.0f, hp.eps, 1.0f, vdst, i32(at0), i32(ring), i32(p), 0.0f,
                        hp.log_scale_floor));
      TRY(b.ink_attn_prefill(at[kInbQ], at[kInbRelQ], at[kInbSink], at[kInbGate], kv.k.addr, kv.v.addr,
                             ly.sliding ? ws.new_k_rows.addr : 0, ly.sliding ? ws.new_v_rows.addr : 0,
                             dl.attn_rel_bias.addr, at[kInbAttnOut], p, n, H, i32(Hk), i32(D), i32(R),
                             i32(hp.rel_extent), i32(ly.sliding ? W : kv.rows), i32(ly.sliding ? W : 0)));
      if (ly.sliding) {
        // The newest min(n, W) rows go into the ring.
        const std::uint64_t keep = std::min(n, W), skip = n - keep, first_row = (p + skip) % W;
        // The copy splits where the ring wraps. With W = 512, p = 1000 and n = 100, the first 24
        // rows go to ring rows 488 to 511 and the other 76 to row 0 onward. With n = 600 the
        // oldest 88 rows are skipped and the copy starts at row 1088 % 512 = 64.
        const std::uint64_t first = std::min(keep, W - first_row);
        for (auto [from, to, words] : {std::tuple{&ws.new_k_rows, &kv.k, b.k_row_words(S)},
                                       std::tuple{&ws.new_v_rows, &kv.v, b.v_row_words(S)}}) {
          // Row sizes come from the backend in words of 2 bytes, and may differ between keys and
          // values.
          const std::uint64_t rb = words * 2;
          TRY(b.copy(*from, skip * rb, *to, first_row * rb, first * rb));
          if (keep > first) TRY(b.copy(*from, (skip + first) * rb, *to, 0, (keep - first) * rb));
        }
      }
    } else {
      // Token by token: each sliding row goes into the ring at once (the
      // row it overwrites saved first), and each token attends alone over
      // the rows up to its own.
      if (!ly.sliding) {
        // A full-attention layer can take the batch's rows in one go: the attention call below is
        // told to look at pos + 1 rows at most, so a token does not see the later ones.
        TRY(b.ink_clip_n(at[kInbKConv], 0, i32(D), Hk, n, hp.qk_clip, 0.0f, 1.0f, kv.k.addr, i32(p % kv.rows),
                         i32(kv.rows), i32(p), 0.0f, hp.log_scale_floor));
        TRY(b.ink_clip_n2(at[kInbVConv], 0, i32(D), Hk, n, 0.0f, hp.eps, 1.0f, kv.v.addr, i32(p % kv.rows),
                          i32(kv.rows), i32(p), 0.0f, hp.log_scale_floor));
      }
      const std::uint64_t kb = b.k_row_words(S) * 2, vb = b.v_row_words(S) * 2;
      // Each projection writes rows of its own width, so the step from one token to the next is
      // taken from the matrix: its rows for an output, its columns for the attention output that
      // attn_output reads.
      const std::uint64_t qw = dm(ly.attn_q).rows, gw = dm(ly.attn_gate).rows, rw = dm(ly.attn_rel).rows;
      const std::uint64_t sw = dm(ly.attn_sink_proj).rows, ow = dm(ly.attn_output).cols;
      for (std::uint64_t t = 0; t < n; ++t) {
        const std::uint64_t pos = p + t, ring_row = pos % kv.rows;
        if (ly.sliding) {
          // Each run owns 16 save slots and token t uses slot 16 * r + t. The save must come
          // before the clip calls below, which overwrite the ring row.
          TRY(b.copy(kv.k, ring_row * kb, ws.k_row_saves, (16 * r + t) * kb, kb));
          TRY(b.copy(kv.v, ring_row * vb, ws.v_row_saves, (16 * r + t) * vb, vb));
          TRY(b.ink_clip_n(at[kInbKConv] + 4 * S * t, 0, i32(D), Hk, 1, hp.qk_clip, 0.0f, 1.0f, kv.k.addr,
                           i32(ring_row), i32(kv.rows), i32(pos), 0.0f, hp.log_scale_floor));
          TRY(b.ink_clip_n2(at[kInbVConv] + 4 * S * t, 0, i32(D), Hk, 1, 0.0f, hp.eps, 1.0f, kv.v.addr,
                            i32(ring_row), i32(kv.rows), i32(pos), 0.0f, hp.log_scale_floor));
        }
        // The row count stops at the ring size: at position 1000 in a ring of 512 the token sees
        // 512 rows, the newest of them at row 488.
        TRY(b.ink_attn(at[kInbQ] + 4 * qw * t, at[kInbRelQ] + 4 * rw * t, at[kInbSink] + 4 * sw * t,
                       at[kInbGate] + 4 * gw * t, kv.k.addr, kv.v.addr, dl.attn_rel_bias.addr, st.attn_partials.addr,
                       at[kInbAttnOut] + 4 * ow * t, i32(std::min(pos + 1, kv.rows)), i32(ring_row), H, i32(Hk),
                       i32(D), i32(R), i32(hp.rel_extent)));
      }
    }
    TRY(proj(dm(ly.attn_output), at[kInbAttnOut], at[kInbAttnProj]));
    // Input of the third convolution, saved for the same rollback as the keys and values.
    if (verify) TRY(save_rows(b, at[kInbAttnProj], 128 * S, row));
    TRY(b.ink_conv_batch(at[kInbAttnProj], dl.attn_post_conv.addr, 0, inkling2_conv_hist_offset(kv.conv.addr, model, 2),
                         at[kInbHiddenNext], i32(E), i32(L), i32(D), n));
    // On every attn_res_block-th layer the rows that entered the layer are stored as a block state
    // and the residual sum starts afresh from the attention output. The other layers add the
    // incoming rows as usual.
    if (l % hp.attn_res_block == 0) {
      // Checked before the copy, which would otherwise write past the fourth state.
      if (nb >= 4) return fail("inkling2 device prefill: more than 4 block states");
      TRY(b.copy(ws.scratch, at[kInbHidden] - ws.scratch.addr, ws.scratch,
                 at[kInbBlocks] + row * nb - ws.scratch.addr, row));
      ++nb;
    } else {
      TRY(b.add(at[kInbHiddenNext], at[kInbHidden], n * E));
    }
    TRY(b.ink_mix_batch(at[kInbBlocks], i32(nb), at[kInbHiddenNext], dl.ffn_res_query.addr, 1, at[kInbFfnIn], i32(E),
                        n));
    DevAddr ffn_input = at[kInbFfnIn];
    if (looped) {
      const Inkling2LoopBlockDevice& lb = st.loop_blocks[l - hp.core_start];
      // The feed-forward controller's weights follow the three used before attention, hence the
      // factor 3 in the offsets. Its message is likewise the fourth row set of kInbLoopMsg.
      TRY(b.ink_ctrl_batch(lb.down.addr + 2 * 3 * M * 2 * E, lb.gain.addr + 2 * 3 * M * E,
                           lb.forget.addr + 2 * 3 * M * E, at[kInbFfnIn], 1, at[kInbLoopMsg] + 3 * row,
                           at[kInbCtrlGate], at[kInbFfnCtrlOut], i32(E), i32(M), 1, n));
      ffn_input = at[kInbFfnCtrlOut];
    }
    if (dl.slab) {
      // The layer's experts in a slab, on GPU 0 or on GPU 1: grouped into
      // expert blocks for long chunks (and always on GPU 1, which then
      // needs no int8 copy carried over), per token otherwise.
      const Inkling2ExpertSlab& sl = *dl.slab;
      // GPU 1 is chosen by the slab, the GEMV form by the chunk length. The grouped form also
      // needs E and the expert width to be multiples of 64, and without that even a long or remote
      // chunk runs per token.
      const bool remote = sl.device != 0, gemv_mode = n <= T;
      const bool grouped = (!gemv_mode || remote) && E % 64 == 0 && hp.n_ff_exp % 64 == 0;
      const bool q8 = inkling2_chunk_reads_q8_rows(sl.gate_up_type, n, grouped);
      if (q8)
        TRY(b.rms_norm_ex(ffn_input, i32(E), dl.ffn_norm.addr, at[kInbFfnNormed], i32(E), i32(E), n, hp.eps,
                          at[kInbFfnNormedQ8], 0));
      else
        TRY(b.rms_norm(ffn_input, i32(E), dl.ffn_norm.addr, at[kInbFfnNormed], i32(E), i32(E), n, hp.eps));
      // Timer 0 collects the time up to the expert norm and timer 5 the experts with the closing
      // step.
      model.timers[0] += seconds_since(start);
      const Clock::time_point experts = Clock::now();
      if (remote) {
        if (!st.remote) return fail("experts on GPU 1 without a scratch there");
        if (!st.remote->batch) return fail("no prefill scratch on GPU 1");
        if (st.remote->device >= ctx->devices.size())
          return fail("inkling2 device prefill: GPU {} is gone", st.remote->device);
        Backend& b1 = *ctx->devices[st.remote->device]->backend;
        Inkling2BatchWorkspace& ws1 = *st.remote->batch;
        const auto& at1 = ws1.layout.at;
        // Rows travel between the GPUs through this host buffer: normed inputs out, expert sums
        // back.
        std::vector<std::uint8_t> carry(row);
        TRY(b.download(ws.scratch, at[kInbFfnNormed] - ws.scratch.addr, carry.data(), row));
        TRY(b1.upload(carry.data(), row, ws1.scratch, at1[kInbFfnNormed] - ws1.scratch.addr));
        // Reached on a remote slab only if the widths rule out grouping. The buffer is then
        // resized for the int8 copy and back to row bytes for the results.
        if (q8) {
          const std::uint64_t qb = q8_rows_bytes(E, n);
          carry.resize(qb);
          TRY(b.download(ws.scratch, at[kInbFfnNormedQ8] - ws.scratch.addr, carry.data(), qb));
          TRY(b1.upload(carry.data(), qb, ws1.scratch, at1[kInbFfnNormedQ8] - ws1.scratch.addr));
          carry.resize(row);
        }
        TRY(inkling2_prefill_slab_experts(b1, model, l, sl, ws1, n, gemv_mode, grouped));
        TRY(b1.download(ws1.host_out, 0, carry.data(), row));
        // Puts the sums where a local slab would have left them, so that close_ffn needs no case
        // for GPU 1.
        TRY(b.upload(carry.data(), row, ws.host_out, 0));
      } else {
        TRY(inkling2_prefill_slab_experts(b, model, l, sl, ws, n, gemv_mode, grouped));
      }
      TRY(close_ffn(b));
      model.timers[5] += seconds_since(experts);
      return {};
    }
    // A pooled layer norms its expert input itself (with the int8 copy its
    // per-token form reads); the host road reads the f32 rows.
    if (!dl.slab && st.pool && l < st.pool->layers.size() && st.pool->layers[l]) {
      model.timers[0] += seconds_since(start);
      mix_counted = true;
      const Clock::time_point experts = Clock::now();
      // A false result means that the pool declined the chunk, and control falls through to the
      // download below. That download reads kInbFfnNormed without norming again, so it relies on
      // the pool code having written those rows before declining.
      if (TRY(inkling2_prefill_pool_experts(st, b, model, l, n, n <= T, ffn_input))) {
        TRY(close_ffn(b));
        model.timers[5] += seconds_since(experts);
        return {};
      }
    } else {
      TRY(b.rms_norm(ffn_input, i32(E), dl.ffn_norm.addr, at[kInbFfnNormed], i32(E), i32(E), n, hp.eps));
    }
    // Copies the normed rows to host memory while the lock is still held, one vector per token, as
    // the host experts take them.
    for (std::uint64_t t = 0; t < n; ++t)
      TRY(b.download(ws.scratch, at[kInbFfnNormed] - ws.scratch.addr + 4 * E * t, rows[t].data(), 4 * E));
  }
  // A declined pool chunk has already added its time to timer 0. The flag keeps it from being
  // counted twice.
  if (!mix_counted) model.timers[0] += seconds_since(start);
  // The experts of a layer with neither a slab nor pool slots (or whose
  // pool declined the chunk) on the host road's grouped batch (the matrix
  // layer sends its share to the device).
  const std::vector<std::vector<float>> y = inkling2_cpu_experts_batch(model, l, rows);
  HybridLock lock(*ctx);
  Backend& b = *ctx->devices[0]->backend;
  // Starts from zeros, so a row that comes back short or not at all is padded with zeros instead
  // of leaving garbage in host_out.
  std::vector<float> flat(n * E, 0.0f);
  for (std::uint64_t t = 0; t < n && t < y.size(); ++t) std::copy_n(y[t].begin(), std::min<std::size_t>(E, y[t].size()), flat.begin() + t * E);
  TRY(b.upload(flat.data(), flat.size() * 4, ws.host_out, 0));
  return close_ffn(b);
}

// Copies the rows of a captured run into that run's feature slot and does nothing for other runs.
// Slots 0 to 2 follow the order of kDSparkCaptureRuns and are m * w floats each; run_chunk fills
// the fourth with the head input. The rows must lie in the workspace's scratch buffer, because the
// copy is given as an offset into it.
Result<void> inkling2_capture_dspark_features(Inkling2DeviceState& st, std::uint64_t run, DevAddr rows,
                                              std::uint64_t m, std::uint64_t w) {
  std::uint64_t slot = 3;
  for (std::uint64_t j = 0; j < 3; ++j)
    if (kDSparkCaptureRuns[j] == run) slot = j;
  if (slot == 3) return {};
  if (!st.batch || st.batch->capacity < m) return fail("inkling2 feature capture: no chunk workspace of {} rows", m);
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("inkling2 feature capture: the GPU context is gone");
  HybridLock lock(*ctx);
  const Inkling2BatchWorkspace& ws = *st.batch;
  return ctx->devices[0]->backend->copy(ws.scratch, rows - ws.scratch.addr, ws.features, slot * m * w * 4,
                                        m * w * 4);
}

namespace {

// The chunk's layer runs and the logits of its last `logit_rows` rows
// (row after row, n_vocab values each); with `features` also the chunk's
// DSpark features (4 x m x E). A verify batch (`verify`) runs its layers in
// verify mode and its logits go through logits16.
Result<std::vector<float>> run_chunk(Inkling2DeviceState& st, Inkling2Model& model, HybridGpuContext& ctx,
                                     std::span<const Inkling2Input> items, std::uint64_t logit_rows, bool verify,
                                     bool& snapshotted, std::vector<float>* features = nullptr) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t E = hp.n_embd, m = items.size(), p = model.tokens.size();
  // The chunk starts at the number of tokens already in the model. run_chunk does not append its
  // own tokens; the callers do that once it has succeeded.
  if (p + m > model.n_ctx_limit) return fail("prefill_chunk: invalid range {} + {}", p, m);
  std::vector<float> rows(m * E);
  for (std::uint64_t t = 0; t < m; ++t) {
    const Inkling2Input& it = items[t];
    // An item with its own row is used as given and must have exactly E values. Otherwise the
    // token is looked up and normed.
    if (!it.row.empty()) {
      if (it.row.size() != E) return fail("prefill_chunk_seq: embedding length {} != {}", it.row.size(), E);
      for (std::uint64_t i = 0; i < E; ++i) rows[t * E + i] = it.row[i];
    } else {
      TRY(inkling2_embed_token_normed(model, it.token, std::span(rows).subspan(t * E, E)));
    }
  }
  const auto copy_rows = [&](Backend& b, DevAddr from, DevAddr to, std::uint64_t bytes) {
    const GpuBuffer& s = st.batch->scratch;
    return b.copy(s, from - s.addr, s, to - s.addr, bytes);
  };
  {
    HybridLock lock(ctx);
    Backend& b = *ctx.devices[0]->backend;
    // The workspace has to exist before its addresses are read below, and the caches must be on
    // the device before they are snapshotted.
    TRY(inkling2_ensure_batch_workspace(st, b, model, m));
    TRY(inkling2_ensure_remote_batch_workspace(st, ctx, model, m));
    if (!st.kv_live) TRY(inkling2_kv_to_device(st, model, b, p));
    // What the chunk changes beyond its own positions: the histories and
    // the sliding rings, kept so that a failed chunk can be taken back.
    Inkling2BatchWorkspace& ws = *st.batch;
    // Running byte offset into the ring snapshot. restore_chunk_start walks the runs in the same
    // order and must advance it the same way.
    std::uint64_t s = 0;
    for (std::size_t r = 0; r < st.kv_runs.size(); ++r) {
      const Inkling2KvRun& run = st.kv_runs[r];
      // The offset r * len works because the histories of the runs are equally long.
      TRY(b.copy(run.conv, 0, ws.conv_snapshot, r * run.conv.len, run.conv.len));
      if (!run.sliding) continue;
      TRY(b.copy(run.k, 0, ws.ring_snapshot, s, run.k.len));
      TRY(b.copy(run.v, 0, ws.ring_snapshot, s + run.k.len, run.v.len));
      s += run.k.len + run.v.len;
    }
    // Set once the copies have been issued without an error. On an earlier failure no layer has
    // run, and the caller must not restore from a partly filled snapshot.
    snapshotted = true;
    // Capture runs the model lacks stay zero.
    if (features) TRY(b.zero(ws.features));
    TRY(b.upload(rows.data(), rows.size() * 4, ws.scratch, ws.layout.at[kInbHidden] - ws.scratch.addr));
  }
  const auto layer = [&](std::uint64_t run, std::uint64_t l, bool looped, std::uint64_t& nb) -> Result<void> {
    TRY(inkling2_device_prefill(st, model, run, l, looped, p, m, verify, nb));
    // The slot address is read after the layer has run, since the layer swaps it.
    if (features) TRY(inkling2_capture_dspark_features(st, run, st.batch->layout.at[kInbHidden], m, E));
    return {};
  };
  auto& at = st.batch->layout.at;
  const std::uint64_t row = 4 * E * m, C = hp.core_end - hp.core_start;
  std::uint64_t nb = 0;
  for (std::uint64_t l = 0; l < hp.core_start; ++l) TRY(layer(l, l, false, nb));
  {
    HybridLock lock(ctx);
    // Each later pass over the core layers starts again from these rows.
    TRY(copy_rows(*ctx.devices[0]->backend, at[kInbHidden], at[kInbCoreEntry], row));
  }
  // Block states present on entry to the core. Later passes drop back to this count, so their own
  // states overwrite those of the pass before.
  const std::uint64_t e = nb;
  for (std::uint64_t g = 0; g < hp.n_loops; ++g) {
    std::uint64_t q = 0;
    if (g > 0) {
      HybridLock lock(ctx);
      Backend& b = *ctx.devices[0]->backend;
      // States that the finished pass added, not counting its first. With e = 1 and nb = 4, q is 2
      // and states 2 and 3 are copied. They have to be moved aside before nb is reset and the new
      // pass overwrites them.
      q = nb > e + 1 ? nb - e - 1 : 0;
      if (q > 0) TRY(copy_rows(b, at[kInbBlocks] + row * (e + 1), at[kInbLoopPrevBlocks], row * q));
      TRY(copy_rows(b, at[kInbHidden], at[kInbLoopPrev], row));
      TRY(copy_rows(b, at[kInbCoreEntry], at[kInbHidden], row));
      nb = e;
    }
    for (std::uint64_t l = hp.core_start; l < hp.core_end; ++l) {
      if (g > 0) {
        HybridLock lock(ctx);
        // Builds four message row sets for this layer from the previous pass's states and final
        // rows: three for the controller before attention and one for the feed-forward controller.
        TRY(ctx.devices[0]->backend->ink_mix_batch(at[kInbLoopPrevBlocks], i32(q), at[kInbLoopPrev],
                                                   st.loop_blocks[l - hp.core_start].msg_query.addr, 4,
                                                   at[kInbLoopMsg], i32(E), m));
      }
      // The first pass uses the run with the layer's own number, and each later pass has its own
      // runs behind those, as its keys and values differ. With 40 layers and a core from 10 to 30,
      // layer 12 in pass g = 2 uses run 40 + 20 + 2 = 62.
      const std::uint64_t slot = g == 0 ? l : hp.n_layer + (g - 1) * C + (l - hp.core_start);
      TRY(layer(slot, l, g > 0, nb));
    }
  }
  for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l) TRY(layer(l, l, false, nb));
  // Chunks before the last need neither logits nor, without a drafter, features, so the output
  // head is skipped.
  if (logit_rows == 0 && !features) return std::vector<float>();
  const Clock::time_point t0 = Clock::now();
  HybridLock lock(ctx);
  Backend& b = *ctx.devices[0]->backend;
  // For m = 16 and one wanted row, first is 15 and rows_out is 1. Asking for more rows than the
  // chunk has gives all of them.
  const std::uint64_t V = st.output.rows, first = m - std::min(logit_rows, m), rows_out = m - first;
  TRY(b.ink_mix_batch(at[kInbBlocks], i32(nb), at[kInbHidden], st.output_res_query.addr, 1, at[kInbFfnIn], i32(E), m));
  if (features) {
    // Every row's head input is the last feature slot; the logits read the
    // last rows of it.
    const GpuBuffer& ws = st.batch->scratch;
    TRY(b.rms_norm(at[kInbFfnIn], i32(E), st.output_norm.addr, at[kInbFfnNormed], i32(E), i32(E), m, hp.eps));
    TRY(b.copy(ws, at[kInbFfnNormed] - ws.addr, st.batch->features, 3 * m * E * 4, m * E * 4));
    features->resize(4 * m * E);
    TRY(b.download(st.batch->features, 0, features->data(), features->size() * 4));
    if (rows_out == 0) return std::vector<float>();
  } else {
    TRY(b.rms_norm(at[kInbFfnIn] + 4 * E * first, i32(E), st.output_norm.addr, at[kInbFfnNormed], i32(E), i32(E),
                   rows_out, hp.eps));
  }
  // With features the whole chunk was normed, so the wanted rows start at row first. Without them
  // only those rows were normed, and they start at 0.
  const DevAddr head_in = at[kInbFfnNormed] + (features ? 4 * E * first : 0);
  // Up to 16 rows reuse the standing logits buffer if it is large enough. Anything else gets a
  // buffer for this call.
  GpuBuffer out = rows_out <= 16 && st.batch->logits16.len >= rows_out * V * 4 ? st.batch->logits16
                                                                               : TRY(b.alloc(rows_out * V * 4));
  TRY(project(b, st.output, rows_out, head_in, out.addr, inkling2_gemv_rows(b, verify)));
  if (hp.final_logit_softcap != 0.0f) TRY(b.softcap(out.addr, rows_out * V, hp.final_logit_softcap));
  std::vector<float> all(rows_out * V);
  TRY(b.download(out, 0, all.data(), all.size() * 4));
  std::vector<float> logits;
  // The output matrix may have more rows than the vocabulary. The values past n_vocab are dropped
  // here, so callers can step through the result by n_vocab.
  for (std::uint64_t r = 0; r < rows_out; ++r)
    logits.insert(logits.end(), all.begin() + r * V, all.begin() + r * V + hp.n_vocab);
  model.timers[7] += seconds_since(t0);
  return logits;
}

// Puts the histories and sliding rings of the chunk's start back.
Result<void> restore_chunk_start(Inkling2DeviceState& st, HybridGpuContext& ctx) {
  // Runs that do not slide need only their history back: the chunk wrote their rows at positions
  // past the committed tokens, where the next run writes again.
  HybridLock lock(ctx);
  Backend& b = *ctx.devices[0]->backend;
  const Inkling2BatchWorkspace& ws = *st.batch;
  std::uint64_t s = 0;
  for (std::size_t r = 0; r < st.kv_runs.size(); ++r) {
    Inkling2KvRun& run = st.kv_runs[r];
    TRY(b.copy(ws.conv_snapshot, r * run.conv.len, run.conv, 0, run.conv.len));
    if (!run.sliding) continue;
    TRY(b.copy(ws.ring_snapshot, s, run.k, 0, run.k.len));
    TRY(b.copy(ws.ring_snapshot, s + run.k.len, run.v, 0, run.v.len));
    s += run.k.len + run.v.len;
  }
  // Waits for the copies, since the callers go on to read the caches back to the host.
  return b.sync();
}

// Takes the rejected tail of a verify batch of n tokens at p0 back, keeping
// `keep`: from the row saves and the saved convolution inputs.
Result<void> restore_verify_tail(Inkling2DeviceState& st, const Inkling2Model& model, HybridGpuContext& ctx,
                                 std::uint64_t p0, std::uint64_t keep, std::uint64_t n) {
  const Inkling2Hparams& hp = model.hparams;
  if (!st.batch || n > kVerifyRows || keep > n)
    return fail("inkling2 verify tail: {} of {} tokens kept without the batch's save areas", keep, n);
  // A convolution of length L looks back at L - 1 earlier inputs, so each history section holds h
  // rows.
  const std::uint64_t E = hp.n_embd, S = hp.n_head_kv * hp.head_dim, h = hp.conv_l_cache - 1;
  HybridLock lock(ctx);
  Backend& b = *ctx.devices[0]->backend;
  const Inkling2BatchWorkspace& ws = *st.batch;
  const std::uint64_t kb = b.k_row_words(S) * 2, vb = b.v_row_words(S) * 2;
  for (std::uint64_t u = 0; u < st.kv_runs.size(); ++u) {
    Inkling2KvRun& run = st.kv_runs[u];
    // Newest first: when two tokens of the batch met the same ring row, the
    // older one's save (the row before the batch) is written last.
    if (run.sliding) {
      // The loop runs from n - 1 down to keep: with n = 5 and keep = 2 it restores tokens 4, 3 and
      // 2.
      for (std::uint64_t j = n; j-- > keep;) {
        const std::uint64_t ring_row = (p0 + j) % run.rows;
        TRY(b.copy(ws.k_row_saves, (16 * u + j) * kb, run.k, ring_row * kb, kb));
        TRY(b.copy(ws.v_row_saves, (16 * u + j) * vb, run.v, ring_row * vb, vb));
      }
    }
    // Each history section (h rows of w values) ends with the inputs of the
    // kept tokens: the newest h - keep rows of the snapshot, then the saved
    // inputs of the kept ones.
    const std::uint64_t width[4] = {S, S, E, E};
    // Byte offsets of the four save areas in a run's block. They must match those that
    // inkling2_device_prefill writes to, and their order must match the history sections 0 to 3.
    const std::uint64_t saved[4] = {0, 64 * S, 128 * S, 128 * S + 64 * E};
    const std::uint64_t save_at = u * (S + E) * 128, snap_at = u * run.conv.len;
    for (std::size_t sec = 0; sec < 4; ++sec) {
      const std::uint64_t rb = 4 * width[sec];
      const std::uint64_t sec_at = inkling2_conv_hist_offset(run.conv.addr, model, sec) - run.conv.addr;
      if (keep < h) {
        // With h = 3 and keep = 1, snapshot rows 1 and 2 become history rows 0 and 1, and the
        // saved input of the kept token becomes row 2.
        TRY(b.copy(ws.conv_snapshot, snap_at + sec_at + keep * rb, run.conv, sec_at, (h - keep) * rb));
        if (keep > 0) TRY(b.copy(ws.verify_save, save_at + saved[sec], run.conv, sec_at + (h - keep) * rb, keep * rb));
      } else if (h > 0) {
        // With at least h kept tokens nothing older is needed: for h = 3 and keep = 5, saved rows
        // 2, 3 and 4 form the history.
        TRY(b.copy(ws.verify_save, save_at + saved[sec] + (keep - h) * rb, run.conv, sec_at, h * rb));
      }
    }
  }
  return {};
}

}  // namespace

// Prefills the items on the device in chunks and returns the logits of the last one. An empty
// optional means that the device did nothing lasting and the caller should take the host path,
// while a contained error is final. If a chunk fails midway, the remaining items are finished on
// the host from here.
std::optional<Result<std::vector<float>>> inkling2_device_prefill_items(Inkling2Model& model,
                                                                        std::span<const Inkling2Input> items,
                                                                        const Inkling2HostRest& host_rest) {
  using Out = Result<std::vector<float>>;
  if (items.empty() || model.trace || run_switch("TORVEX_DS_DUMP")) return std::nullopt;
  const std::optional<std::uint64_t> chunk_env = count_switch("TORVEX_DS_CHUNK");
  // A chunk size of 0 switches the device path off.
  if (chunk_env && *chunk_env == 0) return std::nullopt;
  const std::uint64_t p0 = model.tokens.size(), count = items.size();
  if (p0 + count > model.n_ctx_limit) return Out(fail("context is limited to {} tokens", model.n_ctx_limit));
  auto claimed = inkling2_claim_device(model);
  if (!claimed) return Out(fail(std::move(claimed).error()));
  std::shared_ptr<Inkling2DeviceState> st = std::move(*claimed);
  if (!st) return std::nullopt;
  HybridGpuContext* ctx = hybrid_gpu_context();
  // Leaves the device for good. The cache rows up to pos are moved down first, as this needs the
  // state that the reset then releases; the flag marks the device as unavailable for the model.
  const auto give_up = [&](std::uint64_t pos) -> Result<void> {
    auto down = inkling2_kv_to_host(*st, model, pos);
    model.device_unavailable = true;
    st.reset();
    return down;
  };
  // Room is made once for the last position of the whole request, before any chunk has run.
  if (auto grown = inkling2_ensure_kv_capacity(*st, model, p0 + count - 1); !grown || ctx == nullptr) {
    log_line(fmt::format("inkling2: no room in VRAM for prefill ({}); falling back to host chunk path",
                         grown ? std::string("the GPU context is gone") : grown.error().full()));
    if (auto down = give_up(p0); !down) return Out(fail(std::move(down).error()));
    return std::nullopt;
  }
  const std::uint64_t budget = inkling2_prefill_token_budget();
  std::uint64_t c = chunk_env ? std::min(*chunk_env, budget) : budget;
  // At least 1, because the chunk loop advances by c and would not end with 0.
  c = std::max<std::uint64_t>(std::min(c, count), 1);
  {
    // Halves the chunk until a workspace fits. At 256 or below it stops trying, and a failed
    // allocation then shows up as a failed first chunk.
    HybridLock lock(*ctx);
    while (c > 256 && !inkling2_ensure_batch_workspace(*st, *ctx->devices[0]->backend, model, c)) c /= 2;
  }
  std::vector<float> logits;
  for (std::uint64_t done = 0; done < count; done += c) {
    const std::uint64_t m = std::min(c, count - done);
    const bool last = done + m == count;
    const Clock::time_point t0 = Clock::now();
    bool snapshotted = false;
    std::vector<float> features;
    Out got = run_chunk(*st, model, *ctx, items.subspan(done, m), last ? 1 : 0, false, snapshotted,
                        model.dspark ? &features : nullptr);
    if (got) {
      inkling2_print_profile(model, model.tokens.size(), m, t0);
      if (model.dspark) {
        // Must run before the tokens are appended, while the token count is still the position of
        // the chunk's first row.
        if (auto fed = dspark_append_target_features(*model.dspark, model.tokens.size(), m, m, features); !fed) {
          inkling2_put_device(model, std::move(st));
          return Out(fail(std::move(fed).error()));
        }
      }
      // Appending the tokens moves the start position of the next run_chunk call, so it waits
      // until the chunk has succeeded.
      for (std::uint64_t t = 0; t < m; ++t) model.tokens.push_back(items[done + t].token);
      add_prefill_progress(m);
      if (last) logits = std::move(*got);
      continue;
    }
    log_line(fmt::format("inkling2: GPU prefill failed ({}); falling back to host chunk path", got.error().full()));
    // The runs done in the chunk advanced their histories and wrote ring
    // rows; the chunk's start goes back before the rows move down, so the
    // host runs the chunk once.
    if (snapshotted)
      if (auto back = restore_chunk_start(*st, *ctx); !back) return Out(fail(std::move(back).error()));
    // The token count covers the finished chunks alone, so the failed chunk's positions are left
    // out of the move. The rest that goes to the host starts with that chunk.
    if (auto down = give_up(model.tokens.size()); !down) return Out(fail(std::move(down).error()));
    const std::span<const Inkling2Input> rest = items.subspan(done);
    if (host_rest) return host_rest(rest);
    for (std::size_t at = 0; at < rest.size(); at += 512) {
      const std::size_t n = std::min<std::size_t>(512, rest.size() - at);
      // Only the final piece is asked for logits. For 1100 remaining items the pieces are 512, 512
      // and 76.
      logits = TRY(inkling2_host_forward(model, rest.subspan(at, n), at + n == rest.size()));
      add_prefill_progress(n);
    }
    return logits;
  }
  inkling2_put_device(model, std::move(st));
  return logits;
}

// Runs the batch after the current tokens and returns one row of logits per token. The tokens are
// not appended here, yet the device caches already contain them, so a successful call has to be
// followed by inkling2_device_commit, even when no token is kept.
std::optional<Result<Inkling2DeviceVerify>> inkling2_device_verify(Inkling2Model& model,
                                                                   std::span<const std::uint32_t> batch,
                                                                   bool want_features) {
  using Out = Result<Inkling2DeviceVerify>;
  const Clock::time_point start = Clock::now();
  const std::uint64_t n = batch.size(), p = model.tokens.size();
  // 16 is the number of rows that the save areas hold per run.
  if (n == 0 || n > 16 || model.trace || run_switch("TORVEX_DS_DUMP")) return std::nullopt;
  auto claimed = inkling2_claim_device(model);
  if (!claimed) return Out(fail(std::move(claimed).error()));
  std::shared_ptr<Inkling2DeviceState> st = std::move(*claimed);
  if (!st) return std::nullopt;
  HybridGpuContext* ctx = hybrid_gpu_context();
  const auto give_up = [&](std::uint64_t pos) -> Result<void> {
    auto down = inkling2_kv_to_host(*st, model, pos);
    model.device_unavailable = true;
    st.reset();
    return down;
  };
  // Nothing has been changed yet, so the state goes back as it was.
  if (p + n > model.n_ctx_limit) {
    inkling2_put_device(model, std::move(st));
    return std::nullopt;  // the host verify reports the range
  }
  if (auto grown = inkling2_ensure_kv_capacity(*st, model, p + n - 1); !grown || ctx == nullptr) {
    log_line(fmt::format("inkling2: no room in VRAM for verify ({}); falling back to host",
                         grown ? std::string("the GPU context is gone") : grown.error().full()));
    if (auto down = give_up(p); !down) return Out(fail(std::move(down).error()));
    return std::nullopt;
  }
  std::vector<Inkling2Input> items;
  for (std::uint32_t t : batch) items.push_back({t, {}});
  bool snapshotted = false;
  Inkling2DeviceVerify out;
  Result<std::vector<float>> got =
      run_chunk(*st, model, *ctx, items, n, true, snapshotted, want_features ? &out.features : nullptr);
  if (!got) {
    log_line(fmt::format("inkling2: GPU verify failed ({}); falling back to host", got.error().full()));
    // The restore has to precede give_up, which would otherwise carry the batch's histories and
    // ring rows to the host.
    if (snapshotted)
      if (auto back = restore_chunk_start(*st, *ctx); !back) return Out(fail(std::move(back).error()));
    if (auto down = give_up(p); !down) return Out(fail(std::move(down).error()));
    return std::nullopt;
  }
  inkling2_print_profile(model, p, n, start);
  // The batch stays in the rings and histories; the save areas and the
  // history snapshot keep what the commit needs to take a rejected tail
  // back. The tokens go in at the commit.
  const std::uint64_t V = model.hparams.n_vocab;
  for (std::uint64_t r = 0; r < n; ++r) out.rows.emplace_back(got->begin() + r * V, got->begin() + (r + 1) * V);
  inkling2_put_device(model, std::move(st));
  return out;
}

// Ends a verify: the first keep tokens of the batch become part of the model and the others are
// undone on the device. p0 and batch must be those of the verify, as the ring rows and save slots
// are computed from them. An empty optional means that there is no live device state to commit to.
std::optional<Result<void>> inkling2_device_commit(Inkling2Model& model, std::uint64_t p0, std::uint64_t keep,
                                                   std::span<const std::uint32_t> batch) {
  if (!model.device || !model.device->kv_live || !model.device->batch) return std::nullopt;
  const std::uint64_t n = batch.size();
  keep = std::min(keep, n);
  // When the whole batch is kept, the caches are already right and the GPU is not touched.
  if (keep < n) {
    HybridGpuContext* ctx = hybrid_gpu_context();
    if (ctx == nullptr) return Result<void>(fail("inkling2 commit_verify: the GPU context is gone"));
    std::shared_ptr<Inkling2DeviceState> st = inkling2_take_device(model);
    Result<void> done = restore_verify_tail(*st, model, *ctx, p0, keep, n);
    // The mark is set before the state is handed back, so whoever claims it next can tell that its
    // contents cannot be relied on.
    if (!done) st->unknown = true;  // some rows may have come back, others not
    inkling2_put_device(model, std::move(st));
    if (!done) return Result<void>(fail(std::move(done).error().context("inkling2 commit_verify")));
  }
  // Reached only after a successful rollback, or when none was needed, so the token list and the
  // device caches agree.
  for (std::uint64_t i = 0; i < keep; ++i) model.tokens.push_back(batch[i]);
  return Result<void>();
}

}  // namespace torvex
