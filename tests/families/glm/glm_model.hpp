// Tiny glm5-next models for the tests. The gated linear attention blocks
// keep the fixed 64 heads of 128; everything else is small: a width of 32,
// latent attention with 16-value ranks and 8-value heads, an indexer of 2
// heads of 8 with a budget of 4 positions pooled in pairs, 4 experts of 8
// with 2 used. The default stack runs KDA dense, DSA dense, KDA routed, DSA
// routed, plus one next-token prediction block (DSA) that the engine skips.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"

namespace torvex::test {

// Turns one shape into the options from which a GGUF fixture is written. glm_options lists the
// hyper-parameters and then lets glm_block_tensors append the tensors of each block, and since
// both read the same shape, a changed field keeps metadata and tensors in step. glm_set and
// glm_drop edit the hyper-parameters alone afterwards, so they can make a file whose metadata and
// tensors disagree, which the refusal tests use. The kinds list has one entry per block,
// prediction blocks included, and those come last.
struct GlmShape {
  std::vector<std::uint32_t> kinds{0, 8, 0, 8, 8};  // attention.head_count_kv: 0 KDA, else DSA
  // With the five kinds above, blocks 0 to 3 run and block 4 is the prediction block; dense = 2
  // gives blocks 0 and 1 the plain feed-forward.
  std::uint32_t nextn = 1, dense = 2;
  std::uint32_t E = 32, F = 48, Q = 16, L = 16, Dk = 8, Dv = 8, Hi = 2, Di = 8, top_k = 4, kpool = 2;
  std::uint32_t experts = 4, used = 2, Fe = 8, conv = 4, ctx = 4096;
  // The loader refuses a gate bound above 0 and a negative clamp; a clamp of 0 is allowed and is
  // tested.
  float clamp = 7.0f, gate_bound = -5.0f;
  bool norm = true;
};

inline GgufValue glm_u32_array(const std::vector<std::uint32_t>& v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

// Used for the clamp lists, which need an entry for each block: four entries for five blocks are
// refused.
inline GgufValue glm_f32_array(std::size_t n, float value) {
  GgufArray a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(GgufValue::f32(value));
  return GgufValue::arr(std::move(a));
}

// Appends to out without clearing it, so blocks can be added one after another. The index i must
// be below kinds.size(), because kinds[i] is read unchecked.
inline void glm_block_tensors(const GlmShape& s, std::uint32_t i, std::vector<fixture::FamilyTensor>& out) {
  // W is 64 * 128 = 8192. The 64 and the 128 are written again as head_count and kda.head_dim in
  // glm_options, so the two places must change together.
  const std::uint64_t E = s.E, H = 64, D = 128, W = H * D;
  // Adding instead of subtracting keeps the unsigned arithmetic from wrapping when nextn exceeds
  // the block count. With five kinds and nextn = 1, block 3 gives 4 < 5 and runs; block 4 gives 5
  // < 5 and does not.
  const bool run = i + s.nextn < s.kinds.size();
  auto t = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false) {
    out.push_back({"blk." + std::to_string(i) + "." + name, std::move(dims), f32});
  };
  t("attn_norm.weight", {E}, true);
  t("ffn_norm.weight", {E}, true);
  if (run)
    for (const char* k : {"attn", "ffn"}) {
      // The input is the four streams side by side, 4 * 32 = 128 values, and the output is the 24
      // logits of the mix.
      t(std::string("hc_") + k + "_fn.weight", {4 * E, 24});
      t(std::string("hc_") + k + "_base.weight", {24}, true);
      t(std::string("hc_") + k + "_scale.weight", {3}, true);
    }
  if (s.kinds[i] != 0) {
    t("attn_q_a.weight", {E, s.Q});
    t("attn_q_a_norm.weight", {s.Q}, true);
    // Goes from the rank of 16 to all heads at once: 64 * 8 = 512, the [16, 512] that the loader's
    // shape test expects.
    t("attn_q_b.weight", {s.Q, H * s.Dk});
    t("attn_kv_a_mqa.weight", {E, s.L});
    t("attn_kv_a_norm.weight", {s.L}, true);
    // Stored per head, with the rank as the second dimension here but as the first in attn_v_b;
    // the order must not be evened out.
    t("attn_k_b.weight", {s.Dk, s.L, H});
    t("attn_v_b.weight", {s.L, s.Dv, H});
    t("attn_output.weight", {H * s.Dv, E});
    t("indexer.attn_k.weight", {E, s.Di});
    t("indexer.attn_q_b.weight", {s.Q, s.Hi * s.Di});
    t("indexer.k_norm.weight", {s.Di}, true);
    t("indexer.k_norm.bias", {s.Di}, true);
    t("indexer.proj.weight", {E, s.Hi});
    // One row for each position inside a pool, so this shape follows kpool.
    t("indexer_compressor_ape.weight", {s.Di, s.kpool}, true);
    t("indexer_compressor_gate.weight", {E, s.Di});
  } else {
    t("attn_q.weight", {E, W});
    t("attn_k.weight", {E, W});
    t("attn_v.weight", {E, W});
    t("attn_output.weight", {W, E});
    t("ssm_a", {H}, true);
    t("ssm_beta.weight", {E, H});
    // A separate kernel of conv taps for each of the 8192 channels.
    for (const char* p : {"q", "k", "v"}) t(std::string("ssm_conv1d_") + p + ".weight", {s.conv, 1, W}, true);
    t("ssm_dt.bias", {W}, true);
    // The pair goes through a narrow middle, 32 to 128 to 8192, in place of one full matrix;
    // ssm_g_a and ssm_g_b do the same.
    t("ssm_f_a.weight", {E, D});
    t("ssm_f_b.weight", {D, W});
    t("ssm_g_a.weight", {E, D});
    t("ssm_g_b.weight", {D, W});
    t("ssm_norm.weight", {D}, true);
  }
  if (i < s.dense) {
    t("ffn_gate.weight", {E, s.F});
    t("ffn_up.weight", {E, s.F});
    t("ffn_down.weight", {s.F, E});
  } else {
    t("ffn_gate_inp.weight", {E, s.experts}, true);
    t("exp_probs_b.bias", {s.experts}, true);
    // The experts are stacked along the last dimension. The shared expert below has the same
    // widths without that dimension.
    t("ffn_gate_exps.weight", {E, s.Fe, s.experts});
    t("ffn_up_exps.weight", {E, s.Fe, s.experts});
    t("ffn_down_exps.weight", {s.Fe, E, s.experts});
    t("ffn_gate_shexp.weight", {E, s.Fe});
    t("ffn_up_shexp.weight", {E, s.Fe});
    t("ffn_down_shexp.weight", {s.Fe, E});
  }
  if (!run) {
    // Takes 2 * 32 = 64 values, the width of two embeddings.
    t("nextn.eh_proj.weight", {2 * E, E});
    t("nextn.enorm.weight", {E}, true);
    t("nextn.hnorm.weight", {E}, true);
    t("nextn.shared_head_norm.weight", {E}, true);
  }
}

inline fixture::FamilyModelOptions glm_options(const GlmShape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = "glm5-next";
  // Counts the prediction blocks too: the default shape writes a block_count of 5, of which the
  // engine runs 4 layers.
  const auto n = static_cast<std::uint32_t>(s.kinds.size());
  o.hparams = {
      {"block_count", GgufValue::u32(n)},
      {"nextn_predict_layers", GgufValue::u32(s.nextn)},
      {"attention.head_count_kv", glm_u32_array(s.kinds)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"attention.head_count", GgufValue::u32(64)},
      {"feed_forward_length", GgufValue::u32(s.F)},
      {"leading_dense_block_count", GgufValue::u32(s.dense)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"attention.layer_norm_epsilon", GgufValue::f32(1e-5f)},
      {"ssm.conv_kernel", GgufValue::u32(s.conv)},
      {"kda.head_dim", GgufValue::u32(128)},
      {"kda.gate_lower_bound", GgufValue::f32(s.gate_bound)},
      {"attention.q_lora_rank", GgufValue::u32(s.Q)},
      {"attention.kv_lora_rank", GgufValue::u32(s.L)},
      {"attention.key_length_mla", GgufValue::u32(s.Dk)},
      {"attention.value_length_mla", GgufValue::u32(s.Dv)},
      {"attention.indexer.head_count", GgufValue::u32(s.Hi)},
      {"attention.indexer.key_length", GgufValue::u32(s.Di)},
      {"attention.indexer.top_k", GgufValue::u32(s.top_k)},
      {"context_length", GgufValue::u32(s.ctx)},
      {"attention.indexer.kpool", GgufValue::u32(s.kpool)},
      {"hyper_connection.count", GgufValue::u32(4)},
      {"hyper_connection.epsilon", GgufValue::f32(1e-6f)},
      {"hyper_connection.sinkhorn_iterations", GgufValue::u32(3)},
      {"expert_count", GgufValue::u32(s.experts)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"expert_feed_forward_length", GgufValue::u32(s.Fe)},
      {"expert_shared_feed_forward_length", GgufValue::u32(s.Fe)},
      {"expert_shared_count", GgufValue::u32(1)},
      {"expert_weights_norm", GgufValue::boolean(s.norm)},
      {"expert_weights_scale", GgufValue::f32(1.5f)},
      {"swiglu_clamp_exp", glm_f32_array(n, s.clamp)},
      {"swiglu_clamp_shexp", glm_f32_array(n, s.clamp)},
      {"expert_gating_func", GgufValue::u32(2)},
  };
  // The 0 leaves the vocabulary size open at this point; in the written file that dimension holds
  // the real size, which the engine reads back as its vocab_size.
  o.tensors = {{"token_embd.weight", {s.E, 0}}, {"output_norm.weight", {s.E}, true}, {"output.weight", {s.E, 0}}};
  for (std::uint32_t i = 0; i < n; ++i) glm_block_tensors(s, i, o.tensors);
  o.vocabulary = fixture::FamilyVocabulary::Small;
  o.special_tokens = {"[gMASK]", "<sop>", "<|system|>", "<|user|>", "<|assistant|>", "<|observation|>",
                      "<think>", "</think>", "<|endoftext|>"};
  // Each of these also stands in special_tokens above; keep it so when adding one.
  o.stop_tokens = {"<|user|>", "<|observation|>", "<|endoftext|>"};
  o.weight_range = 0.3f;
  return o;
}

// Replaces (or adds) one hyper-parameter of the options.
inline void glm_set(fixture::FamilyModelOptions& o, const std::string& key, GgufValue v) {
  for (auto& [k, value] : o.hparams)
    if (k == key) {
      // The return must follow the move: going on to the end would append a second entry made from
      // the moved-from value.
      value = std::move(v);
      return;
    }
  o.hparams.emplace_back(key, std::move(v));
}

// An absent key is passed over silently, so a misspelt one leaves the options unchanged.
inline void glm_drop(fixture::FamilyModelOptions& o, const std::string& key) {
  std::erase_if(o.hparams, [&](const auto& kv) { return kv.first == key; });
}

}  // namespace torvex::test
