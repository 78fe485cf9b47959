// A tiny raon1 model for the tests: blocks RDA (dense), MLA, RDA and MLA
// (the last two with experts, the last one steered by the effort table),
// 2 heads, RDA heads of 16 values, MLA with a query latent of 16, a key and
// value latent of 16, 8 shared key values, keys of 24 and values of 16,
// hyper-connection streams, 4 experts of which 2 are used and one shared
// expert of another width.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"

namespace torvex::test {

struct RaonShape {
  std::vector<std::uint32_t> kinds{0, 1, 0, 1};  // 0 RDA, 1 MLA
  std::uint32_t dense = 1;
  std::uint32_t E = 32, H = 2, D = 16, Q = 16, L = 16, R = 8, K = 24, V = 16, N = 2;
  std::uint32_t experts = 4, used = 2, F = 16, F_dense = 32, shared = 1, S = 24, ctx = 4096, f_rank = 8;
  bool effort = true;
  std::vector<std::uint32_t> effort_layers{3};
};

inline GgufValue raon_u32_array(const std::vector<std::uint32_t>& v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

inline fixture::FamilyModelOptions raon_options(const RaonShape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = "raon1";
  const std::uint32_t n = static_cast<std::uint32_t>(s.kinds.size());
  o.hparams = {
      {"block_count", GgufValue::u32(n)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"attention.head_count", GgufValue::u32(s.H)},
      {"attention.head_count_kv", raon_u32_array(s.kinds)},
      {"ssm.conv_kernel", GgufValue::u32(4)},
      {"ssm.time_step_rank", GgufValue::u32(s.f_rank)},
      {"kda.head_dim", GgufValue::u32(s.D)},
      {"attention.q_lora_rank", GgufValue::u32(s.Q)},
      {"attention.kv_lora_rank", GgufValue::u32(s.L)},
      {"rope.dimension_count", GgufValue::u32(s.R)},
      {"attention.key_length_mla", GgufValue::u32(s.K)},
      {"attention.value_length_mla", GgufValue::u32(s.V)},
      {"hyper_connection.count", GgufValue::u32(s.N)},
      {"hyper_connection.epsilon", GgufValue::f32(1e-6f)},
      {"hyper_connection.magnitude", GgufValue::f32(2.0f)},
      {"leading_dense_block_count", GgufValue::u32(s.dense)},
      {"feed_forward_length", GgufValue::u32(s.F_dense)},
      {"expert_feed_forward_length", GgufValue::u32(s.F)},
      {"expert_count", GgufValue::u32(s.experts)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"expert_shared_count", GgufValue::u32(s.shared)},
      {"expert_weights_scale", GgufValue::f32(2.5f)},
      {"expert_weights_norm", GgufValue::boolean(true)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"attention.latent_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"activation.situ_beta", GgufValue::f32(1.5f)},
      {"activation.situ_linear_beta", GgufValue::f32(3.0f)},
      {"context_length", GgufValue::u32(s.ctx)},
  };
  if (s.effort) {
    GgufArray alpha{GgufValue::f32(0.0f), GgufValue::f32(0.5f), GgufValue::f32(1.0f)};
    o.hparams.emplace_back("reasoning_effort.alpha", GgufValue::arr(std::move(alpha)));
    o.hparams.emplace_back("reasoning_effort.default", GgufValue::str("high"));
    o.hparams.emplace_back("reasoning_effort.layers", raon_u32_array(s.effort_layers));
  }
  const std::uint64_t E = s.E, W = s.H * s.D, N = s.N, M = 2 * N + (N - 1) * (N - 1);
  auto& t = o.tensors;
  auto add = [&](std::string name, std::vector<std::uint64_t> dims, bool keep = false) {
    t.push_back({std::move(name), std::move(dims), keep});
  };
  add("token_embd.weight", {E, 0});
  add("output_norm.weight", {E}, true);
  add("output.weight", {E, 0});
  for (std::uint32_t i = 0; i < n; ++i) {
    auto b = [&](std::string_view stem) { return "blk." + std::to_string(i) + "." + std::string(stem) + ".weight"; };
    const std::string p = "blk." + std::to_string(i) + ".";
    if (s.kinds[i] == 0) {
      add(b("attn_q"), {E, W});
      add(b("attn_k"), {E, W});
      add(b("attn_v"), {E, W});
      add(b("ssm_conv1d_q"), {4, W}, true);
      add(b("ssm_conv1d_k"), {4, W}, true);
      add(b("ssm_conv1d_v"), {4, W}, true);
      add(b("ssm_f_a"), {E, s.f_rank});
      add(b("ssm_f_b"), {s.f_rank, W});
      add(b("ssm_beta"), {E, s.H});
      add(b("ssm_rda"), {E, s.H});
      add(p + "ssm_a", {s.H}, true);
      add(p + "ssm_dt.bias", {W}, true);
      add(b("ssm_g"), {E, W});
      add(b("ssm_norm"), {s.D}, true);
      add(b("attn_output"), {W, E});
    } else {
      add(b("attn_k_b"), {s.K - s.R, s.H * s.L});
      add(b("attn_v_b"), {s.L, s.H * s.V});
      add(b("attn_q_a"), {E, s.Q});
      add(b("attn_q_a_norm"), {s.Q}, true);
      add(b("attn_q_b"), {s.Q, s.H * s.K});
      add(b("attn_kv_a_mqa"), {E, s.L + s.R});
      add(b("attn_kv_a_norm"), {s.L}, true);
      add(b("attn_gate"), {E, s.H * s.V});
      add(b("attn_output"), {s.H * s.V, E});
    }
    if (i < s.dense) {
      add(b("ffn_gate"), {E, s.F_dense});
      add(b("ffn_up"), {E, s.F_dense});
      add(b("ffn_down"), {s.F_dense, E});
    } else {
      if (s.shared != 0) {
        add(b("ffn_gate_shexp"), {E, s.S});
        add(b("ffn_up_shexp"), {E, s.S});
        add(b("ffn_down_shexp"), {s.S, E});
      }
      bool steered = false;
      for (std::uint32_t l : s.effort_layers) steered = steered || (s.effort && l == i);
      if (steered) add(b("ffn_effort_steer"), {E}, true);
      add(b("ffn_gate_inp"), {E, s.experts}, true);
      add(p + "exp_probs_b.bias", {s.experts}, true);
      add(b("ffn_gate_exps"), {E, s.F, s.experts});
      add(b("ffn_up_exps"), {E, s.F, s.experts});
      add(b("ffn_down_exps"), {s.F, E, s.experts});
    }
    for (std::string_view site : {"hc_attn", "hc_ffn"}) {
      add(p + std::string(site) + "_fn.weight", {N * E, M});
      add(p + std::string(site) + "_base.weight", {M}, true);
      add(p + std::string(site) + "_scale.weight", {4}, true);
    }
    add(b("attn_norm"), {E}, true);
    add(b("ffn_norm"), {E}, true);
  }
  o.weight_range = 0.3f;
  return o;
}

// The benchmark's shape (bench/raon; a few hundred MB in Q8_0): width 1024,
// eight blocks alternating RDA and MLA, 8 heads, RDA heads of 128, four
// hyper-connection streams, a dense first block of 2048, 16 experts of 512
// with 4 used and a shared expert of 512, effort steering on block 7.
inline RaonShape raon_bench_shape() {
  RaonShape s;
  s.kinds = {0, 1, 0, 1, 0, 1, 0, 1};
  s.dense = 1;
  s.E = 1024, s.H = 8, s.D = 128, s.Q = 512, s.L = 256, s.R = 64, s.K = 192, s.V = 128, s.N = 4;
  s.experts = 16, s.used = 4, s.F = 512, s.F_dense = 2048, s.shared = 1, s.S = 512, s.f_rank = 32, s.ctx = 8192;
  s.effort_layers = {7};
  return s;
}

// The keys and tensors of the benchmark's DFlash draft file for a target of
// width E (a multiple of 32) with S streams, at least 8 blocks and a
// vocabulary of n_vocab: two layers of 8 heads of 128 over 2 key/value
// heads, a network of 2048, convolutions of 3 taps in groups of 16, a
// selector of rank 64 choosing among 16, blocks of 8, capturing the target's
// blocks 1, 3, 5 and 7 (the file counts from 1); the mask token is the last
// id. Q8_0 matrices.
inline fixture::GgufBuilder raon_bench_draft_builder(std::uint64_t E, std::uint64_t S, std::uint64_t n_vocab) {
  const std::uint64_t layers = 2, H = 8, Hkv = 2, hd = 128, F = 2048, conv = 3, group = 16, rank = 64;
  const std::vector<std::uint32_t> captured = {2, 4, 6, 8};
  fixture::FamilyModelOptions o;
  o.arch = "dflash";
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  o.seed = 11;
  o.hparams = {
      {"block_count", GgufValue::u32(layers)},
      {"embedding_length", GgufValue::u32(static_cast<std::uint32_t>(E))},
      {"attention.head_count", GgufValue::u32(H)},
      {"attention.head_count_kv", GgufValue::u32(Hkv)},
      {"attention.key_length", GgufValue::u32(hd)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"rope.freq_base", GgufValue::f32(10000000.0f)},
      {"block_size", GgufValue::u32(8)},
      {"conv_kernel_size", GgufValue::u32(conv)},
      {"conv_group_size", GgufValue::u32(group)},
      {"attention.sliding_window", GgufValue::u32(2048)},
      {"target_layers", raon_u32_array(captured)},
      {"selector_rank", GgufValue::u32(rank)},
      {"selector_top_k", GgufValue::u32(16)},
  };
  auto& t = o.tensors;
  const std::uint64_t taps = 2 * conv * (E / group);
  t.push_back({"fc.weight", {captured.size() * S * E, E}});
  t.push_back({"enc.output_norm.weight", {E}, true});
  t.push_back({"output_norm.weight", {E}, true});
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    for (const char* site : {"attn", "ffn"}) {
      t.push_back({p + site + "_conv_base", {2 * conv * E}, true});
      t.push_back({p + site + "_conv_proj.weight", {E, taps}});
    }
    t.push_back({p + "attn_norm.weight", {E}, true});
    t.push_back({p + "attn_q.weight", {E, H * hd}});
    t.push_back({p + "attn_k.weight", {E, Hkv * hd}});
    t.push_back({p + "attn_v.weight", {E, Hkv * hd}});
    t.push_back({p + "attn_q_norm.weight", {hd}, true});
    t.push_back({p + "attn_k_norm.weight", {hd}, true});
    t.push_back({p + "attn_output.weight", {H * hd, E}});
    t.push_back({p + "ffn_norm.weight", {E}, true});
    t.push_back({p + "ffn_gate.weight", {E, F}});
    t.push_back({p + "ffn_up.weight", {E, F}});
    t.push_back({p + "ffn_down.weight", {F, E}});
  }
  t.push_back({"selector_hidden.weight", {E, rank}});
  t.push_back({"selector_predecessor.weight", {rank, n_vocab}});
  t.push_back({"selector_successor.weight", {rank, n_vocab}});
  fixture::GgufBuilder b = fixture::family_model_builder(o);
  b.kv("tokenizer.ggml.mask_token_id", GgufValue::u32(static_cast<std::uint32_t>(n_vocab - 1)));
  return b;
}

}  // namespace torvex::test
