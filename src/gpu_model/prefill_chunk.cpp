// One chunk of prompt rows through the layers of a shard: every launch
// covers all rows of the chunk. The token mixers (attention with the causal
// rule inside the chunk, the delta-net convolution and scan with the state
// carried in and out) and the dense feed-forward block add their outputs
// into the hidden rows by their last product, so nothing is pending between
// layers; on layers with hyper-connection or mHC streams they store their
// outputs for the stream write-backs instead.
#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gpu_model/dflash.hpp"
#include "gpu_model/experts.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefill_hc.hpp"
#include "gpu_model/prefill_moe.hpp"
#include "gpu_model/speculative.hpp"
#include "gpu_model/stages.hpp"

namespace torvex {
namespace {

// Product options: the output is added to what the region holds; the
// SwiGLU epilogue (out = silu(out) x product).
constexpr std::uint32_t kAdd = 2;
constexpr std::uint32_t kSwiglu = 1;
// The input is the one the product before read (its int8 copy reused); the
// rows belong to several slots (the small-batch forms).
constexpr std::uint32_t kSameInput = 4;
constexpr std::uint32_t kRows = 8;

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

bool gemm_width(const TensorView& v) { return v.ne0 > 0 && v.ne0 % 64 == 0; }

bool rope_layer(const ModelConfig& c, std::uint64_t index) {
  return !(index < c.rope_layer.size() && !c.rope_layer[index]) && c.n_rot > 1;
}

// One chunk of n rows through a shard.
struct Chunk {
  GpuModel& s;
  Backend& b;
  const ModelConfig& c;
  std::uint64_t n;
  ChunkTrace& trace;
  std::optional<PageInSender>& page_in;
  const RowSlots* rows = nullptr;  // the batched decode of many slots
  // A dense rotated file: the dense products read rotated rows ("hr").
  bool rotated = false;
  // The rows the layer's dense products read: "xn", or its rotation.
  DevAddr x = 0;
  // The grouping permutation of a dense rotated file's scan output, or 0.
  DevAddr hperm = 0;

  const GpuBuffer& region(std::string_view name) const { return chunk_region(s, name); }
  Result<void> probe(std::string_view name, std::string_view at, std::uint64_t cols) {
    return trace.probe(b, name, region(at), cols, n);
  }

  DevAddr r(std::string_view name) const { return region(name).addr; }

  // On a dense rotated file, `hadamard` of the n rows of `width` (read
  // through `perm` when not 0) into the rotation region, which is returned;
  // otherwise the rows as they are.
  Result<DevAddr> rotate_rows(DevAddr from, std::uint64_t width, DevAddr perm = 0) {
    if (!rotated) return from;
    TRY(hadamard_rows(s, from, width, perm, r("hr"), n));
    return r("hr");
  }
  Result<void> gemm(const DeviceMatrix& w, DevAddr x, DevAddr y, std::uint32_t flags, std::int32_t y_stride = 0) {
    return b.gemm(w, n, x, i32(w.cols), y, y_stride ? y_stride : i32(w.rows), flags);
  }

  // The rotary step of the chunk's heads (`heads` per row, head_dim apart):
  // row t at the chunk's start + t, or, for an image batch, each segment of
  // the position plan with every rotary section at its own component, the
  // component stepping per row or shared by the segment's rows (then the
  // segment's heads are taken as the heads of one row).
  Result<void> rope_rows(DevAddr x, std::uint64_t heads) {
    const std::uint64_t hd = c.head_dim;
    if (!c.mrope_sections || !s.position_plan || !s.prefill_plan->sections)
      return b.rope(x, i32(hd), n * heads, heads, c.n_rot, s.rope_positions.addr, c.rope_base);
    const std::array<std::uint64_t, 5> bounds = section_bounds(*c.mrope_sections, c.n_rot);
    const DevAddr words = s.prefill_plan->sections->addr;
    const std::vector<PositionSegment>& segments = s.position_plan->segments;
    for (std::size_t j = 0; j < segments.size(); ++j) {
      const PositionSegment& g = segments[j];
      const DevAddr at = x + 4 * g.first * heads * hd;
      for (std::size_t i = 0; i < 4; ++i) {
        if (bounds[i + 1] <= bounds[i]) continue;
        const bool steps = (g.flags >> (8 * i) & 1) != 0;
        TRY(b.rope_range(at, i32(hd), g.count * heads, steps ? heads : g.count * heads, c.n_rot,
                         words + 32 * j + 8 * i, c.rope_base, bounds[i], bounds[i + 1]));
      }
    }
    return {};
  }

  // The layer's part of the row address table of the batched-row buffers.
  DevAddr row_addresses(std::size_t layer) const {
    return s.batch_rows->addresses.addr + 16 * layer * s.batch_rows->rows;
  }

  // Every row against its own slot's cache at its own position.
  Result<void> attention_rows(const GpuLayer& l, std::size_t layer) {
    const std::uint64_t hd = c.head_dim, qh = c.q_gate ? 2 * hd : hd;
    const DevAddr kvt = row_addresses(layer), pos = s.batch_rows->positions.addr;
    for (std::uint64_t slot : rows->slots)
      if (slot >= l.kv.k.size()) invariant_broken("prefill: a row's slot beyond the layer's key/value caches");
    TRY(gemm(*l.attn_q, r("xn"), r("qg"), kRows));
    TRY(gemm(*l.attn_k, r("xn"), r("kraw"), kRows | kSameInput));
    TRY(gemm(*l.attn_v, r("xn"), r("v"), kRows | kSameInput));
    TRY(b.rms_norm_rope_batch(r("qg"), i32(qh), l.attn_q_norm.addr, r("q"), c.n_head, r("kraw"), l.attn_k_norm.addr,
                              r("k"), c.n_head_kv, hd, c.eps, c.n_rot, pos, c.rope_base, r("v"), kvt, n));
    const bool window = l.index < c.swa.size() && c.swa[l.index];
    TRY(b.attn_decode_kvt(r("q"), c.q_gate ? r("qg") : 0, r("att"), s.batch_rows->partials.addr, pos, c.n_head,
                          c.n_head_kv, hd, 1.0f / std::sqrt(static_cast<float>(hd)), n, l.attn_sinks.addr,
                          window ? i32(c.n_swa) : 0, kvt, rows->splits));
    return gemm(*l.attn_output, r("att"), r("hid"), kRows | kAdd, i32(c.n_embd));
  }

