// The gemma4 model's weights and its sequence state.
#include <cmath>

#include <fmt/core.h>

#include "base/run_env.hpp"
#include "family_ops/load.hpp"
#include "families/gemma4/gemma4.hpp"

namespace torvex {

// Builds the model block by block and manages the sequence state that the passes extend. Each
// block's tensors are read and then checked against the configuration before the block is stored,
// and the whole-model tensors follow. The state is a key/value pair per block plus the token
// history; the reset and keep functions change both together, because the token count tells how
// many positions the rows hold.
Result<Gemma4Model> gemma4_load_model(const GgufFile& file) {
  Gemma4Model m;
  m.hparams = TRY(gemma4_read_hparams(file));
  const Gemma4Hparams& hp = m.hparams;
  const std::uint64_t n = hp.embedding_length, H = hp.head_count;
  for (std::uint64_t i = 0; i < hp.block_count; ++i) {
    auto t = [&](std::string_view what) { return fmt::format("blk.{}.{}", i, what); };
    Gemma4Layer l;
    l.attn_norm = TRY(load_f32_tensor(file, t("attn_norm.weight")));
    l.attn_q = TRY(load_mat(file, t("attn_q.weight")));
    l.attn_k = TRY(load_mat(file, t("attn_k.weight")));
    // Optional: without this projection the one-position pass copies the raw key rows as values,
    // before the key norm is applied.
    l.attn_v = TRY(load_optional_mat(file, t("attn_v.weight")));
    l.attn_output = TRY(load_mat(file, t("attn_output.weight")));
    l.attn_q_norm = TRY(load_f32_tensor(file, t("attn_q_norm.weight")));
    l.attn_k_norm = TRY(load_f32_tensor(file, t("attn_k_norm.weight")));
    l.post_attention_norm = TRY(load_f32_tensor(file, t("post_attention_norm.weight")));
    l.ffn_norm = TRY(load_f32_tensor(file, t("ffn_norm.weight")));
    l.ffn_gate = TRY(load_mat(file, t("ffn_gate.weight")));
    l.ffn_up = TRY(load_mat(file, t("ffn_up.weight")));
    l.ffn_down = TRY(load_mat(file, t("ffn_down.weight")));
    l.post_ffw_norm = TRY(load_f32_tensor(file, t("post_ffw_norm.weight")));
    l.post_ffw_norm_1 = TRY(load_optional_f32(file, t("post_ffw_norm_1.weight")));
    l.pre_ffw_norm_2 = TRY(load_optional_f32(file, t("pre_ffw_norm_2.weight")));
    l.post_ffw_norm_2 = TRY(load_optional_f32(file, t("post_ffw_norm_2.weight")));
    l.ffn_gate_inp = TRY(load_optional_mat(file, t("ffn_gate_inp.weight")));
    l.ffn_gate_inp_scale = TRY(load_optional_f32(file, t("ffn_gate_inp.scale")));
    l.ffn_gate_up_exps = TRY(load_optional_mat(file, t("ffn_gate_up_exps.weight")));
    l.ffn_down_exps = TRY(load_optional_mat(file, t("ffn_down_exps.weight")));
    l.ffn_down_exps_scale = TRY(load_optional_f32(file, t("ffn_down_exps.scale")));
    const std::vector<float> out_scale = TRY(load_f32_tensor(file, t("layer_output_scale.weight")));
    // Checked before front(), which is undefined on an empty vector; only the first value is used.
    if (out_scale.empty()) return fail("tensor {} holds no value", t("layer_output_scale.weight"));
    l.layer_output_scale = out_scale.front();

    // The router input and the expert outputs take these two scales in the
    // feed-forward block; a one-value companion must not scale the matrix
    // as well.
    if (l.ffn_gate_inp && l.ffn_gate_inp_scale) l.ffn_gate_inp->scale = 1.0f;
    if (l.ffn_down_exps && l.ffn_down_exps_scale) l.ffn_down_exps->scale = 1.0f;

    // The shapes the forward passes rely on.
    const std::uint64_t kv = hp.head_count_kv[i];
    // The zero test comes first so the remainder never divides by zero. With 8 query heads, 2
    // key/value heads give groups of 4, while 3 are refused.
    if (kv == 0 || H % kv != 0)
      return fail("gemma4.attention.head_count_kv: block {} has {} key/value heads for {} query heads; "
                  "it must divide them",
                  i, kv, H);
    // Head width depends on the kind of block, so two blocks of one model can need different
    // projection shapes.
    const std::uint64_t d = hp.sliding_window_pattern[i] ? hp.key_length_swa : hp.key_length;
    // Shapes are given as outputs, then inputs. With H = 8, d = 256 and kv = 2, the query matrix
    // has 2048 rows and the key matrix 512; attn_output runs the other way, from H * d back to n.
    TRY(expect_mat_shape(l.attn_q, H * d, n));
    TRY(expect_mat_shape(l.attn_k, kv * d, n));
    if (l.attn_v) TRY(expect_mat_shape(*l.attn_v, kv * d, n));
    TRY(expect_mat_shape(l.attn_output, n, H * d));
    TRY(expect_mat_shape(l.ffn_gate, hp.feed_forward_length, n));
    TRY(expect_mat_shape(l.ffn_up, hp.feed_forward_length, n));
    TRY(expect_mat_shape(l.ffn_down, n, hp.feed_forward_length));
    const std::uint64_t E = hp.expert_count, fe = hp.expert_feed_forward_length;
    if (E > 0) {
      if (l.ffn_gate_inp) TRY(expect_mat_shape(*l.ffn_gate_inp, E, n));
      // Experts are stacked along the rows, 2 * fe for each: 4 experts with fe = 16 need 128 rows.
      if (l.ffn_gate_up_exps) TRY(expect_mat_shape(*l.ffn_gate_up_exps, E * 2 * fe, n));
      if (l.ffn_down_exps) TRY(expect_mat_shape(*l.ffn_down_exps, E * n, fe));
      if (l.ffn_down_exps_scale) TRY(expect_vector_length(*l.ffn_down_exps_scale, t("ffn_down_exps.scale"), E));
    }
    m.layers.push_back(std::move(l));
  }
  m.token_embd = TRY(load_mat(file, "token_embd.weight"));
  TRY(expect_mat_shape(m.token_embd, hp.vocab_size, n));
  m.output_norm = TRY(load_f32_tensor(file, "output_norm.weight"));
  m.rope_freqs = TRY(load_f32_tensor(file, "rope_freqs.weight"));
  bool any_global = false;
  for (bool s : hp.sliding_window_pattern) any_global = any_global || !s;
  // A global block's rotation divides one angle per pair of head values by these factors, so a
  // key_length of 512 needs 256 of them.
  if (any_global) TRY(expect_vector_length(m.rope_freqs, "rope_freqs.weight", hp.key_length / 2));
  bool any_sliding = false;
  for (bool s : hp.sliding_window_pattern) any_sliding = any_sliding || s;
  // A zero window would put a sliding block's first attended row at hi, past the newest position,
  // leaving nothing to attend to.
  if (any_sliding && hp.sliding_window == 0)
    return fail("gemma4.attention.sliding_window is 0; a sliding-window block needs a window of 1 or more");
  // One empty pair per block; the passes index by layer and append each new position's rows at the
  // end.
  m.kv_store.resize(hp.block_count);
  m.switches = read_family_switches("TORVEX_G4");
  m.trace = m.switches.trace;
  return m;
}

void gemma4_reset_sequence(Gemma4Model& model) {
  for (Gemma4KvPair& p : model.kv_store) {
    p.keys.clear();
    p.values.clear();
  }
  model.tokens.clear();
}

void gemma4_keep_positions(Gemma4Model& model, std::size_t n) {
  const std::size_t held = model.tokens.size();
  // Also returns for an empty history, so the divisions below never see held = 0.
  if (n >= held) return;
  // Every position adds the same number of values to a layer's rows.
  for (Gemma4KvPair& p : model.kv_store) {
    // Size over held is the width of one position, so 5120 values over 10 positions, cut to 4,
    // leave 2048. The oldest rows stay, and n = 0 empties the layer.
    p.keys.resize(p.keys.size() / held * n);
    p.values.resize(p.values.size() / held * n);
  }
  // Must shrink with the rows, since the next call derives the row width from this length.
  model.tokens.resize(n);
}

}  // namespace torvex
