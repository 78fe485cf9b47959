// A tiny raon1 model for the tests: blocks RDA (dense), MLA, RDA and MLA
// (the last two with experts, the last one steered by the effort table),
// 2 heads, RDA heads of 16 values, MLA with a query latent of 16, a key and
// value latent of 16, 8 shared key values, keys of 24 and values of 16,
// hyper-connection streams, 4 experts of which 2 are used and one shared
// expert of another width.
#pragma once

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

}  // namespace torvex::test