  // Each run of one slot's rows through that slot's convolution and scan
  // state, one row after the other.
  Result<void> deltanet_rows(const GpuLayer& l) {
    const std::uint64_t ch = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
    const std::uint64_t head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1), v = c.ssm_dt_rank;
    for (std::uint64_t slot : rows->slots)
      if (slot >= l.state.conv.size()) invariant_broken("prefill: a row's slot beyond the layer's recurrent state");
    const auto runs = slot_runs(rows->slots);
    TRY(gemm(*l.attn_qkv, r("xn"), r("qkv"), kRows));
    for (const auto& [from, to] : runs) {
      const std::vector<DevAddr> states(to - from, l.state.conv[rows->slots[from]].addr);
      TRY(b.conv_silu_multi(r("qkv") + 4 * from * ch, 0, states, l.ssm_conv1d.addr, r("y") + 4 * from * ch, i32(ch),
                            i32(c.ssm_conv), c.eps));
    }
    TRY(b.parallel([&]() -> Result<void> {
      TRY(gemm(*l.ssm_beta, r("xn"), r("beta"), kRows | kSameInput));
      TRY(b.l2_norm(r("y"), i32(c.ssm_d_state), i32(2 * c.ssm_n_group), i32(ch), 2 * c.ssm_n_group * n, c.eps));
      return gemm(*l.ssm_alpha, r("xn"), r("alpha"), kRows | kSameInput);
    }));
    TRY(b.ssm_gates(r("beta"), r("alpha"), l.ssm_dt_bias.addr, l.ssm_a.addr, n * v, i32(v)));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.ssm_d_state));
    const auto scan = [&](std::uint64_t from, std::uint64_t to) {
      const std::vector<DevAddr> states(to - from, l.state.scan[rows->slots[from]].addr);
      return b.deltanet_seq_multi(r("y") + 4 * from * ch, 0, states, r("beta") + 4 * from * v,
                                  r("alpha") + 4 * from * v, r("o") + 4 * from * c.ssm_d_inner, i32(c.ssm_n_group),
                                  i32(v), c.k_interleave, i32(c.ssm_d_state), i32(head), scale, i32(ch));
    };
    // The rows of a run update one state in turn, so the scan never shares
    // a parallel block (whose launches may run in any order).
    for (const auto& [from, to] : runs) TRY(scan(from, to));
    TRY(gemm(*l.attn_gate, r("xn"), r("z"), kRows | kSameInput));
    TRY(b.norm_gate(r("o"), l.ssm_norm.addr, r("z"), static_cast<std::uint32_t>(head), v * n, c.eps));
    return gemm(*l.ssm_out, r("o"), r("hid"), kRows | kAdd, i32(c.n_embd));
  }

  // The block-sparse indexer of an attention layer: the chunk's keys pooled
  // into the current slot's blocks, then, once the chunk's last row has more
  // complete blocks than the indexer keeps (the rows before are dense too
  // until then), the block mask of every row, 64 rows a launch (the rows
  // the score buffer holds). No mask: dense attention.
  Result<QsaSelection> select_blocks(const GpuLayer& l) {
    if (!l.indexer || !s.qsa) return QsaSelection{};
    const GpuIndexer& ix = *l.indexer;
    const GpuQsaState& q = *s.qsa;
    if (s.current_slot >= ix.pooled.size() || s.current_slot >= q.rings.size())
      invariant_broken("prefill: slot beyond the indexer state");
    const DevAddr pooled = ix.pooled[s.current_slot].addr;
    TRY(gemm(ix.k_proj, r("xn"), r("ik"), 0));
    TRY(gemm(ix.q_proj, r("xn"), r("iq"), kSameInput));
    TRY(b.qsa_pool(r("ik"), q.rings[s.current_slot].addr + ix.ring_offset, pooled, ix.k_norm.addr,
                   s.step_positions.addr, n, i32(c.n_rot), c.rope_base, c.eps));
    const std::uint64_t top = static_cast<std::uint64_t>(q.top);
    if (s.position + n < 4 * top + 4) return QsaSelection{};
    const std::uint64_t words = static_cast<std::uint64_t>(q.mw);
    if (4 * n * words > q.mask.len) invariant_broken("prefill: a chunk larger than the indexer's block masks");
    const DevAddr iq = r("iq");
    TRY(b.rms_norm(iq, i32(kQsaDim), ix.q_norm.addr, iq, i32(kQsaDim), i32(kQsaDim), kQsaHeads * n, c.eps));
    TRY(b.rope(iq, i32(kQsaDim), kQsaHeads * n, kQsaHeads, c.n_rot, s.rope_positions.addr, c.rope_base));
    for (std::uint64_t r0 = 0; r0 < n; r0 += kQsaScoreRows) {
      const std::uint64_t count = std::min(kQsaScoreRows, n - r0);
      TRY(b.qsa_select(iq + 4 * r0 * kQsaHeads * kQsaDim, pooled, q.score.addr, q.selection.addr,
                       q.mask.addr + 4 * r0 * words, s.step_positions.addr, i32(r0), count, q.nbs, q.top, q.sst,
                       q.mw));
    }
    return QsaSelection{q.mask.addr, q.mw};
  }

  static bool streams(const GpuLayer& l) { return l.mhc_attn || l.hc_attn; }

  // A mixer's output projection: added into the hidden rows, or stored into
  // "hcy" on a layer with stream stages, whose write-back merges it into
  // the streams.
  Result<void> mixer_output(const GpuLayer& l, const DeviceMatrix& w, DevAddr from) {
    if (streams(l)) return gemm(w, from, r("hcy"), 0, i32(c.n_embd));
    return gemm(w, from, r("hid"), kAdd, i32(c.n_embd));
  }

  Result<void> attention(const GpuLayer& l) {
    const std::uint64_t hd = c.head_dim, qh = c.q_gate ? 2 * hd : hd, kvw = c.n_head_kv * hd;
    if (s.current_slot >= l.kv.k.size()) invariant_broken("prefill: slot beyond the layer's key/value caches");
    const DevAddr kc = l.kv.k[s.current_slot].addr, vc = l.kv.v[s.current_slot].addr;
    TRY(gemm(*l.attn_q, x, r("qg"), 0));
    TRY(b.rms_norm(r("qg"), i32(qh), l.attn_q_norm.addr, r("q"), i32(hd), i32(hd), n * c.n_head, c.eps));
    const bool rope = rope_layer(c, l.index);
    if (rope) TRY(rope_rows(r("q"), c.n_head));
    TRY(gemm(*l.attn_k, x, r("kraw"), 0));
    TRY(gemm(*l.attn_v, x, r("v"), 0));
    TRY(b.rms_norm(r("kraw"), i32(hd), l.attn_k_norm.addr, r("k"), i32(hd), i32(hd), n * c.n_head_kv, c.eps));
    if (rope) TRY(rope_rows(r("k"), c.n_head_kv));
    TRY(b.kv_store(r("k"), r("v"), kc, vc, kvw, n, s.step_positions.addr, hd));
    const QsaSelection sel = TRY(select_blocks(l));
    const bool window = l.index < c.swa.size() && c.swa[l.index];
    TRY(b.attn_prefill_ex(r("q"), kc, vc, c.q_gate ? r("qg") : 0, r("att"), s.step_positions.addr, n, c.n_head,
                          i32(c.n_head_kv), hd, 1.0f / std::sqrt(static_cast<float>(hd)), sel.table, sel.stride,
                          l.attn_sinks.addr, window ? i32(c.n_swa) : 0));
    TRY(probe("q", "qg", c.n_head * qh));
    TRY(probe("k", "k", kvw));
    TRY(probe("v", "v", kvw));
    TRY(probe("attn", "att", c.n_head * hd));
    const DevAddr att = TRY(rotate_rows(r("att"), c.n_head * hd));
    return mixer_output(l, *l.attn_output, att);
  }

  Result<void> deltanet(const GpuLayer& l) {
    const std::uint64_t ch = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
    const std::uint64_t head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
    if (s.current_slot >= l.state.conv.size()) invariant_broken("prefill: slot beyond the layer's recurrent state");
    const DevAddr conv = l.state.conv[s.current_slot].addr, scan = l.state.scan[s.current_slot].addr;
    TRY(gemm(*l.attn_qkv, x, r("qkv"), 0));
    TRY(b.conv_state(r("qkv"), conv, l.ssm_conv1d.addr, r("y"), i32(ch), i32(c.ssm_conv), i32(n), 0, 0));
    // The gate products of a rotated file read the unrotated rows too.
    TRY(b.parallel([&]() -> Result<void> {
      TRY(gemm(*l.ssm_beta, r("xn"), r("beta"), 0));
      TRY(b.l2_norm(r("y"), i32(c.ssm_d_state), i32(2 * c.ssm_n_group), i32(ch), 2 * c.ssm_n_group * n, c.eps));
      return gemm(*l.ssm_alpha, r("xn"), r("alpha"), 0);
    }));
    TRY(probe("qkv", "qkv", ch));
    TRY(probe("conv", "y", ch));
    TRY(probe("beta", "beta", c.ssm_dt_rank));
    TRY(probe("alpha", "alpha", c.ssm_dt_rank));
    TRY(b.ssm_gates(r("beta"), r("alpha"), l.ssm_dt_bias.addr, l.ssm_a.addr, n * c.ssm_dt_rank, i32(c.ssm_dt_rank)));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.ssm_d_state));
    TRY(b.parallel([&]() -> Result<void> {
      TRY(b.deltanet_seq(r("y"), scan, r("beta"), r("alpha"), 0, 0, r("o"), i32(c.ssm_n_group), i32(c.ssm_dt_rank),
                         c.k_interleave, i32(c.ssm_d_state), i32(head), scale, i32(n), i32(ch), 0, 0));
      return gemm(*l.attn_gate, x, r("z"), 0);
    }));
    TRY(probe("deltanet", "o", c.ssm_d_inner));
    const GpuBuffer& state = l.state.scan[s.current_slot];
    TRY(trace.probe(b, "state", state, state.len / 4, 1));
    TRY(probe("z", "z", c.ssm_d_inner));
    // The gate of the hyper-connection architecture is a sigmoid.
    if (c.arch == "qwen4exp")
      TRY(b.norm_gate_sigmoid_xq(r("o"), l.ssm_norm.addr, r("z"), static_cast<std::uint32_t>(head), c.ssm_dt_rank * n,
                                 c.eps, 0));
    else
      TRY(b.norm_gate(r("o"), l.ssm_norm.addr, r("z"), static_cast<std::uint32_t>(head), c.ssm_dt_rank * n, c.eps));
    const DevAddr o = TRY(rotate_rows(r("o"), c.ssm_d_inner, hperm));
    return mixer_output(l, *l.ssm_out, o);
  }

  Result<void> dense_ffn(const GpuLayer& l) {
    const std::uint32_t m8 = rows ? kRows : 0;
    TRY(gemm(*l.ffn_gate, x, r("ffn"), m8));
    TRY(gemm(*l.ffn_up, x, r("ffn"), kSwiglu | m8 | (rows ? kSameInput : 0)));
    TRY(probe("gate_up", "ffn", c.n_ff));
    if (rotated)
      TRY(hadamard_rows(s, r("ffn"), c.n_ff, 0, r("ffn"), n));
    // A layer with stream stages stores the block's output for its
    // write-back.
    if (streams(l)) return gemm(*l.ffn_down, r("ffn"), r("hcy"), m8, i32(c.n_embd));
    return gemm(*l.ffn_down, r("ffn"), r("hid"), kAdd | m8, i32(c.n_embd));
  }


  Result<void> layer(const GpuLayer& l, std::size_t index) {
    const std::int32_t e = i32(c.n_embd);
    const std::uint64_t w = std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd;
    if (l.ple) TRY(chunk_inject_ple_rows(s, l, n));
    if (l.mhc_attn)
      TRY(chunk_mhc_input(s, l, n));
    else if (l.hc_attn)
      TRY(chunk_norm_and_project(s, *l.hc_attn, n));
    else if (l.attn_norm.len != 0)
      TRY(b.rms_norm(r("hid"), e, l.attn_norm.addr, r("xn"), e, e, n, c.eps));
    else
      invariant_broken("prefill: a layer without an input norm or hyper-connection stage");
    x = TRY(rotate_rows(r("xn"), c.n_embd));
    if (rows)
      TRY(l.kind == 1 ? attention_rows(l, index) : deltanet_rows(l));
    else
      TRY(l.kind == 1 ? attention(l) : deltanet(l));
    TRY(probe("| mixer", "hid", w));
    if (l.mhc_ffn) {
      TRY(chunk_mhc_post_mixer(s, l, n));
    } else if (l.hc_ffn) {
      if (l.hc_attn) TRY(chunk_hc_write_back(s, *l.hc_attn, n));
      TRY(chunk_norm_and_project(s, *l.hc_ffn, n));
    } else {
      TRY(b.rms_norm(r("hid"), e, l.post_attention_norm.addr, r("xn"), e, e, n, c.eps));
    }
    if (!l.ffn_gate_inp) x = TRY(rotate_rows(r("xn"), c.n_embd));
    if (l.ffn_gate_inp) {
      // On a layer with stream stages the experts' rows add up in "hcy",
      // which the write-back reads.
      const DevAddr into = streams(l) ? r("hcy") : 0;
      if (into) TRY(b.zero(region("hcy")));
      TRY(moe_chunk(s, l, n, trace, page_in, rows != nullptr, into));
    } else {
      TRY(dense_ffn(l));
    }
    if (l.mhc_ffn)
      TRY(chunk_mhc_ffn_result(s, l, n));
    else if (l.hc_ffn)
      TRY(chunk_hc_write_back(s, *l.hc_ffn, n));
    TRY(probe("| ffn", "hid", w));
    trace.end_layer(s.position, l.index);
    return b.flush();
  }
};

