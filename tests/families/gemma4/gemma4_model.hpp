// Tiny gemma4 model files for the engine's tests: the family builder with the
// gemma4 keys and tensor table, the prompt format's special tokens as single
// tokens, and norms, rotary factors and output scales of known values.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/family_model.hpp"

namespace torvex::fixture {

// Describes a tiny model by a few sizes and turns it into a model file on disk. The shape's fields
// become metadata keys and a tensor table in a FamilyModelOptions, which the family builder then
// writes out. A test can stop halfway, edit the keys or drop tensors from the options, and write
// the result itself to get a file the loader must refuse. The per-block lists are indexed by block
// number, so both need at least as many entries as there are blocks.
struct Gemma4Shape {
  std::uint32_t blocks = 3;
  std::uint32_t width = 64;
  std::uint32_t heads = 4;
  std::vector<std::uint32_t> kv_heads = {2, 1, 2};
  std::vector<bool> sliding = {true, false, true};
  std::uint32_t window = 3;
  std::uint32_t d_swa = 16;
  std::uint32_t d_global = 32;
  std::uint32_t ff = 96;
  std::uint32_t experts = 0;  // 0: dense
  std::uint32_t used = 2;
  std::uint32_t expert_ff = 32;
  float softcap = 0.0f;
  bool attn_v = true;
  QuantType type = QuantType::F32;
  std::uint32_t rope_pairs = 0;  // 0: d_global / 2
  std::uint32_t down_scales = 0; // 0: the expert count
  std::uint32_t seed = 7;
};

// The base is the centre and also the phase of the sine, so values stay within step of base, and
// ramps with different bases differ in more than an offset.
inline std::vector<float> gemma4_ramp(std::size_t n, float base, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + step * std::sin(static_cast<float>(i) * 0.7f + base);
  return v;
}

inline FamilyModelOptions gemma4_options(const Gemma4Shape& s) {
  FamilyModelOptions o;
  o.arch = "gemma4";
  o.seed = s.seed;
  o.weight_range = 0.2f;
  o.matrix_type = s.type;
  o.special_tokens = {"<|turn>", "<turn|>", "<|think|>", "<|channel>", "<channel|>", "<|image>", "<|image|>", "<image|>"};
  o.stop_tokens = {"<turn|>"};
  GgufArray pattern, kv;
  for (std::uint32_t i = 0; i < s.blocks; ++i) {
    pattern.push_back(GgufValue::boolean(s.sliding[i]));
    kv.push_back(GgufValue::u32(s.kv_heads[i]));
  }
  o.hparams = {{"block_count", GgufValue::u32(s.blocks)},
               {"embedding_length", GgufValue::u32(s.width)},
               {"attention.head_count", GgufValue::u32(s.heads)},
               {"attention.head_count_kv", GgufValue::arr(kv)},
               {"attention.sliding_window_pattern", GgufValue::arr(pattern)},
               {"feed_forward_length", GgufValue::u32(s.ff)},
               {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
               {"attention.sliding_window", GgufValue::u32(s.window)},
               {"context_length", GgufValue::u32(256)},
               {"attention.key_length_swa", GgufValue::u32(s.d_swa)},
               {"attention.key_length", GgufValue::u32(s.d_global)},
               {"rope.freq_base_swa", GgufValue::f32(10000.0f)},
               {"rope.freq_base", GgufValue::f32(1000000.0f)}};
  // At 0 the key is left out altogether, and the loaded model then reports a soft-cap of 0.
  if (s.softcap > 0) o.hparams.push_back({"final_logit_softcapping", GgufValue::f32(s.softcap)});
  if (s.experts > 0) {
    o.hparams.push_back({"expert_count", GgufValue::u32(s.experts)});
    o.hparams.push_back({"expert_used_count", GgufValue::u32(s.used)});
    o.hparams.push_back({"expert_feed_forward_length", GgufValue::u32(s.expert_ff)});
  }
  const std::uint64_t n = s.width;
  auto vec = [&](std::string name, std::size_t len, float base, float step) {
    o.tensors.push_back({std::move(name), {len}, true, gemma4_ramp(len, base, step)});
  };
  // Takes dimensions with the row length first and gives no values of its own; f32 keeps a tensor
  // out of the shape's matrix type.
  auto mat = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false) {
    o.tensors.push_back({std::move(name), std::move(dims), f32, {}});
  };
  mat("token_embd.weight", {n, 0});
  vec("output_norm.weight", n, 1.0f, 0.2f);
  // One factor per pair of values in a global head: 32 / 2 = 16 by default. Setting rope_pairs to
  // 8 writes a table the loader refuses as too short.
  const std::uint32_t pairs = s.rope_pairs ? s.rope_pairs : s.d_global / 2;
  std::vector<float> freqs(pairs);
  // The factors cycle through 1, 1.5, 2 and 2.5.
  for (std::uint32_t i = 0; i < pairs; ++i) freqs[i] = 1.0f + 0.5f * static_cast<float>(i % 4);
  o.tensors.push_back({"rope_freqs.weight", {pairs}, true, freqs});
  for (std::uint32_t b = 0; b < s.blocks; ++b) {
    const std::string p = "blk." + std::to_string(b) + ".";
    // Head width depends on the block's kind, so projection sizes do too: with the defaults, block
    // 0 has q = 4 * 16 = 64 and k = 2 * 16 = 32, block 1 has q = 128 and k = 1 * 32 = 32.
    const std::uint64_t d = s.sliding[b] ? s.d_swa : s.d_global;
    const std::uint64_t q = s.heads * d, k = s.kv_heads[b] * d;
    const float f = static_cast<float>(b);
    vec(p + "attn_norm.weight", n, 1.0f + 0.1f * f, 0.3f);
    mat(p + "attn_q.weight", {n, q});
    mat(p + "attn_k.weight", {n, k});
    if (s.attn_v) mat(p + "attn_v.weight", {n, k});
    mat(p + "attn_output.weight", {q, n});
    // Query and key norms span one head's width, not the model width.
    vec(p + "attn_q_norm.weight", d, 0.9f, 0.2f);
    vec(p + "attn_k_norm.weight", d, 1.1f, 0.2f);
    vec(p + "post_attention_norm.weight", n, 0.8f, 0.3f);
    vec(p + "ffn_norm.weight", n, 1.2f, 0.3f);
    mat(p + "ffn_gate.weight", {n, s.ff});
    mat(p + "ffn_up.weight", {n, s.ff});
    mat(p + "ffn_down.weight", {s.ff, n});
    vec(p + "post_ffw_norm.weight", n, 1.0f, 0.25f);
    // Gives 0.5, 0.75 and 1.0 for blocks 0 to 2; the load test checks block 1's value.
    o.tensors.push_back({p + "layer_output_scale.weight", {1}, true, {0.5f + 0.25f * f}});
    // Expert blocks keep the dense feed-forward tensors above and add these to them.
    if (s.experts > 0) {
      const std::uint64_t E = s.experts, fe = s.expert_ff;
      vec(p + "post_ffw_norm_1.weight", n, 0.9f, 0.2f);
      vec(p + "pre_ffw_norm_2.weight", n, 1.1f, 0.2f);
      vec(p + "post_ffw_norm_2.weight", n, 1.0f, 0.3f);
      mat(p + "ffn_gate_inp.weight", {n, E}, true);
      vec(p + "ffn_gate_inp.scale", n, 2.0f, 0.5f);
      // Each expert's slice holds 2 * fe rows, 64 by default, while its down slice takes rows of
      // fe values.
      mat(p + "ffn_gate_up_exps.weight", {n, 2 * fe, E});
      mat(p + "ffn_down_exps.weight", {fe, n, E});
      const std::uint32_t scales = s.down_scales ? s.down_scales : s.experts;
      vec(p + "ffn_down_exps.scale", scales, 1.5f, 0.5f);
    }
  }
  return o;
}

inline std::string write_gemma4_model(const TempDir& dir, const Gemma4Shape& s, const std::string& name) {
  return write_family_model(dir, gemma4_options(s), name + ".gguf");
}

}  // namespace torvex::fixture
