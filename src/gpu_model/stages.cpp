// The mHC stream mixes and the block-sparse indexer of the GPU model: their
// weights and buffers at load, their launches in a pass.
#include "gpu_model/stages.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "model/layers.hpp"

namespace torvex {
namespace {

// Narrows without a check: a value comes through unchanged only up to 2147483647.
std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

Result<GpuBuffer> upload_floats(Backend& b, std::span<const float> v) {
  GpuBuffer buf = TRY(b.alloc(4 * v.size()));
  TRY(b.upload(v.data(), 4 * v.size(), buf, 0));
  return buf;
}

// A weight uploaded, its error naming the tensor.
Result<DeviceMatrix> upload_named(Backend& b, const TensorView& v, const std::string& name) {
  auto up = b.upload_matrix(v);
  if (!up) return fail(std::move(up.error()).context(name));
  return *up;
}

// The layer's normalised streams projected into a logit buffer, mixed into
// "h" and normalised there with `norm`.
Result<void> mhc_mix_into_h(const StagePass& p, const GpuMhcStage& st, DevAddr norm, DevAddr hq) {
  const ModelConfig& c = p.c;
  const std::uint64_t width = c.mhc_streams * c.n_embd;
  // The normalised streams go to "xn" and "mr" stays as it was, because the mix below reads the
  // unnormalised streams.
  TRY(p.b.rms_norm(p.buf("mr"), i32(width), p.s.mhc_init.addr, p.buf("xn"), i32(width), i32(width), p.n, 1e-6f));
  // The computed logits start 4 x 32 = 128 bytes in, behind the bias, so the bias uploaded at load
  // survives every pass.
  const DevAddr dynamic = st.logits.addr + 4 * kMhcStatic;
  if (p.n == 1)
    TRY(p.b.gemv(st.w, p.buf("xn"), dynamic));
  else
    TRY(p.b.gemvn(st.w, p.buf("xn"), i32(width), dynamic, i32(st.out_dim), p.n));
  // Takes the buffer from its start, so the kernel gets the bias and the computed logits together.
  // The mode word carries the stream count and the logit count: 4 streams and 8 logits give
  // 0x80104.
  TRY(p.b.hc_mix(p.buf("mr"), st.logits.addr, p.buf("h"), c.n_embd, mhc_mode(c, st), p.n));
  return p.b.rms_norm_ex(p.buf("h"), i32(c.n_embd), norm, p.buf("h"), i32(c.n_embd), i32(c.n_embd), p.n, c.eps, hq, 0);
}

}  // namespace

// Looks a scratch buffer up by name on the pass's shard; an unknown name is a broken invariant,
// not an error to return.
DevAddr StagePass::buf(std::string_view name) const {
  auto it = s.scratch.find(name);
  if (it == s.scratch.end()) invariant_broken(fmt::format("gpu model: no scratch buffer \"{}\"", name));
  return it->second.addr;
}

Result<GpuMhcStage> load_mhc_stage(Backend& b, const MhcTensors& t, std::uint64_t layer, std::string_view stem) {
  GpuMhcStage st;
  st.w = TRY(upload_named(b, t.w, fmt::format("blk.{}.{}.weight", layer, stem)));
  st.out_dim = t.w.ne1;
  // Both counts are limited: a longer bias would run into the computed logits that start at float
  // 32.
  if (st.out_dim > kMhcStatic || t.bias.size() > kMhcStatic)
    return fail("tensor blk.{}.{}.weight: {} mHC logits (at most {})", layer, stem, std::max(st.out_dim, t.bias.size()),
                kMhcStatic);
  // Room for the bias and then out_dim logits for each of kStepRows rows, which bounds the rows of
  // a pass. Zero filling makes the entries past a shorter bias add nothing.
  std::vector<float> init(kMhcStatic + kStepRows * st.out_dim, 0.0f);
  std::copy(t.bias.begin(), t.bias.end(), init.begin());
  st.logits = TRY(upload_floats(b, init));
  return st;
}

Result<GpuHcStage> load_hc_stage(Backend& b, const HcTensors& t, std::string_view prefix) {
  GpuHcStage st;
  // The up product reads the low-rank rows in whole blocks of 32 values.
  if (t.up.ne0 % 32 != 0)
    return fail("tensor {}up.weight: hyper-connection rank {} is not a multiple of 32, which the GPU products "
                "need (run without --gpu)",
                prefix, t.up.ne0);
  st.norm = TRY(upload_floats(b, t.norm));
  st.down = TRY(upload_named(b, t.down, fmt::format("{}down.weight", prefix)));
  st.up = TRY(upload_named(b, t.up, fmt::format("{}up.weight", prefix)));
  // Stays unset for a mix without inject weights; norm_and_project picks its launch by that.
  if (t.has_inject) st.inject = TRY(upload_named(b, t.inject, fmt::format("{}inject.weight", prefix)));
  return st;
}

// Does not set ring_offset, which inject_ple_rows adds to the slot's ring address; layers sharing
// a ring need different offsets.
Result<GpuPleStage> load_ple_stage(Backend& b, const PleBlockTensors& t, std::uint64_t layer) {
  GpuPleStage st;
  st.key = TRY(upload_named(b, t.key, fmt::format("blk.{}.ple_key.weight", layer)));
  st.value = TRY(upload_named(b, t.value, fmt::format("blk.{}.ple_value.weight", layer)));
  st.norm_key = TRY(upload_floats(b, t.norm_key));
  st.norm_query = TRY(upload_floats(b, t.norm_query));
  st.norm_conv = TRY(upload_floats(b, t.norm_conv));
  st.conv = TRY(upload_floats(b, t.conv));
  return st;
}

Result<GpuIndexer> load_indexer(Backend& b, const AttnTensors& t, std::uint64_t layer, std::uint64_t slots,
                                std::uint64_t ctx) {
  GpuIndexer ix;
  ix.k_proj = TRY(upload_named(b, t.idx_k, fmt::format("blk.{}.indexer.k_proj.weight", layer)));
  ix.q_proj = TRY(upload_named(b, t.idx_q, fmt::format("blk.{}.indexer.q_proj.weight", layer)));
  ix.k_norm = TRY(upload_floats(b, t.idx_k_norm));
  ix.q_norm = TRY(upload_floats(b, t.idx_q_norm));
  // A block pools 4 positions into 128 four-byte values, 512 bytes, which is 128 bytes per
  // position: a context of 4096 takes 524288 bytes for 1024 blocks. The minimum of 4 keeps room
  // for one block.
  for (std::uint64_t s = 0; s < slots; ++s) ix.pooled.push_back(TRY(b.alloc(std::max<std::uint64_t>(ctx, 4) * 128)));
  // Indexed by the layer number, not by a count of indexer layers: layer 3 starts at byte 49152.
  // alloc_qsa_state therefore sizes each ring for all n_layer layers.
  ix.ring_offset = layer * kQsaRingBytes;
  return ix;
}

Result<GpuQsaState> alloc_qsa_state(Backend& b, const ModelConfig& c, std::uint64_t slots, std::uint64_t ctx,
                                    std::uint64_t mask_rows) {
  GpuQsaState q;
  // Whole blocks only: positions past the last multiple of 4 form no block.
  const std::uint64_t blocks = ctx / 4;
  for (std::uint64_t s = 0; s < slots; ++s) {
    q.rings.push_back(TRY(b.alloc(c.n_layer * kQsaRingBytes)));
    TRY(b.zero(q.rings.back()));
  }
  // These copies are not cleared as the rings are, so one holds nothing to restore until a ring
  // has been copied into it.
  for (std::uint64_t s = 0; s < slots; ++s) q.saved_rings.push_back(TRY(b.alloc(c.n_layer * kQsaRingBytes)));
  q.score = TRY(b.alloc(std::max<std::uint64_t>(blocks, 1) * 4 * kQsaScoreRows));
  // One row of idx_top_k + 5 four-byte entries per step row. The stride sst below must stay equal
  // to this row length, since the selection launch and the attention that reads the table both
  // step by it.
  q.selection = TRY(b.alloc(4 * kStepRows * (c.idx_top_k + 5)));
  // One bit more than there are blocks, rounded up to whole words: 63 blocks take 2 words, 64 take
  // 3.
  const std::uint64_t mask_words = (blocks + 32) / 32;
  q.mask = TRY(b.alloc(4 * std::max<std::uint64_t>(mask_rows * mask_words, 1)));
  // idx_top_k counts positions, while the kernel selects blocks of 4.
  q.top = i32(c.idx_top_k / 4);
  q.nbs = i32(blocks);
  q.sst = i32(c.idx_top_k + 5);
  q.mw = i32(mask_words);
  return q;
}

Result<void> mhc_input(const StagePass& p, const GpuLayer& l, DevAddr pending, DevAddr hq) {
  const ModelConfig& c = p.c;
  if (l.mhc_kind & kMhcLoopStart) {
    // The pending residual has to be in the hidden rows before they are copied into the streams,
    // or the streams would lack it for the whole loop.
    if (pending) TRY(p.b.add(p.s.hidden_rows.addr, pending, c.n_embd * p.n));
    TRY(p.b.hc_write(p.buf("mr"), p.s.hidden_rows.addr, 0, c.n_embd,
                     static_cast<std::uint32_t>(c.mhc_streams) | kMhcEnter, p.n, false));
  }
  return mhc_mix_into_h(p, *l.mhc_attn, l.attn_norm.addr, hq);
}

// The attention logits used here are those mhc_input computed for the same rows, so it must have
// run before in this pass. The second mix overwrites "h", which the mixer must have finished
// reading.
Result<void> mhc_post_mixer(const StagePass& p, const GpuLayer& l, DevAddr hq) {
  const ModelConfig& c = p.c;
  TRY(p.b.hc_write(p.buf("mr"), p.buf("mix"), l.mhc_attn->logits.addr, c.n_embd, mhc_mode(c, *l.mhc_attn), p.n,
                   false));
  return mhc_mix_into_h(p, *l.mhc_ffn, l.post_attention_norm.addr, hq);
}

// Merges with the FFN logits left by mhc_post_mixer. Inside the loop only the streams in "mr"
// change; the hidden rows are next written on the loop's last layer.
Result<void> mhc_ffn_result(const StagePass& p, const GpuLayer& l, DevAddr ye) {
  const ModelConfig& c = p.c;
  const bool leave = (l.mhc_kind & kMhcLoopEnd) != 0;
  TRY(p.b.hc_write(p.buf("mr"), ye, l.mhc_ffn->logits.addr, c.n_embd,
                   mhc_mode(c, *l.mhc_ffn) | (leave ? kMhcLeave : 0), p.n, false));
  if (!leave) return {};
  const GpuBuffer& ye_buf = p.s.scratch.at("ye");
  // The copy below takes a whole buffer and an offset, not an address, so an output placed
  // elsewhere would be missed and stale "ye" contents copied.
  if (ye != ye_buf.addr) invariant_broken("gpu model: the feed-forward output is not \"ye\"");
  return p.b.copy(ye_buf, 0, p.s.hidden_rows, 0, 4 * p.n * c.n_embd);
}

namespace {

// A product of rows of `width` without an int8 copy.
Result<void> plain_rows(const StagePass& p, const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr y) {
  // A single row needs no strides; several are written packed, w.rows values apart.
  if (p.n == 1) return p.b.gemv(w, x, y);
  return p.b.gemvn(w, x, i32(width), y, i32(w.rows), p.n);
}

}  // namespace

Result<void> norm_and_project(const StagePass& p, const GpuHcStage& st, DevAddr input, DevAddr hq) {
  const ModelConfig& c = p.c;
  const std::uint64_t streams = c.hc_n, width = streams * c.n_embd;
  // Each stream counts as a row of its own: n rows of 4 streams are 4n rows of n_embd values.
  TRY(p.b.rms_norm_rows(input, st.norm.addr, p.buf("xn"), i32(c.n_embd), i32(streams), streams * p.n, c.eps));
  // The down and inject products share their input, so one paired launch computes both.
  if (st.inject)
    TRY(p.b.gemv_pair(st.down, *st.inject, p.buf("xn"), i32(width), 0, p.buf("lo"), p.buf("inj"), p.n));
  else
    TRY(plain_rows(p, st.down, p.buf("xn"), width, p.buf("lo")));
  // Works in place on the low-rank rows, scaled by one over the stream count: 0.25 for 4 streams.
  TRY(p.b.hc_silu(p.buf("lo"), 1.0f / static_cast<float>(streams), p.n * st.down.rows));
  TRY(plain_rows(p, st.up, p.buf("lo"), st.down.rows, p.buf("hg")));
  TRY(p.b.hc_mix(p.buf("xn"), p.buf("hg"), p.buf("h"), c.n_embd, static_cast<std::uint32_t>(streams), p.n));
  // Comes last, since the int8 copy must match the finished "h".
  if (hq) TRY(p.b.quant_xq(p.buf("h"), i32(c.n_embd), i32(c.n_embd), p.n, hq));
  return {};
}

Result<void> upload_ple_rows(GpuModel& shard, std::span<const std::uint32_t> tokens, const GpuBuffer& into) {
  const Model& model = *shard.model;
  const std::uint64_t width = model.config.n_embd;
  // The lookups work on a local copy of the history, written back only after the upload, so a
  // failed lookup or upload leaves the shard's context as it was.
  std::array<std::int64_t, 2> history{static_cast<std::int64_t>(shard.ple_context[0]),
                                      static_cast<std::int64_t>(shard.ple_context[1])};
  std::vector<float> emb;
  emb.reserve(tokens.size() * width);
  for (std::uint32_t token : tokens) {
    const std::vector<float> e = TRY(per_layer_embeddings(model, history, token));
    // Rows are packed without gaps, so one of another length would shift every row after it.
    if (e.size() != width) return fail("a per-layer embedding of {} values for width {}", e.size(), width);
    emb.insert(emb.end(), e.begin(), e.end());
  }
  TRY(shard.backend->upload(emb.data(), 4 * emb.size(), into, 0));
  shard.ple_context = {static_cast<std::uint64_t>(history[0]), static_cast<std::uint64_t>(history[1])};
  return {};
}

Result<void> inject_ple_rows(const StagePass& p, const GpuLayer& l) {
  const ModelConfig& c = p.c;
  const GpuPleStage& st = *l.ple;
  const std::uint64_t streams = c.hc_n, width = streams * c.n_embd;
  if (p.s.current_slot >= p.s.ple_rings.size()) invariant_broken("gpu model: slot beyond the per-layer-embedding rings");
  // All slots are checked before the first launch, because both branches at the end index the
  // rings without a check.
  for (const auto& [slot, position] : p.s.row_table)
    if (slot >= p.s.ple_rings.size()) invariant_broken("gpu model: slot beyond the per-layer-embedding rings");
  // Borrows "xn" for the projected keys, which is free only until the layer's input stage fills it
  // with normalised streams.
  TRY(plain_rows(p, st.key, p.buf("emb"), c.n_embd, p.buf("xn")));
  TRY(p.b.rms_norm_rows(p.buf("xn"), st.norm_key.addr, p.buf("pk"), i32(c.n_embd), i32(streams), streams * p.n, c.eps));
  // The queries come from the hidden streams themselves, so this must be launched before ple_conv,
  // which is given those rows.
  TRY(p.b.rms_norm_rows(p.s.hidden_rows.addr, st.norm_query.addr, p.buf("pq"), i32(c.n_embd), i32(streams),
                        streams * p.n, c.eps));
  TRY(plain_rows(p, st.value, p.buf("emb"), c.n_embd, p.buf("pv")));
  TRY(p.b.ple_gate(p.buf("pk"), p.buf("pq"), p.buf("pv"), p.buf("pg"), c.n_embd, streams, p.n));
  TRY(p.b.rms_norm_rows(p.buf("pg"), st.norm_conv.addr, p.buf("pn"), i32(c.n_embd), i32(streams), streams * p.n, c.eps));
  // An empty row table means that all rows belong to the current slot, so one launch covers them.
  if (p.s.row_table.empty())
    return p.b.ple_conv(p.s.hidden_rows.addr, p.buf("pg"), p.buf("pn"), st.conv.addr,
                        p.s.ple_rings[p.s.current_slot].first.addr + st.ring_offset, p.s.step_positions.addr, width,
                        p.n);
  // A rows pass: each row against its own slot's ring at its position.
  for (std::uint64_t r = 0; r < p.n; ++r)
    TRY(p.b.ple_conv(p.s.hidden_rows.addr + 4 * r * width, p.buf("pg") + 4 * r * width, p.buf("pn") + 4 * r * width,
                     st.conv.addr, p.s.ple_rings[p.s.row_table[r].first].first.addr + st.ring_offset,
                     p.s.step_positions.addr + 8 * r, width, 1));
  return {};
}

// Fills "iq" and "ik" for all rows of the pass; qsa_select_rows reads its part from there and must
// come after.
Result<void> qsa_project(const StagePass& p, const GpuLayer& l, DevAddr input, DevAddr hq) {
  const GpuIndexer& ix = *l.indexer;
  return p.b.gemv_pair(ix.q_proj, ix.k_proj, input, i32(p.c.n_embd), hq, p.buf("iq"), p.buf("ik"), p.n);
}

Result<QsaSelection> qsa_select_rows(const StagePass& p, const GpuLayer& l, std::uint64_t slot, std::uint64_t row,
                                     std::uint64_t count) {
  const ModelConfig& c = p.c;
  const GpuIndexer& ix = *l.indexer;
  const GpuQsaState& q = *p.s.qsa;
  if (slot >= ix.pooled.size() || slot >= q.rings.size()) invariant_broken("gpu model: slot beyond the indexer state");
  const DevAddr step = p.s.step_positions.addr + 8 * row;
  // A row has one key of 128 floats but 4 query heads of 128: row 3 starts at byte 1536 in "ik"
  // and 6144 in "iq".
  const DevAddr ik = p.buf("ik") + 4 * row * kQsaDim, iq = p.buf("iq") + 4 * row * kQsaHeads * kQsaDim;
  const DevAddr iqn = p.buf("iqn") + 4 * row * kQsaHeads * kQsaDim;
  // Pooling goes before the selection, which scores the pooled buffer written here.
  TRY(p.b.qsa_pool(ik, q.rings[slot].addr + ix.ring_offset, ix.pooled[slot].addr, ix.k_norm.addr, step, count,
                   i32(c.n_rot), c.rope_base, c.eps));
  TRY(p.b.rms_norm(iq, i32(kQsaDim), ix.q_norm.addr, iqn, i32(kQsaDim), i32(kQsaDim), kQsaHeads * count, c.eps));
  const DevAddr pos = p.s.sectioned_positions ? p.s.section_positions.addr : p.s.rope_positions.addr + 8 * row;
  // Rotates the normalised queries in place with the n_rot and base given to qsa_pool, so that
  // queries and pooled keys stay comparable.
  TRY(p.b.rope(iqn, i32(kQsaDim), kQsaHeads * count, kQsaHeads, c.n_rot, pos, c.rope_base));
  // Scores and selection are written from the start of buffers shared by the shard's layers and
  // slots, whatever `row` is. The attention that reads a selection must therefore be launched
  // before the next call replaces it.
  TRY(p.b.qsa_select(iqn, ix.pooled[slot].addr, q.score.addr, q.selection.addr, 0, step, 0, count, q.nbs, q.top,
                     q.sst, 0));
  return QsaSelection{q.selection.addr, q.sst};
}

// For a pass whose rows all belong to the current slot: one projection, then one selection over
// rows 0 to n - 1.
Result<QsaSelection> qsa_select_blocks(const StagePass& p, const GpuLayer& l, DevAddr input, DevAddr hq) {
  TRY(qsa_project(p, l, input, hq));
  return qsa_select_rows(p, l, p.s.current_slot, 0, p.n);
}

}  // namespace torvex