// The draft head of the shard (the last, single shard) has read every
// position but the last and holds no pending drafts: it reads the chunk.
bool draft_head_in_step(const GpuModel& shard) {
  if (shard.next_shard || !shard.mtp_head) return false;
  const GpuDraftHead& head = *shard.mtp_head;
  return head.pending.empty() && head.position + 1 == std::max<std::uint64_t>(shard.position, 1);
}

// A draft head in step reads the chunk's tokens as the decode step would
// have fed them one by one: token i with the head's hidden row of position
// i - 1. The row before the chunk is row 0 of the head's step rows, where
// the pass before left it (position 0 has none, and its token is skipped).
// Groups of the back end's step rows are staged into the head's step rows
// by `stage`(first chunk row, rows, first step row), so that the head's
// passes replay the graphs of its decode-time feed.
template <class Stage>
Result<void> feed_draft_head_chunk(GpuModel& shard, std::span<const std::uint32_t> tokens, DevAddr step_rows,
                                   Stage stage) {
  const std::uint64_t group = std::min(shard.backend->max_step_tokens(), kStepRows);
  if (group == 0) invariant_broken("prefill: a back end without step rows");
  for (std::uint64_t j0 = shard.position == 0 ? 1 : 0; j0 < tokens.size(); j0 += group) {
    const std::uint64_t j1 = std::min<std::uint64_t>(j0 + group, tokens.size());
    // Token j pairs with chunk row j - 1; token 0's row is already staged.
    const std::uint64_t from = std::max<std::uint64_t>(j0, 1);
    if (j1 > from) TRY(stage(from - 1, j1 - from, from - j0));
    TRY(run_mtp_head(shard, tokens.subspan(j0, j1 - j0), step_rows, false));
  }
  return {};
}

