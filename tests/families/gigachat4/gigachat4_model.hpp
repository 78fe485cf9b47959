// A tiny zodudozu4 model for the tests: by default three main layers (MLA
// attention with the indexer and a dense feed-forward; a recurrent delta-net
// layer with experts; MLA attention without the indexer, with experts) and
// one prediction block. 2 attention heads of 24 query values (8 rotated)
// over a latent of 16, an indexer of 2 heads of 16 keeping 4 positions, a
// delta-net of 2 key groups of 8 and 4 value heads of 8, 4 experts of which
// 2 are used. Every norm carries two gate rows.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"

namespace torvex::test {

// Sizes and switches that gigachat4_options turns into both metadata keys and tensor dimensions,
// so changing a field here keeps the two in step. The length of recurrent sets the number of main
// layers.
struct Gigachat4Shape {
  std::vector<float> recurrent{0, 1, 0};
  std::vector<bool> indexer{true, false, false};  // per main layer (attention layers only)
  std::uint32_t nextn = 1;                        // prediction blocks counted in block_count
  bool mtp_tensors = true;                        // the block's tensors are in the file
  std::uint32_t dense = 1;
  std::uint32_t E = 32, H = 2, Rq = 16, Rkv = 16, Dq = 24, P = 8, Dv = 16;
  std::uint32_t Hi = 2, Di = 16, top_k = 4;
  std::uint32_t K = 4, dk = 8, G = 2, Hv = 4, I = 32;
  std::uint32_t experts = 4, used = 2, F = 16, F_dense = 32, F_shared = 16;
  std::uint32_t ctx = 4096;
  std::uint32_t gate_rows = 2;
  bool yarn = false;
  float yarn_factor = 4.0f;
  float softcap = 0.0f;
  // A limit of 0 leaves the SwiGLU values unclamped, as the swiglu_clamped checks in load_test.cpp
  // show, so these lists mix layers with and without a limit.
  std::vector<float> clamp_exp{0.0f, 7.0f, 0.3f};
  std::vector<float> clamp_shexp{0.2f, 0.0f, 7.0f};
};

inline GgufValue f32_array(const std::vector<float>& v) {
  GgufArray a;
  for (float x : v) a.push_back(GgufValue::f32(x));
  return GgufValue::arr(std::move(a));
}

// Writes the keys first, then the tensors block by block from the same shape. A test that edits
// the returned hparams afterwards leaves the tensors as they were, which is how the tests build
// files whose keys are refused.
inline fixture::FamilyModelOptions gigachat4_options(const Gigachat4Shape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = "zodudozu4";
  const auto main_layers = static_cast<std::uint32_t>(s.recurrent.size());
  // Keys stand here without the architecture prefix that the error messages show.
  // attention.key_length is the latent plus the rotated part, 16 + 8 = 24; it equals the query
  // width Dq = 24 by the choice of defaults, and the two are separate keys.
  o.hparams = {
      {"block_count", GgufValue::u32(main_layers + s.nextn)},
      {"nextn_predict_layers", GgufValue::u32(s.nextn)},
      {"attention.recurrent_layers", f32_array(s.recurrent)},
      {"expert_gating_func", GgufValue::u32(2)},
      {"expert_shared_count", GgufValue::u32(1)},
      {"attention.head_count_kv", GgufValue::u32(1)},
      {"attention.key_length_mla", GgufValue::u32(s.Dq)},
      {"attention.value_length_mla", GgufValue::u32(s.Dv)},
      {"attention.kv_lora_rank", GgufValue::u32(s.Rkv)},
      {"rope.dimension_count", GgufValue::u32(s.P)},
      {"attention.key_length", GgufValue::u32(s.Rkv + s.P)},
      {"attention.value_length", GgufValue::u32(s.Rkv)},
      {"context_length", GgufValue::u32(s.ctx)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"attention.head_count", GgufValue::u32(s.H)},
      {"attention.q_lora_rank", GgufValue::u32(s.Rq)},
      {"rope.freq_base", GgufValue::f32(10000.0f)},
      {"attention.indexer.head_count", GgufValue::u32(s.Hi)},
      {"attention.indexer.key_length", GgufValue::u32(s.Di)},
      {"attention.indexer.top_k", GgufValue::u32(s.top_k)},
      {"ssm.conv_kernel", GgufValue::u32(s.K)},
      {"ssm.state_size", GgufValue::u32(s.dk)},
      {"ssm.group_count", GgufValue::u32(s.G)},
      {"ssm.time_step_rank", GgufValue::u32(s.Hv)},
      {"ssm.inner_size", GgufValue::u32(s.I)},
      {"expert_count", GgufValue::u32(s.experts)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"leading_dense_block_count", GgufValue::u32(s.dense)},
      {"expert_weights_scale", GgufValue::f32(2.5f)},
      {"expert_weights_norm", GgufValue::boolean(true)},
      {"swiglu_clamp_exp", f32_array(s.clamp_exp)},
      {"swiglu_clamp_shexp", f32_array(s.clamp_shexp)},
      {"final_logit_softcapping", GgufValue::f32(s.softcap)},
  };
  // These keys are absent unless yarn is set, so a test can add the scaling type alone and get the
  // missing-factor error.
  if (s.yarn) {
    o.hparams.push_back({"rope.scaling.type", GgufValue::str("yarn")});
    o.hparams.push_back({"rope.scaling.factor", GgufValue::f32(s.yarn_factor)});
    o.hparams.push_back({"rope.scaling.original_context_length", GgufValue::u32(64)});
    o.hparams.push_back({"rope.scaling.yarn_log_multiplier", GgufValue::f32(0.1f)});
  }
  // Widened once so that products such as 2 * E are computed in 64 bits.
  const std::uint64_t E = s.E;
  // The first dimension is the row length and the second the number of rows, the order the shape
  // errors print. The flag is set for norms, gates, biases, the convolution and the expert router;
  // the projection matrices leave it false.
  auto add = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false) {
    o.tensors.push_back({std::move(name), std::move(dims), f32});
  };
  // The two gate tensors have opposite layouts: up holds a row of n per gate, down holds n rows of
  // gate_rows values. The loader therefore has to regroup the down values.
  auto norm = [&](const std::string& name, std::uint64_t n) {
    add(name + ".weight", {n}, true);
    add(name + "_gate_up.weight", {n, s.gate_rows}, true);
    add(name + "_gate_down.weight", {s.gate_rows, n}, true);
  };
  auto attention = [&](const std::string& p, bool indexer) {
    // The query part that is not rotated, 24 - 8 = 16. Keys unpacked from the latent cover just
    // this part; the 8 rotated key values come straight out of attn_kv_a_mqa. P must stay below Dq
    // or the subtraction wraps.
    const std::uint64_t Dn = s.Dq - s.P;
    add(p + "attn_k_b.weight", {Dn, std::uint64_t{s.H} * s.Rkv});
    add(p + "attn_v_b.weight", {s.Rkv, std::uint64_t{s.H} * s.Dv});
    add(p + "attn_gate.weight", {E, std::uint64_t{s.H} * s.Dv});
    add(p + "attn_q_a.weight", {E, s.Rq});
    norm(p + "attn_q_a_norm", s.Rq);
    add(p + "attn_q_b.weight", {s.Rq, std::uint64_t{s.H} * s.Dq});
    add(p + "attn_kv_a_mqa.weight", {E, std::uint64_t{s.Rkv} + s.P});
    norm(p + "attn_kv_a_norm", s.Rkv);
    add(p + "attn_output.weight", {std::uint64_t{s.H} * s.Dv, E});
    // The loader takes attn_q_b as the sign that a layer has an indexer. Its queries start from
    // the same latent of Rq values as the main attention, while one key of Di values serves both
    // indexer heads.
    if (indexer) {
      add(p + "indexer.attn_q_b.weight", {s.Rq, std::uint64_t{s.Hi} * s.Di});
      add(p + "indexer.attn_k.weight", {E, s.Di});
      add(p + "indexer.k_norm.weight", {s.Di}, true);
      add(p + "indexer.proj.weight", {E, s.Hi});
    }
  };
  auto deltanet = [&](const std::string& p) {
    const std::uint64_t C = s.I + 2ull * s.G * s.dk;
    add(p + "attn_qkv.weight", {E, C});
    add(p + "attn_gate.weight", {E, s.I});
    add(p + "ssm_alpha.weight", {E, s.Hv});
    add(p + "ssm_beta.weight", {E, s.Hv});
    add(p + "ssm_a", {s.Hv}, true);
    add(p + "ssm_dt.bias", {s.Hv}, true);
    add(p + "ssm_conv1d.weight", {s.K, C}, true);
    add(p + "ssm_norm.weight", {s.I / s.Hv}, true);
    add(p + "ssm_out.weight", {s.I, E});
  };
  auto ffn = [&](const std::string& p, bool dense) {
    if (dense) {
      add(p + "ffn_gate.weight", {E, s.F_dense});
      add(p + "ffn_up.weight", {E, s.F_dense});
      add(p + "ffn_down.weight", {s.F_dense, E});
      return;
    }
    // The expert matrices are stacked along a third dimension, so ffn_gate_exps is 4 slices of 16
    // rows of 32 values.
    add(p + "ffn_gate_inp.weight", {E, s.experts}, true);
    add(p + "exp_probs_b.bias", {s.experts}, true);
    add(p + "ffn_gate_exps.weight", {E, s.F, s.experts});
    add(p + "ffn_up_exps.weight", {E, s.F, s.experts});
    add(p + "ffn_down_exps.weight", {s.F, E, s.experts});
    add(p + "ffn_gate_shexp.weight", {E, s.F_shared});
    add(p + "ffn_up_shexp.weight", {E, s.F_shared});
    add(p + "ffn_down_shexp.weight", {s.F_shared, E});
  };
  auto layer_norms = [&](const std::string& p) {
    for (const char* n : {"attn_norm", "post_attention_norm", "ffn_norm", "post_ffw_norm"}) norm(p + n, E);
  };
  for (std::uint32_t i = 0; i < main_layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    // Compared with zero like the reader does: -0.0 gives attention and NaN a recurrent layer. An
    // indexer list shorter than the pattern means no indexer for the layers past its end.
    if (s.recurrent[i] != 0.0f)
      deltanet(p);
    else
      attention(p, i < s.indexer.size() && s.indexer[i]);
    ffn(p, i < s.dense);
    layer_norms(p);
  }
  // The block takes the index after the last main layer, blk.3 by default. One block is written
  // even if nextn is larger, and with mtp_tensors off the block is still counted in block_count.
  if (s.nextn > 0 && s.mtp_tensors) {
    const std::string b = "blk." + std::to_string(main_layers) + ".", p = b + "nextn.";
    attention(b, false);
    ffn(b, true);
    layer_norms(b);
    // Takes two vectors of width E joined end to end, 64 values in and 32 out.
    add(p + "eh_proj.weight", {2 * E, E});
    norm(p + "enorm", E);
    norm(p + "hnorm", E);
    norm(p + "shared_head_norm", E);
    add(p + "embed_tokens.weight", {E, 0});
    add(p + "shared_head_head.weight", {E, 0});
  }
  // The shape has no vocabulary size, so the second dimension is given as 0; ReadingsOfTheKeys
  // expects n_vocab to equal the fixture's token count.
  add("token_embd.weight", {E, 0});
  norm("output_norm", E);
  add("output.weight", {E, 0});
  o.vocabulary = fixture::FamilyVocabulary::Small;
  // "<|message_sep|>" is a stop id by the architecture alone.
  o.special_tokens = {"<|endoftext|>", "<|message_sep|>", "<|role_sep|>", "<think>", "</think>"};
  o.stop_tokens = {"<|endoftext|>"};
  o.weight_range = 0.3f;
  return o;
}

}  // namespace torvex::test
