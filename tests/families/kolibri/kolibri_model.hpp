// A tiny zuzuzur1 model for the tests: four layers (sliding dense; full with
// the indexer and its own keys; full sharing layer 1's keys; sliding with
// experts), 4 query heads over 2 K/V heads of 16 values, 4 experts of which
// 2 are used, a window of 8 positions, key selection from position 140 on
// (top_k 4, blocks of 16, 3 candidate blocks).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"

namespace torvex::test {

// The four vectors run in parallel, one entry per layer. The length of sliding sets the block
// count, and kv_source is read at each of those indices, so a changed layer count means changing
// all four together.
struct KolibriShape {
  std::vector<std::uint32_t> sliding{1, 0, 0, 1};
  std::vector<std::uint32_t> indexer{0, 1, 0, 0};
  // An entry equal to its own index means the layer has its own keys and values. Layer 2 names
  // layer 1, so it gets no K/V tensors below.
  std::vector<std::uint32_t> kv_source{0, 1, 1, 3};
  std::uint32_t dense = 1;
  std::uint32_t E = 32, d = 16, H = 4, Hkv = 2, experts = 4, used = 2, F = 16, F_dense = 32, window = 8;
  std::uint32_t top_k = 4, block = 16, blocks = 3, ctx = 4096;
};

inline GgufValue u32_array(const std::vector<std::uint32_t>& v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

// Metadata and tensor list are both derived from the one shape, so a test that changes a field
// gets a file whose keys and dimensions still agree.
inline fixture::FamilyModelOptions kolibri_options(const KolibriShape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = "zuzuzur1";
  const std::uint32_t n = static_cast<std::uint32_t>(s.sliding.size());
  o.hparams = {
      {"block_count", GgufValue::u32(n)},
      {"attention.sliding_window_pattern", u32_array(s.sliding)},
      {"attention.indexer.types", u32_array(s.indexer)},
      {"attention.kv_source_map", u32_array(s.kv_source)},
      {"attention.key_length", GgufValue::u32(s.d)},
      {"attention.value_length", GgufValue::u32(s.d)},
      {"rope.dimension_count", GgufValue::u32(s.d)},
      {"attention.head_count", GgufValue::u32(s.H)},
      {"attention.head_count_kv", GgufValue::u32(s.Hkv)},
      {"expert_gating_func", GgufValue::u32(2)},
      {"expert_shared_count", GgufValue::u32(1)},
      {"expert_weights_norm", GgufValue::boolean(false)},
      {"context_length", GgufValue::u32(s.ctx)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"rope.freq_base", GgufValue::f32(10000.0f)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"expert_count", GgufValue::u32(s.experts)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"leading_dense_block_count", GgufValue::u32(s.dense)},
      {"attention.sliding_window", GgufValue::u32(s.window)},
      {"attention.indexer.top_k", GgufValue::u32(s.top_k)},
      {"attention.indexer.candidate_block_size", GgufValue::u32(s.block)},
      {"attention.indexer.candidate_top_k_blocks", GgufValue::u32(s.blocks)},
  };
  // With the default shape q is 4 * 16 = 64 and kv is 2 * 16 = 32: the query projection is twice
  // as wide as the key and value ones.
  const std::uint64_t E = s.E, q = s.H * s.d, kv = s.Hkv * s.d;
  o.tensors = {{"token_embd.weight", {E, 0}}, {"output_norm.weight", {E}}, {"output.weight", {E, 0}}};
  for (std::uint32_t i = 0; i < n; ++i) {
    // Defined inside the loop because it captures i: a tensor is named for the current block, such
    // as blk.2.attn_q.weight.
    auto t = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false) {
      o.tensors.push_back({"blk." + std::to_string(i) + "." + name, std::move(dims), f32});
    };
    // With dense = 1 block 0 alone takes the plain feed-forward tensors; blocks 1 to 3 get the
    // router, the expert stacks and the shared expert.
    if (i < s.dense) {
      t("ffn_gate.weight", {E, s.F_dense});
      t("ffn_up.weight", {E, s.F_dense});
      t("ffn_down.weight", {s.F_dense, E});
    } else {
      t("ffn_gate_inp.weight", {E, s.experts}, true);
      t("exp_probs_b.bias", {s.experts}, true);
      // The experts of a block share one tensor with the expert index as last dimension, here 32 x
      // 16 x 4. The down stack swaps the first two.
      t("ffn_gate_exps.weight", {E, s.F, s.experts});
      t("ffn_up_exps.weight", {E, s.F, s.experts});
      t("ffn_down_exps.weight", {s.F, E, s.experts});
      t("ffn_gate_shexp.weight", {E, s.F});
      t("ffn_up_shexp.weight", {E, s.F});
      t("ffn_down_shexp.weight", {s.F, E});
    }
    t("attn_norm.weight", {E});
    t("attn_q.weight", {E, q});
    // The norm has the width of one head, 16 values, and not the 64 of the whole projection; the
    // same holds for attn_k_norm.
    t("attn_q_norm.weight", {s.d});
    // Layers 0, 1 and 3 pass this test. Layer 2 still has its own query, output and norm tensors.
    if (s.kv_source[i] == i) {
      t("attn_k.weight", {E, kv});
      t("attn_v.weight", {E, kv});
      t("attn_k_norm.weight", {s.d});
    }
    t("attn_output.weight", {q, E});
    t("post_attention_norm.weight", {E});
    t("ffn_norm.weight", {E});
    t("post_ffw_norm.weight", {E});
  }
  o.vocabulary = fixture::FamilyVocabulary::Small;
  o.special_tokens = {"<|im_start|>", "<|im_end|>"};
  // The stop token has to be one of the special tokens listed just above, spelled the same way.
  o.stop_tokens = {"<|im_end|>"};
  o.weight_range = 0.3f;
  return o;
}

}  // namespace torvex::test