// The MTP head's rows are the main model's hidden rows: the chunk's rows
// staged into the step's hidden rows.
Result<void> feed_mtp_head_chunk(GpuModel& shard, std::span<const std::uint32_t> tokens) {
  if (!draft_head_in_step(shard) || shard.mtp_head->eagle3) return {};
  Backend& b = *shard.backend;
  const ModelConfig& c = shard.model->config;
  const std::uint64_t row = 4 * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd;
  const GpuBuffer& hid = shard.prefill_plan->regions.at("hid");
  return feed_draft_head_chunk(shard, tokens, shard.hidden_rows.addr,
                               [&](std::uint64_t first, std::uint64_t count, std::uint64_t to) {
                                 return b.copy(hid, first * row, shard.hidden_rows, to * row, count * row);
                               });
}

// The EAGLE3 head's rows are the projections of the chunk's captured rows
// (three a row), made a group at a time into the head's hidden input as a
// decode pass makes them; the chunk's last one stays in row 0 for the
// token after the chunk.
Result<void> feed_eagle3_head_chunk(GpuModel& shard, const GpuBuffer& captured,
                                    std::span<const std::uint32_t> tokens) {
  const std::uint64_t row = 4 * 3 * shard.model->config.n_embd;
  const DevAddr hidden_in = shard.mtp_head->eagle3->hidden_in.addr, step = 4 * shard.model->config.n_embd;
  auto fuse = [&](std::uint64_t first, std::uint64_t count, std::uint64_t to) {
    return eagle3_fuse_rows(shard, captured.addr + first * row, count, hidden_in + to * step);
  };
  TRY(feed_draft_head_chunk(shard, tokens, hidden_in, fuse));
  return fuse(tokens.size() - 1, 1, 0);
}

}  // namespace

