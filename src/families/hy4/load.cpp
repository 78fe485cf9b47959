/*
 * Builds a Hy4Model from an opened GGUF file, with an empty sequence. hy4_load_model reads the
 * configuration first, because the expected shapes come from it, then loads the layers in block
 * order and after them the tensors outside the layers. Widths the configuration does not give are
 * measured on one tensor and then required of its neighbours, so within a loader the measuring
 * call must precede its users. The helpers hand failures up through TRY, so the first one ends the
 * load and no partly filled model gets out.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "families/hy4/hy4.hpp"
#include "family_ops/load.hpp"

namespace torvex {
namespace {

// Fits only names that end in ".weight"; the expert bias and the hyper-connection prefixes are
// spelled out where they are used.
std::string blk(std::uint64_t i, std::string_view name) { return fmt::format("blk.{}.{}.weight", i, name); }

// The row width comes before the row count. Both are plain integers, so a swapped pair still
// compiles.
Result<Mat> mat_of(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows) {
  return load_mat_shaped(file, name, cols, rows);
}

Result<std::vector<float>> vec_of(const GgufFile& file, const std::string& name, std::uint64_t n) {
  return load_vector_at_least(file, name, n);
}

// The row count of a two-dimensional tensor whose row length is fixed.
Result<std::uint64_t> rows_of(const GgufFile& file, const std::string& name, std::uint64_t cols) {
  // With a single part, the rows per part are all the rows; load_experts calls the same helper
  // with one part per expert.
  return tensor_rows_per_part(file, name, cols, 1);
}

// The length of a one-dimensional tensor.
Result<std::uint64_t> length_of(const GgufFile& file, const std::string& name) {
  const auto it = file.tensors.find(name);
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  const std::vector<std::uint64_t>& d = it->second.dims;
  // Refusing a zero length matters to load_indexer, which takes a remainder by it.
  if (d.size() != 1 || d[0] == 0) return fail("tensor {} has {} dimension(s); a vector of values is needed", name, d.size());
  return d[0];
}

// A site: "{prefix}_fn.weight" (at least `logits` rows over 4E),
// "{prefix}_base.weight" (at least `logits` values) and
// "{prefix}_scale.weight" (at least `scales`); a layer site reads 8 logits
// and 2 scales, the head site 4 and 1. Longer ones (a model may carry more
// mixing rows) keep what the kit's record holds; only the leading ones act.
Result<Hy4HcBlock> load_hc_block(const GgufFile& file, const std::string& prefix, std::uint64_t E,
                                 std::uint64_t logits, std::uint64_t scales) {
  Hy4HcBlock b;
  const std::string fn = prefix + "_fn.weight";
  // A row spans the four streams of E values laid end to end, hence 4 * E.
  const std::uint64_t rows = TRY(rows_of(file, fn, 4 * E));
  if (rows < logits) return fail("tensor {} has {} rows; the site needs at least {} mixing logits", fn, rows, logits);
  // The matrix keeps all its rows, even those beyond `logits`, unlike the base and scale values
  // cut below.
  b.fn = TRY(load_mat(file, fn));
  const std::string base_name = prefix + "_base.weight", scale_name = prefix + "_scale.weight";
  const std::vector<float> base = TRY(load_f32_tensor(file, base_name));
  TRY(expect_vector_length(base, base_name, logits));
  const std::vector<float> scale = TRY(load_f32_tensor(file, scale_name));
  TRY(expect_vector_length(scale, scale_name, scales));
  // The record has room for 8 base and 2 scale values, so the copy stops at the shorter side. A
  // head site with 4 base values fills the first 4 places, and a tensor of 12 gives its first 8.
  std::copy_n(base.begin(), std::min(base.size(), b.base.size()), b.base.begin());
  std::copy_n(scale.begin(), std::min(scale.size(), b.scale.size()), b.scale.begin());
  return b;
}

// P, the indexer's key width, is the length of k_norm, and its head count Hi comes from the rows
// of attn_q_b; the other shapes follow from these two. Q is the width load_layer measured on
// attn_q_a, so the indexer's heads start from vectors as wide as the layer's own query heads do.
Result<Hy4Indexer> load_indexer(const GgufFile& file, std::uint64_t i, const Hy4Hparams& h, std::uint64_t Q) {
  const std::uint64_t E = h.embedding_length, M = h.indexer_pool, R = h.rope_dimension_count;
  Hy4Indexer x;
  const std::string k_norm = blk(i, "indexer.k_norm");
  const std::uint64_t P = TRY(length_of(file, k_norm));
  if (P < R)
    return fail("tensor {} has {} values; the indexer key must hold the {} rotated values", k_norm, P, R);
  x.attn_k = TRY(mat_of(file, blk(i, "indexer.attn_k"), E, P));
  x.k_norm = TRY(vec_of(file, k_norm, P));
  x.compressor_value = TRY(mat_of(file, blk(i, "indexer_compressor_value"), P, P));
  x.compressor_gate = TRY(mat_of(file, blk(i, "indexer_compressor_gate"), P, P));
  // One row of P values for each of the M positions in a pooled block.
  x.compressor_ape = TRY(vec_of(file, blk(i, "indexer_compressor_ape"), M * P));
  x.compressor_norm = TRY(vec_of(file, blk(i, "indexer_compressor_norm"), P));
  const std::string q_b = blk(i, "indexer.attn_q_b");
  const std::uint64_t qi_rows = TRY(rows_of(file, q_b, Q));
  // With P = 128, 512 rows make 4 heads and proj then needs 4 rows; 500 rows are refused, because
  // the division below would drop the remainder.
  if (qi_rows % P != 0) return fail("tensor {} has {} rows, not whole heads of {}", q_b, qi_rows, P);
  const std::uint64_t Hi = qi_rows / P;
  x.attn_q_b = TRY(mat_of(file, q_b, Q, Hi * P));
  x.proj = TRY(mat_of(file, blk(i, "indexer.proj"), E, Hi));
  return x;
}

// The routed experts work at a reduced width r: routed_down takes E to r, the experts map r to F
// and back, and routed_up returns to E. The shared expert skips that step and works on E directly,
// with its own inner width Fs.
Result<Hy4ExpertFfn> load_experts(const GgufFile& file, std::uint64_t i, const Hy4Hparams& h) {
  const std::uint64_t E = h.embedding_length, X = h.expert_count;
  Hy4ExpertFfn f;
  f.gate_inp = TRY(mat_of(file, blk(i, "ffn_gate_inp"), E, X));
  f.exp_probs_b = TRY(vec_of(file, fmt::format("blk.{}.exp_probs_b.bias", i), X));
  const std::uint64_t r = TRY(rows_of(file, blk(i, "ffn_routed_down"), E));
  // The experts are stacked in one tensor, so F is its rows divided among X: 32768 rows for 64
  // experts give F = 512. X is not 0 here, as hy4_read_hparams refuses that for a model with an
  // expert layer.
  const std::uint64_t F = TRY(tensor_rows_per_part(file, blk(i, "ffn_gate_exps"), r, X));
  f.gate_exps = TRY(mat_of(file, blk(i, "ffn_gate_exps"), r, F * X));
  f.up_exps = TRY(mat_of(file, blk(i, "ffn_up_exps"), r, F * X));
  f.down_exps = TRY(mat_of(file, blk(i, "ffn_down_exps"), F, r * X));
  f.routed_down = TRY(mat_of(file, blk(i, "ffn_routed_down"), E, r));
  f.routed_up = TRY(mat_of(file, blk(i, "ffn_routed_up"), r, E));
  const std::uint64_t Fs = TRY(rows_of(file, blk(i, "ffn_gate_shexp"), E));
  f.gate_shexp = TRY(mat_of(file, blk(i, "ffn_gate_shexp"), E, Fs));
  f.up_shexp = TRY(mat_of(file, blk(i, "ffn_up_shexp"), E, Fs));
  f.down_shexp = TRY(mat_of(file, blk(i, "ffn_down_shexp"), Fs, E));
  return f;
}

// Needs h.engram to be set, since it is dereferenced at once; load_layer tests that before the
// call.
Result<Hy4LayerEngram> load_engram(const GgufFile& file, std::uint64_t i, const Hy4Hparams& h) {
  const Hy4EngramParams& g = *h.engram;
  const std::uint64_t E = h.embedding_length;
  // The length of all table rows looked up for one token, joined: ngram_size 3, 4 heads and width
  // 256 give 2 * 4 * 256 = 2048 values.
  const std::uint64_t gathered = (g.ngram_size - 1) * g.heads_per_ngram * g.width;
  Hy4LayerEngram e;
  e.gate = TRY(vec_of(file, blk(i, "engram_gate"), 4 * E));
  e.hc_scale = TRY(vec_of(file, blk(i, "engram_hc_scale"), 4 * E));
  const std::string kv = blk(i, "engram_kv");
  const std::uint64_t kv_rows = TRY(rows_of(file, kv, gathered));
  // Rows beyond the stream keys are allowed and loaded with the rest, so kv.rows may exceed 4 * E.
  if (kv_rows < 4 * E) return fail("tensor {} has {} rows; the four stream keys need {}", kv, kv_rows, 4 * E);
  e.kv = TRY(load_mat(file, kv));
  e.kv_b = TRY(load_f32_tensor(file, blk(i, "engram_kv_b")));
  e.lookup_norm = TRY(vec_of(file, blk(i, "engram_lookup_norm"), gathered));
  e.pre_gamma = TRY(load_f32_tensor(file, blk(i, "engram_pre_gamma")));
  return e;
}

// The hash heads' rows must lie inside the per-layer table.
Result<void> check_engram_table(const Hy4EngramParams& g, const Mat& table) {
  if (table.cols != g.width)
    return fail("tensor {} has rows of {} values; {} is {}", table.name, table.cols,
                family_key("hy_v4_flash", "embedding_length_per_layer_input"), g.width);
  // One index serves both lists because read_engram made sure they have the same length.
  for (std::size_t e = 0; e < g.head_offsets.size(); ++e) {
    const std::uint64_t end = g.head_offsets[e] + g.head_vocab_sizes[e];
    // The first test catches a sum that wrapped around 64 bits, which the second would let
    // through. A head at offset 1000 with 500 rows ends at 1500 and fits a table of exactly 1500;
    // the message names the last row, end - 1, which cannot wrap for a head that has rows.
    if (end < g.head_offsets[e] || end > table.rows)
      return fail("hash head {} covers rows {} to {}, past the {} rows of {}", e, g.head_offsets[e], end - 1,
                  table.rows, table.name);
  }
  return {};
}

// Relies on the ranges hy4_read_hparams enforced for this layer: H is not 0 and R is below D, so D
// - R cannot wrap. Exactly one of `dense` and `experts` is filled.
Result<Hy4Layer> load_layer(const GgufFile& file, std::uint64_t i, const Hy4Hparams& h) {
  const std::uint64_t E = h.embedding_length, H = h.head_count[i], D = h.key_length_mla, L = h.kv_lora_rank,
                      R = h.rope_dimension_count, Dv = h.value_length_mla;
  Hy4Layer Ly;
  Ly.head_count = H;
  Ly.sliding = h.sliding_window_pattern[i];
  if (i < h.leading_dense_block_count) {
    const std::uint64_t Fd = TRY(rows_of(file, blk(i, "ffn_gate"), E));
    Hy4DenseFfn f;
    f.gate = TRY(mat_of(file, blk(i, "ffn_gate"), E, Fd));
    f.up = TRY(mat_of(file, blk(i, "ffn_up"), E, Fd));
    f.down = TRY(mat_of(file, blk(i, "ffn_down"), Fd, E));
    Ly.dense = std::move(f);
  } else {
    Ly.experts = TRY(load_experts(file, i, h));
  }
  if (h.engram && std::ranges::find(h.engram->layers, i) != h.engram->layers.end())
    Ly.engram = TRY(load_engram(file, i, h));
  // The layers differ here only in the frequency base, which depends on whether the layer slides;
  // the other rope values are the same for all of them.
  Ly.rope = RopeYarn{.corr_low = 0.0f,
                     .corr_high = 0.0f,
                     .n_rot = R,
                     .freq_base = Ly.sliding ? h.rope_freq_base_swa : h.rope_freq_base,
                     .freq_scale = 1.0f,
                     .ext_factor = 0.0f};
  // Measured before the indexer is loaded, because the indexer's query matrix must have rows of
  // this length as well.
  const std::uint64_t Q = TRY(rows_of(file, blk(i, "attn_q_a"), E));
  // Both the metadata and this layer's own tensor must be there, so in a model with an indexer
  // some layers may still go without one.
  if (h.indexer_pool != 0 && file.tensors.contains(blk(i, "indexer.attn_k"))) {
    if (Ly.sliding) return fail("layer {}: a sliding-window layer cannot own an indexer", i);
    Ly.indexer = TRY(load_indexer(file, i, h, Q));
  }
  Ly.hc_attn = TRY(load_hc_block(file, fmt::format("blk.{}.hc_attn", i), E, 8, 2));
  Ly.hc_ffn = TRY(load_hc_block(file, fmt::format("blk.{}.hc_ffn", i), E, 8, 2));
  // Derived from the matrix loaded just above, which stays in place; the optional is empty where
  // the rows do not take the lane form.
  Ly.hc_attn_lanes = q8_lanes_of(Ly.hc_attn.fn);
  Ly.hc_ffn_lanes = q8_lanes_of(Ly.hc_ffn.fn);
  Ly.attn_norm = TRY(vec_of(file, blk(i, "attn_norm"), E));
  Ly.attn_q_a = TRY(mat_of(file, blk(i, "attn_q_a"), E, Q));
  Ly.attn_q_a_norm = TRY(vec_of(file, blk(i, "attn_q_a_norm"), Q));
  Ly.attn_q_b = TRY(mat_of(file, blk(i, "attn_q_b"), Q, H * D));
  // One row set yields both parts of a cache row: with L = 512 and R = 64 it has 576 rows. The
  // norm that follows covers the L latent values and not the rotated ones.
  Ly.attn_kv_a_mqa = TRY(mat_of(file, blk(i, "attn_kv_a_mqa"), E, L + R));
  Ly.attn_kv_a_norm = TRY(vec_of(file, blk(i, "attn_kv_a_norm"), L));
  // The split load is told only the number of heads, so the full shape is checked first. Each
  // head's block has L rows over D - R values and so takes the unrotated part of a query to the
  // latent width.
  TRY(check_tensor_shape(file, blk(i, "attn_k_b"), D - R, H * L));
  Ly.attn_k_b = TRY(load_mat_split(file, blk(i, "attn_k_b"), H));
  TRY(check_tensor_shape(file, blk(i, "attn_v_b"), L, H * Dv));
  Ly.attn_v_b = TRY(load_mat_split(file, blk(i, "attn_v_b"), H));
  // All or nothing: v_lanes ends with H entries or none, so a reader can test for empty and then
  // index by head. If the sixth block does not take the form, the five already made are dropped.
  for (std::uint64_t hh = 0; hh < H; ++hh) {
    std::optional<Q8Lanes> v = q8_lanes_of(mat_block(Ly.attn_v_b, hh, H));
    if (!v) {
      Ly.v_lanes.clear();
      break;
    }
    Ly.v_lanes.push_back(std::move(*v));
  }
  Ly.attn_sinks = TRY(vec_of(file, blk(i, "attn_sinks"), H));
  Ly.attn_gate = TRY(mat_of(file, blk(i, "attn_gate"), E, H * Dv));
  Ly.attn_output = TRY(mat_of(file, blk(i, "attn_output"), H * Dv, E));
  Ly.post_attention_norm = TRY(vec_of(file, blk(i, "post_attention_norm"), E));
  Ly.ffn_norm = TRY(vec_of(file, blk(i, "ffn_norm"), E));
  Ly.post_ffw_norm = TRY(vec_of(file, blk(i, "post_ffw_norm"), E));
  return Ly;
}

}  // namespace

Result<Hy4Model> hy4_load_model(const GgufFile& file) {
  Hy4Model m;
  m.hparams = TRY(hy4_read_hparams(file));
  // Refers to the model's own copy, so hparams must not be replaced while the loads below use it.
  const Hy4Hparams& h = m.hparams;
  const std::uint64_t E = h.embedding_length;
  m.layers.reserve(h.layer_count);
  for (std::uint64_t i = 0; i < h.layer_count; ++i) m.layers.push_back(TRY(load_layer(file, i, h)));
  TRY(check_tensor_shape(file, "token_embd.weight", E, h.vocab_size));
  m.token_embd = TRY(plain_mat_from_tensor(file, "token_embd.weight"));
  m.output_hc = TRY(load_hc_block(file, "output_hc", E, 4, 1));
  m.output_norm = TRY(vec_of(file, "output_norm.weight", E));
  // vocab_size was read from token_embd, so this holds the output to one row of logits per
  // embedding row.
  m.output = TRY(mat_of(file, "output.weight", E, h.vocab_size));
  if (h.engram) {
    // One table serves all engram layers. It is checked after loading, since the check compares
    // the matrix's own width and rows with the hash heads.
    m.per_layer_token_embd = TRY(plain_mat_from_tensor(file, "per_layer_token_embd.weight"));
    TRY(check_engram_table(*h.engram, *m.per_layer_token_embd));
  }
  // One entry per layer in each list, even for layers without an indexer, so a block number
  // indexes them directly.
  m.kv_rows.assign(h.layer_count, {});
  m.pool_pending.assign(h.layer_count, {});
  m.pooled_keys.assign(h.layer_count, {});
  m.pool_inputs.assign(h.layer_count, {});
  m.pooled_synced.assign(h.layer_count, 0);
  m.cpu_share = 0.5f;
  const std::optional<std::string> trace = run_switch("TORVEX_DS_TRACE");
  // What the value says does not matter: if the switch yields one and it is valid UTF-8, tracing
  // is on.
  m.trace = trace.has_value() && utf8_valid(*trace);
  return m;
}

}  // namespace torvex
