// A tiny hy_v4_flash model for the tests: five blocks in the file, the last a
// prediction block the engine does not run; block 0 sliding and dense with
// an engram, block 1 full with the indexer and experts, block 2 full with
// experts and an engram and fewer heads, block 3 sliding with experts. 32
// wide streams, heads of 24 query values (8 rotated) over a latent of 16,
// 4 experts of which 2 are used, an indexer pooling 4 positions and choosing
// 2 blocks by score, an engram of bigrams and trigrams with 2 heads each;
// the head's hyper-connection site is the short one it reads, block 2's the
// long one a model may carry.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"
#include "support/gguf_lists.hpp"

namespace torvex::test {

struct Hy4Shape {
  std::vector<std::uint32_t> sliding{1, 0, 0, 1, 0};
  std::vector<std::uint32_t> heads{4, 4, 2, 4, 4};
  std::vector<float> clamp{0.0f, 7.0f, 0.0f, 7.0f, 0.0f};
  std::vector<std::uint32_t> indexer_layers{1};
  std::vector<std::uint32_t> engram_layers{0, 2};
  std::uint32_t nextn = 1, dense = 1;
  std::uint32_t E = 32, D = 24, R = 8, L = 16, Dv = 16, Q = 24, window = 6;
  std::uint32_t experts = 4, used = 2, r = 16, F = 16, Fs = 16, Fd = 32;
  std::uint32_t kpool = 4, top_k = 12, P = 16, Hi = 2;
  std::uint32_t ngram = 3, engram_heads = 2, engram_width = 8, head_rows = 5;
  std::uint32_t ctx = 4096;
  bool engram = true, indexer = true;
};

// The benchmark's shape (bench/hy4; a few hundred MB in Q8_0): width 1024,
// eight blocks alternating sliding (window 512) and full ones with the
// indexer (4 heads of 128, pools of 4 positions, a budget of 512), then a
// prediction block; 8 heads of 192 query values (64 rotated) over a latent
// of 256, values of 128, a query rank of 512; a dense first block of 2048,
// then 32 experts of 512 in a rank of 512 with 4 used and a shared expert of
// 1024; engrams on blocks 0 and 4 (bigrams and trigrams, 4 heads each, rows
// of 64, 4096 rows a head).
inline Hy4Shape hy4_bench_shape() {
  Hy4Shape s;
  s.sliding = {1, 0, 1, 0, 1, 0, 1, 0, 0};
  s.heads.assign(s.sliding.size(), 8);
  s.clamp.assign(s.sliding.size(), 7.0f);
  s.clamp[0] = 0.0f;
  s.indexer_layers = {1, 3, 5, 7};
  s.engram_layers = {0, 4};
  s.nextn = 1, s.dense = 1;
  s.E = 1024, s.D = 192, s.R = 64, s.L = 256, s.Dv = 128, s.Q = 512, s.window = 512;
  s.experts = 32, s.used = 4, s.r = 512, s.F = 512, s.Fs = 1024, s.Fd = 2048;
  s.kpool = 4, s.top_k = 512, s.P = 128, s.Hi = 4;
  s.ngram = 3, s.engram_heads = 4, s.engram_width = 64, s.head_rows = 4096;
  s.ctx = 8192;
  return s;
}

inline fixture::FamilyModelOptions hy4_options(const Hy4Shape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = "hy_v4_flash";
  o.vocabulary = fixture::FamilyVocabulary::Small;
  o.special_tokens = {"<｜hy_start:opensource｜>", "<｜hy_middle:opensource｜>", "<｜hy_end:opensource｜>",
                      "<｜reasoning_mode:opensource｜>"};
  o.stop_tokens = {"<｜hy_end:opensource｜>"};
  o.weight_range = 0.3f;
  const std::uint32_t blocks = static_cast<std::uint32_t>(s.sliding.size());
  o.hparams = {
      {"block_count", GgufValue::u32(blocks)},
      {"nextn_predict_layers", GgufValue::u32(s.nextn)},
      {"attention.head_count", u32_list(s.heads)},
      {"attention.sliding_window_pattern", u32_list(s.sliding)},
      {"swiglu_clamp_exp", f32_list(s.clamp)},
      {"hyper_connection.count", GgufValue::u32(4)},
      {"expert_gating_func", GgufValue::u32(2)},
      {"expert_shared_count", GgufValue::u32(1)},
      {"attention.head_count_kv", GgufValue::u32(1)},
      {"context_length", GgufValue::u32(s.ctx)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"attention.sliding_window", GgufValue::u32(s.window)},
      {"attention.key_length_mla", GgufValue::u32(s.D)},
      {"attention.value_length_mla", GgufValue::u32(s.Dv)},
      {"attention.kv_lora_rank", GgufValue::u32(s.L)},
      {"rope.dimension_count", GgufValue::u32(s.R)},
      {"rope.freq_base", GgufValue::f32(10000.0f)},
      {"rope.freq_base_swa", GgufValue::f32(1000.0f)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"hyper_connection.epsilon", GgufValue::f32(1e-3f)},
      {"hyper_connection.magnitude", GgufValue::f32(2.0f)},
      {"expert_count", GgufValue::u32(s.experts)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"expert_weights_scale", GgufValue::f32(1.5f)},
      {"expert_weights_norm", GgufValue::boolean(true)},
      {"leading_dense_block_count", GgufValue::u32(s.dense)},
  };
  if (s.indexer) {
    o.hparams.push_back({"attention.indexer.kpool", GgufValue::u32(s.kpool)});
    o.hparams.push_back({"attention.indexer.top_k", GgufValue::u32(s.top_k)});
    o.hparams.push_back({"attention.indexer.kpool_select_tail", GgufValue::boolean(true)});
  }
  const std::uint64_t vocab = fixture::family_vocab_tokens(o).size();
  const std::uint32_t orders = s.ngram - 1;
  const std::uint32_t hash_heads = orders * static_cast<std::uint32_t>(s.engram_layers.size()) * s.engram_heads;
  if (s.engram) {
    std::vector<std::uint32_t> mult, offsets, sizes;
    for (std::uint32_t i = 0; i < s.engram_layers.size() * s.ngram; ++i) mult.push_back(1000003u * (i + 1) + 7u * i);
    for (std::uint32_t e = 0; e < hash_heads; ++e) {
      offsets.push_back(e * s.head_rows);
      sizes.push_back(s.head_rows - (e % 2));
    }
    GgufArray map;
    // Some tokens have no engram id; the rest fold onto 50 ids.
    for (std::uint64_t t = 0; t < vocab; ++t)
      map.push_back(GgufValue::i32(t >= 10 && t < 13 ? -1 : static_cast<std::int32_t>(t % 50)));
    o.hparams.push_back({"ple.layers", u32_list(s.engram_layers)});
    o.hparams.push_back({"ple.layer_multipliers", u32_list(mult)});
    o.hparams.push_back({"ple.head_offsets", u32_list(offsets)});
    o.hparams.push_back({"ple.head_vocab_sizes", u32_list(sizes)});
    o.hparams.push_back({"ple.ngram_size", GgufValue::u32(s.ngram)});
    o.hparams.push_back({"ple.heads_per_ngram", GgufValue::u32(s.engram_heads)});
    o.hparams.push_back({"embedding_length_per_layer_input", GgufValue::u32(s.engram_width)});
    o.hparams.push_back({"engram.token_map", GgufValue::arr(std::move(map))});
    o.hparams.push_back({"engram.pad_token_id", GgufValue::u32(1)});
  }

  const std::uint64_t E = s.E;
  // A site of `logits` mixing rows, as many base values and `scales` scales.
  auto hc = [&](const std::string& prefix, std::uint64_t logits = 8, std::uint64_t scales = 2) {
    o.tensors.push_back({prefix + "_fn.weight", {4 * E, logits}});
    o.tensors.push_back({prefix + "_base.weight", {logits}, true});
    o.tensors.push_back({prefix + "_scale.weight", {scales}, true});
  };
  o.tensors = {{"token_embd.weight", {E, 0}}, {"output_norm.weight", {E}}, {"output.weight", {E, 0}}};
  hc("output_hc", 4, 1);  // the head reads 4 logits and 1 scale
  if (s.engram)
    o.tensors.push_back({"per_layer_token_embd.weight", {s.engram_width, std::uint64_t{hash_heads} * s.head_rows}});
  for (std::uint32_t i = 0; i + s.nextn < blocks; ++i) {
    auto t = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false) {
      o.tensors.push_back({"blk." + std::to_string(i) + "." + name, std::move(dims), f32});
    };
    const std::uint64_t H = s.heads[i];
    if (i < s.dense) {
      t("ffn_gate.weight", {E, s.Fd});
      t("ffn_up.weight", {E, s.Fd});
      t("ffn_down.weight", {s.Fd, E});
    } else {
      t("ffn_gate_inp.weight", {E, s.experts}, true);
      t("exp_probs_b.bias", {s.experts}, true);
      t("ffn_gate_exps.weight", {s.r, s.F, s.experts});
      t("ffn_up_exps.weight", {s.r, s.F, s.experts});
      t("ffn_down_exps.weight", {s.F, s.r, s.experts});
      t("ffn_routed_down.weight", {E, s.r});
      t("ffn_routed_up.weight", {s.r, E});
      t("ffn_gate_shexp.weight", {E, s.Fs});
      t("ffn_up_shexp.weight", {E, s.Fs});
      t("ffn_down_shexp.weight", {s.Fs, E});
    }
    bool engram = false;
    for (std::uint32_t l : s.engram_layers) engram |= s.engram && l == i;
    if (engram) {
      const std::uint64_t gathered = std::uint64_t{orders} * s.engram_heads * s.engram_width;
      t("engram_gate.weight", {4 * E}, true);
      t("engram_hc_scale.weight", {4 * E}, true);
      t("engram_kv.weight", {gathered, 5 * E});
      t("engram_kv_b.weight", {5 * E}, true);
      t("engram_lookup_norm.weight", {gathered}, true);
      t("engram_pre_gamma.weight", {E}, true);
    }
    bool indexer = false;
    for (std::uint32_t l : s.indexer_layers) indexer |= l == i;
    if (indexer) {
      t("indexer.attn_k.weight", {E, s.P});
      t("indexer.k_norm.weight", {s.P});
      t("indexer_compressor_value.weight", {s.P, s.P});
      t("indexer_compressor_gate.weight", {s.P, s.P});
      t("indexer_compressor_ape.weight", {std::uint64_t{s.kpool} * s.P}, true);
      t("indexer_compressor_norm.weight", {s.P});
      t("indexer.attn_q_b.weight", {s.Q, std::uint64_t{s.Hi} * s.P});
      t("indexer.proj.weight", {E, s.Hi});
    }
    // Block 2's sites carry 24 mixing rows and 3 scales, of which the first
    // 8 and 2 act.
    hc("blk." + std::to_string(i) + ".hc_attn", i == 2 ? 24 : 8, i == 2 ? 3 : 2);
    hc("blk." + std::to_string(i) + ".hc_ffn", i == 2 ? 24 : 8, i == 2 ? 3 : 2);
    t("attn_norm.weight", {E});
    t("attn_q_a.weight", {E, s.Q});
    t("attn_q_a_norm.weight", {s.Q});
    t("attn_q_b.weight", {s.Q, H * s.D});
    t("attn_kv_a_mqa.weight", {E, std::uint64_t{s.L} + s.R});
    t("attn_kv_a_norm.weight", {s.L});
    t("attn_k_b.weight", {std::uint64_t{s.D} - s.R, H * s.L});
    t("attn_v_b.weight", {s.L, H * s.Dv});
    t("attn_sinks.weight", {H}, true);
    t("attn_gate.weight", {E, H * s.Dv});
    t("attn_output.weight", {H * s.Dv, E});
    t("post_attention_norm.weight", {E});
    t("ffn_norm.weight", {E});
    t("post_ffw_norm.weight", {E});
  }
  return o;
}

}  // namespace torvex::test