std::array<std::uint64_t, 5> section_bounds(const std::array<std::uint64_t, 4>& sections, std::uint64_t n_rot) {
  const std::uint64_t half = n_rot / 2;
  const std::uint64_t m0 = std::min(sections[0], half);
  const std::uint64_t m1 = std::min(m0 + sections[1], half);
  const std::uint64_t m2 = std::min(m1 + sections[2], half);
  return {0, m0, m1, m2, half};
}

PositionPlan plan_positions(std::span<const std::array<std::int32_t, 4>> positions) {
  PositionPlan plan;
  for (std::size_t r = 0; r < positions.size();) {
    std::array<std::int64_t, 4> step{};
    std::uint32_t flags = 0;
    std::size_t count = 1;
    auto steps_by = [&](std::size_t at) {
      for (std::size_t i = 0; i < 4; ++i)
        if (static_cast<std::int64_t>(positions[at][i]) - positions[at - 1][i] != step[i]) return false;
      return true;
    };
    if (r + 1 < positions.size()) {
      bool unit = true;
      for (std::size_t i = 0; i < 4; ++i) {
        step[i] = static_cast<std::int64_t>(positions[r + 1][i]) - positions[r][i];
        unit = unit && (step[i] == 0 || step[i] == 1);
        if (step[i] == 1) flags |= 1u << (8 * i);
      }
      if (unit) {
        while (r + count < positions.size() && steps_by(r + count)) ++count;
      } else {
        flags = 0;
      }
    }
    plan.segments.push_back(PositionSegment{r, count, flags});
    for (std::size_t i = 0; i < 4; ++i) {
      plan.words.push_back(static_cast<std::uint32_t>(positions[r][i]));
      plan.words.push_back(0);
    }
    r += count;
  }
  return plan;
}

namespace {

// Before the layer of global index `layer`: the rows it reads go into the
// chunk's EAGLE3 capture rows of each target slot that names it (row t to
// row 3t + j).
Result<void> capture_eagle3_chunk(GpuModel& shard, const GpuBuffer& captured, std::uint64_t layer, std::uint64_t n) {
  const std::array<std::uint64_t, 3>& ids = shard.mtp_head->eagle3->extract_layers;
  const std::uint64_t row = 4 * shard.model->config.n_embd;
  const GpuBuffer& hid = shard.prefill_plan->regions.at("hid");
  Backend& b = *shard.backend;
  for (std::uint64_t j = 0; j < 3; ++j) {
    if (ids[j] != layer) continue;
    TRY(b.parallel([&]() -> Result<void> {
      for (std::uint64_t t = 0; t < n; ++t) TRY(b.copy(hid, t * row, captured, (3 * t + j) * row, row));
      return {};
    }));
  }
  return {};
}

// After the layer of global index `layer`: its output rows go into the
// chunk's DFlash capture rows of each target slot that names it.
// With hyper-connection streams each group of step rows is first collapsed
// into the mean of its streams.
Result<void> capture_dflash_chunk(GpuModel& shard, const GpuBuffer& dfcap, std::uint64_t layer, std::uint64_t n) {
  const GpuDflashDrafter& d = *shard.dflash;
  const ModelConfig& c = shard.model->config;
  const std::vector<std::uint64_t>& ids = d.config.target_layer_ids;
  const std::uint64_t row = 4 * c.n_embd, count = ids.size();
  const GpuBuffer& hid = shard.prefill_plan->regions.at("hid");
  Backend& b = *shard.backend;
  for (std::uint64_t j = 0; j < count; ++j) {
    if (ids[j] != layer) continue;
    if (c.hc_n == 0) {
      for (std::uint64_t t = 0; t < n; ++t) TRY(b.copy(hid, t * row, dfcap, (count * t + j) * row, row));
      continue;
    }
    auto mean = shard.prefill_plan->regions.find("dflash_mean");
    if (mean == shard.prefill_plan->regions.end()) invariant_broken("dflash_mean with hc");
    for (std::uint64_t at = 0; at < n; at += kStepRows) {
      const std::uint64_t m = std::min(kStepRows, n - at);
      TRY(b.hc_mix(hid.addr + at * row * c.hc_n, d.collapse.addr, mean->second.addr, c.n_embd,
                   static_cast<std::uint32_t>(c.hc_n), m));
      for (std::uint64_t t = 0; t < m; ++t)
        TRY(b.copy(mean->second, t * row, dfcap, (count * (at + t) + j) * row, row));
    }
  }
  return {};
}

// The chunk's rows for the next shard: the n hidden rows and, on a model
// with per-layer embeddings, the rows that go with them.
Result<ChunkInput> chunk_hand_over(GpuModel& shard, std::uint64_t n) {
  const ModelConfig& c = shard.model->config;
  Backend& b = *shard.backend;
  ChunkInput next;
  next.rows.resize(n * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd);
  TRY(b.download(chunk_region(shard, "hid"), 0, next.rows.data(), 4 * next.rows.size()));
  if (auto it = shard.prefill_plan->regions.find("emb"); it != shard.prefill_plan->regions.end()) {
    next.ple_rows.resize(n * c.n_embd);
    TRY(b.download(it->second, 0, next.ple_rows.data(), 4 * next.ple_rows.size()));
  }
  return next;
}

Result<void> upload_start(Backend& b, const GpuBuffer& dst, std::int64_t position) {
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(position), 0};
  return b.upload(words, sizeof words, dst, 0);
}

}  // namespace

bool nan_trace_on(std::optional<std::string_view> text, std::uint64_t position) {
  if (!text) return false;
  const std::optional<std::uint64_t> from = parse_plus_decimal(*text);
  return !from || *from <= position;
}

std::string probe_text(std::string_view name, std::span<const float> values, std::uint64_t cols) {
  float largest = 0.0f;
  std::optional<std::uint64_t> bad;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i]))
      largest = std::max(largest, std::fabs(values[i]));
    else if (!bad)
      bad = i / std::max<std::uint64_t>(cols, 1);
  }
  std::string out = fmt::format(" {} {:.2f}", name, largest);
  if (bad) out += fmt::format(" (non-finite row {})", *bad);
  return out;
}

Result<void> ChunkTrace::probe(Backend& b, std::string_view name, const GpuBuffer& region, std::uint64_t cols,
                               std::uint64_t rows, std::uint64_t offset) {
  if (!on) return {};
  std::vector<float> values(cols * rows);
  TRY(b.download(region, offset, values.data(), 4 * values.size()));
  text += probe_text(name, values, cols);
  return {};
}

void ChunkTrace::end_layer(std::uint64_t position, std::uint64_t layer) {
  if (!on) return;
  log_line(fmt::format("nan-trace pos {} layer {}:{}", position, layer, text));
  text.clear();
}

Result<std::optional<PrefillPlan>> make_prefill_plan(Backend& b, const Model& model, std::uint64_t first,
                                                     std::uint64_t end, std::uint64_t capacity, bool eagle3_rows) {
  const ModelConfig& c = model.config;
  if (capacity == 0) return std::nullopt;
  const bool whole = first == 0 && end == c.n_layer;
  // The EAGLE3 head's captures read single rows of the hidden width: a
  // model with hyper-connection streams and such a head prefills stepwise.
  // (The DFlash capture collapses the streams first.)
  if (c.hc_n > 0 && whole && eagle3_rows) return std::nullopt;
  const std::uint64_t width = std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd;
  bool mhc = false, ple = false;
  std::uint64_t mhc_logits = 0;
  bool attention = false, recurrent = false, dense = false, experts = false, shared = false, indexer = false;
  std::uint64_t slot_bytes = 0;
  for (std::uint64_t i = first; i < end; ++i) {
    const LayerTensors& t = model.layer[i];
    if (c.hc_n == 0 && c.mhc_streams > 0 && i < c.mhc_layer_kinds.size() && c.mhc_layer_kinds[i] != 0) {
      mhc = true;
      mhc_logits = std::max({mhc_logits, t.mhc_attn.w.ne1, t.mhc_ffn.w.ne1});
    }
    if (t.ple.present) ple = true;
    if (t.kind == LayerKind::Attn) {
      attention = true;
      if (!gemm_width(t.attn.q) || !gemm_width(t.attn.k) || !gemm_width(t.attn.v) || !gemm_width(t.attn.o))
        return std::nullopt;
      if (t.attn.indexer && c.idx_top_k > 0) {
        indexer = true;
        if (!gemm_width(t.attn.idx_k) || !gemm_width(t.attn.idx_q)) return std::nullopt;
      }
    } else {
      recurrent = true;
      for (const TensorView* v : {&t.delta.qkv, &t.delta.gate, &t.delta.beta, &t.delta.alpha, &t.delta.out})
        if (!gemm_width(*v)) return std::nullopt;
    }
    if (t.ffn.moe) {
      // The top-k kernel takes at most 512 experts and 32 choices.
      if (c.n_expert > 512 || c.n_expert_used == 0 || c.n_expert_used > 32 || c.n_expert_used > c.n_expert)
        return std::nullopt;
      for (const TensorView* v : {&t.ffn.router, &t.ffn.gate_exps, &t.ffn.up_exps, &t.ffn.down_exps})
        if (!gemm_width(*v)) return std::nullopt;
      if (t.ffn.shared) {
        shared = true;
        for (const TensorView* v : {&t.ffn.gate_sh, &t.ffn.up_sh, &t.ffn.down_sh})
          if (!gemm_width(*v)) return std::nullopt;
        if (t.ffn.shared_gate && !gemm_width(t.ffn.gate_inp_sh)) return std::nullopt;
      }
      experts = true;
      slot_bytes = std::max(slot_bytes, TRY(expert_slot_layout(model, i)).second);
    } else {
      dense = true;
      if (!gemm_width(t.ffn.gate) || !gemm_width(t.ffn.up) || !gemm_width(t.ffn.down)) return std::nullopt;
    }
  }
  if (attention && c.head_dim != 64 && c.head_dim != 128 && c.head_dim != 256) return std::nullopt;
  const std::uint64_t qw = c.n_head * c.head_dim, kvw = c.n_head_kv * c.head_dim;
  const std::uint64_t ch = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
  // Regions: bytes per row of the capacity and fixed bytes.
  struct Region {
    const char* name;
    std::uint64_t row_bytes, fixed = 0;
  };
  std::vector<Region> regions = {{"hid", 4 * width}, {"xn", 4 * c.n_embd}};
  // The stream regions: a block's output before its write-back, the
  // normalised streams, the hyper-connection gates, low-rank rows and
  // inject weights, the mHC streams and the coefficients of their two mixes
  // (behind the bias floats).
  if (c.hc_n > 0 || mhc) regions.push_back({"hcy", 4 * c.n_embd});
  if (c.hc_n > 0)
    for (Region rg : {Region{"hcn", 4 * width}, {"hcg", 4 * width}, {"hclo", 4 * c.hc_rank}, {"inj", 4 * c.hc_n}})
      regions.push_back(rg);
  if (mhc)
    for (Region rg : {Region{"mr", 4 * c.mhc_streams * c.n_embd},
                      {"mhcn", 4 * c.mhc_streams * c.n_embd},
                      {"mca", 4 * mhc_logits, 128},
                      {"mcf", 4 * mhc_logits, 128}})
      regions.push_back(rg);
  // The per-layer-embedding rows (every shard of such a model carries them
  // to the next) and the injection's key, query, value, gated and
  // normalised rows.
  if (c.n_embd_ple > 0) regions.push_back({"emb", 4 * c.n_embd});
  if (ple) {
    if (c.hc_n == 0) regions.push_back({"hcn", 4 * width});
    for (Region rg : {Region{"pk", 4 * width},
                      {"pq", 4 * width},
                      {"pv", 4 * c.n_embd},
                      {"pg", 4 * width},
                      {"pn", 4 * width}})
      regions.push_back(rg);
  }
  // The rows a DFlash drafter reads after its target layers.
  if (c.dflash && whole) {
    regions.push_back({"dfcap", 4 * c.dflash->target_layer_ids.size() * c.n_embd});
    // The streams of a group of step rows collapsed into one row each.
    if (c.hc_n > 0) regions.push_back({"dflash_mean", 0, 4 * kStepRows * c.n_embd});
  }
  // The rotation region: a dense rotated file's rotated layer inputs and
  // mixer outputs, or the routed experts' rotated input.
  if (c.hadamard) regions.push_back({"hr", 4 * std::max({c.n_embd, c.hadamard->dense ? qw : 0, c.ssm_d_inner})});
  // The rows an EAGLE3 head reads before its target layers, three a row.
  if (eagle3_rows && whole) regions.push_back({"e3cap", 4 * 3 * c.n_embd});
  if (dense) regions.push_back({"ffn", 4 * c.n_ff});
  if (attention)
    for (Region rg : {Region{"qg", 4 * (c.q_gate ? 2 * qw : qw)},
                      {"q", 4 * qw},
                      {"kraw", 4 * kvw},
                      {"k", 4 * kvw},
                      {"v", 4 * kvw},
                      {"att", 4 * qw}})
      regions.push_back(rg);
  // The indexer's keys and its query heads (normalised and rotated in
  // place).
  if (indexer)
    for (Region rg : {Region{"ik", 4 * kQsaDim}, {"iq", 4 * kQsaHeads * kQsaDim}}) regions.push_back(rg);
  if (recurrent)
    for (Region rg : {Region{"qkv", 4 * ch},
                      {"y", 4 * ch},
                      {"z", 4 * c.ssm_d_inner},
                      {"o", 4 * c.ssm_d_inner},
                      {"beta", 4 * c.ssm_dt_rank},
                      {"alpha", 4 * c.ssm_dt_rank}})
      regions.push_back(rg);
  if (experts) {
    const std::uint64_t k = c.n_expert_used;
    // Router logits and weights, the routing words (ids, sorted rows,
    // assignment positions), the expert gate/up and down rows; the tile list
    // (three tiles of 16 bytes for every 128 assignments and two experts'
    // leftovers) and the staging area of three batches of 16 slots.
    for (Region rg : {Region{"rl", 4 * c.n_expert},
                      {"rw", 4 * k},
                      {"route", 12 * k},
                      {"ge", 4 * k * c.n_ff_exp},
                      {"ye", 4 * k * c.n_embd}})
      regions.push_back(rg);
    if (shared)
      for (Region rg : {Region{"shg", 4 * c.n_ff_shexp}, {"shy", 4 * c.n_embd}, {"sg", 4}}) regions.push_back(rg);
  }
  for (;;) {
    PrefillPlan plan;
    plan.capacity = capacity;
    std::vector<Region> sized = regions;
    if (experts) {
      sized.push_back({"tiles", 0, (c.n_expert_used * capacity / kTileRows + 2 * c.n_expert) * 48});
      sized.push_back({"stage", 0, 3 * kStreamBatch * slot_bytes});
    }
    Result<void> made{};
    for (const Region& rg : sized) {
      auto buf = b.alloc(rg.row_bytes * capacity + rg.fixed);
      if (!buf) {
        made = fail(std::move(buf.error()));
        break;
      }
      plan.bytes += buf->len;
      plan.regions.emplace(rg.name, std::move(*buf));
    }
    if (made) return plan;
    if (made.error().kind() == ErrorKind::GpuLost || capacity <= 32) return std::unexpected(std::move(made.error()));
    capacity /= 2;
  }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> slot_runs(std::span<const std::uint64_t> slots) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t i = 0; i < slots.size(); ++i)
    if (i == 0 || slots[i] != slots[i - 1])
      runs.emplace_back(i, i + 1);
    else
      runs.back().second = i + 1;
  return runs;
}

Result<void> prefill_chunk(GpuModel& shard, std::span<const std::uint32_t> tokens, const ChunkInput* input,
                           const RowSlots* slots) {
  if (!shard.prefill_plan) invariant_broken("prefill: a chunk on a shard without chunk buffers");
  const std::uint64_t n = tokens.size();
  if (n == 0 || n > shard.prefill_plan->capacity) invariant_broken("prefill: a chunk larger than its buffers");
  if (slots && (slots->slots.size() != n || !shard.batch_rows))
    invariant_broken("prefill: rows of several slots without their batched-row buffers");
  const Model& model = *shard.model;
  const ModelConfig& c = model.config;
  Backend& b = *shard.backend;
  // The drafter's context catches up with the passes before.
  TRY(dflash_capture_pending(shard));
  const GpuBuffer& hid = shard.prefill_plan->regions.at("hid");
  // Hidden rows: one stream of n_embd per hyper-connection.
  const std::uint64_t streams = std::max<std::uint64_t>(c.hc_n, 1), width = streams * c.n_embd;
  // Input rows: the given ones, or the tokens' embeddings (in every stream).
  if (input) {
    TRY(b.upload(input->rows.data(), 4 * input->rows.size(), hid, 0));
    // The per-layer-embedding rows that go with them.
    if (auto emb = shard.prefill_plan->regions.find("emb");
        !input->ple_rows.empty() && emb != shard.prefill_plan->regions.end())
      TRY(b.upload(input->ple_rows.data(), 4 * input->ple_rows.size(), emb->second, 0));
  } else {
    const std::vector<float> rows = TRY(embedding_rows(model, tokens));
    TRY(b.upload(rows.data(), 4 * rows.size(), hid, 0));
    if (!shard.ple_rings.empty()) TRY(upload_ple_rows(shard, tokens, chunk_region(shard, "emb")));
  }
  count_out_of_subset(shard, tokens);
  // An image batch's position words.
  if (shard.position_plan) {
    PrefillPlan& plan = *shard.prefill_plan;
    if (!plan.sections) plan.sections = TRY(b.alloc(32 * plan.capacity));
    const std::vector<std::uint32_t>& words = shard.position_plan->words;
    if (4 * words.size() > plan.sections->len) invariant_broken("prefill: more position segments than rows");
    TRY(b.upload(words.data(), 4 * words.size(), *plan.sections, 0));
  }
  // The kernels read the chunk's start position; row t is at start + t.
  TRY(upload_start(b, shard.step_positions, static_cast<std::int64_t>(shard.position)));
  TRY(upload_start(b, shard.rope_positions, static_cast<std::int64_t>(shard.position) + shard.position_offset));
  const std::optional<std::string> trace_text = run_switch("TORVEX_NAN_TRACE");
  ChunkTrace trace;
  trace.on = nan_trace_on(trace_text ? std::optional<std::string_view>(*trace_text) : std::nullopt, shard.position);
  // The chunk's page-in thread: it has read every range it was sent when
  // the layers are done (or one failed).
  std::optional<PageInSender> page_in;
  if (shard.expert_cache) page_in = TRY(start_page_in_thread());
  Chunk chunk{shard, b, c, n, trace, page_in, slots};
  chunk.rotated = c.hadamard && c.hadamard->dense && !shard.hadamard_signs.empty();
  if (chunk.rotated && slots) invariant_broken("prefill: rows of several slots on a rotated file");
  chunk.hperm = grouping_perm(shard);
  // The DFlash drafter's context rows after its layers (a single sequence's
  // prompt only: the batched decode of many slots has no draft head).
  const GpuBuffer* dfcap = nullptr;
  if (auto it = shard.prefill_plan->regions.find("dfcap");
      !slots && shard.dflash && it != shard.prefill_plan->regions.end())
    dfcap = &it->second;
  // The EAGLE3 head's target rows, when it reads this chunk.
  const GpuBuffer* e3cap = nullptr;
  if (auto it = shard.prefill_plan->regions.find("e3cap"); !slots && it != shard.prefill_plan->regions.end() &&
                                                           shard.mtp_head && shard.mtp_head->eagle3 &&
                                                           draft_head_in_step(shard))
    e3cap = &it->second;
  Result<void> layers{};
  for (std::size_t i = 0; i < shard.layers.size(); ++i) {
    if (e3cap)
      if (layers = capture_eagle3_chunk(shard, *e3cap, shard.layers[i].index, n); !layers) break;
    if (layers = chunk.layer(shard.layers[i], i); !layers) break;
    if (dfcap)
      if (layers = capture_dflash_chunk(shard, *dfcap, shard.layers[i].index, n); !layers) break;
  }
  page_in.reset();
  TRY(std::move(layers));
  if (slots) {
    // The rows stay in the chunk rows of the last shard; positions are the
    // batched step's (a model with the batched decode has no draft head).
    if (!shard.next_shard) return {};
    const ChunkInput next = TRY(chunk_hand_over(shard, n));
    return prefill_chunk(*shard.next_shard, tokens, &next, slots);
  }
  if (e3cap)
    TRY(feed_eagle3_head_chunk(shard, *e3cap, tokens));
  else
    TRY(feed_mtp_head_chunk(shard, tokens));
  if (dfcap) {
    // The drafter's context takes the chunk's positions, a group of step
    // rows at a time.
    const std::uint64_t row = 4 * shard.dflash->config.target_layer_ids.size() * c.n_embd;
    for (std::uint64_t at = 0; at < n; at += kStepRows)
      TRY(dflash_append_context(shard, dfcap->addr + at * row, shard.position + at, std::min(kStepRows, n - at)));
    shard.dflash->ctx_filled = shard.position + n;
  }
  shard.position += n;
  // The last row where the output stage and the decode step find it.
  TRY(b.copy(hid, 4 * (n - 1) * width, shard.hidden_rows, 0, 4 * width));
  if (!shard.next_shard) return {};
  const ChunkInput next = TRY(chunk_hand_over(shard, n));
  GpuModel& after = *shard.next_shard;
  after.position_offset = shard.position_offset;
  after.position_plan = shard.position_plan;
  Result<void> ran = prefill_chunk(after, tokens, &next);
  after.position_plan.reset();
  return ran;
}

}  // namespace torvex
