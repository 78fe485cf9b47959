// A tiny deepseek41 model for the tests: four layers (plain attention;
// compressing key source of code 1 without a gate; gated key source of code
// 2; a code-2 layer sharing layer 2's compressed rows), the n-gram memory on
// layers 1 and 3, 4 heads of 16 values (8 rotated), two output groups, 4
// routed experts of which 2 are used plus a shared one, clamps that bite on
// some layers, a window of 3 positions and YaRN on the compressing layers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"
#include "support/gguf_lists.hpp"

namespace torvex::test {

// Turns a handful of sizes into the metadata and tensor list from which the tests write a small
// GGUF model. A test adjusts the shape first, and deepseek_options derives keys and tensor
// dimensions from the same numbers, so that both agree; a test that wants a refusal edits the
// returned options afterwards. The n-gram tables are laid out before the tensors, because their
// total row count sizes the embedding table.
struct DeepseekShape {
  std::vector<std::uint32_t> codes{0, 1, 2, 2};
  std::vector<std::uint32_t> kv_sources{1, 2};
  std::vector<std::uint32_t> index_sources{1, 2};
  // Both clamp lists hold one value per layer, so a shape with fewer or more codes needs lists to
  // match; 0 means no clamp.
  std::vector<float> clamp_exp{0.0f, 0.05f, 10.0f, 0.05f};
  std::vector<float> clamp_shexp{0.0f, 0.05f, 0.08f, 10.0f};
  // rot must be even and no wider than d, and groups must divide H * d evenly, or the loader
  // refuses the file or the output matrices lose columns.
  std::uint32_t E = 32, H = 4, d = 16, rot = 8, q_lora = 16, groups = 2, out_lora = 8, window = 3;
  std::uint32_t experts = 4, used = 2, F = 16, shared = 1;
  bool weights_norm = true;
  bool engram = true;
  std::vector<std::uint32_t> ple_layers{1, 3};
  // The memory vector joins (ngram - 1) orders x heads x ple_width values: 2 * 2 * 8 = 32 by
  // default.
  std::uint32_t ngram = 3, heads = 2, ple_width = 8;
};

// Built once on first use; the returned reference stays valid for the whole run.
inline const std::vector<std::string>& deepseek_special_tokens() {
  static const std::vector<std::string> t = {"<｜begin▁of▁sentence｜>", "<｜end▁of▁sentence｜>", "<｜User｜>",
                                             "<｜Assistant｜>", "<｜System｜>", "<think>", "</think>"};
  return t;
}

// Keys are kept without the architecture prefix and tensors under their full names, which is how
// the tests find an entry to replace or drop.
inline fixture::FamilyModelOptions deepseek_options(const DeepseekShape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = "deepseek41";
  o.vocabulary = fixture::FamilyVocabulary::Small;
  o.special_tokens = deepseek_special_tokens();
  o.stop_tokens = {"<｜end▁of▁sentence｜>"};
  o.weight_range = 0.3f;
  const std::uint32_t n = static_cast<std::uint32_t>(s.codes.size());
  // Counted only after the vocabulary kind and special tokens are set, since the options are what
  // the count is taken from; it fixes the token map's length.
  const std::uint32_t vocab = static_cast<std::uint32_t>(fixture::family_vocab_tokens(o).size());
  // This assignment replaces the whole list, so the n-gram keys can only be appended after it.
  o.hparams = {
      {"block_count", GgufValue::u32(n)},
      {"context_length", GgufValue::u32(4096)},
      {"attention.compress_ratios", u32_list(s.codes)},
      {"attention.kv_source_layers", u32_list(s.kv_sources)},
      {"attention.indexer.source_layers", u32_list(s.index_sources)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"attention.head_count", GgufValue::u32(s.H)},
      {"attention.key_length", GgufValue::u32(s.d)},
      {"rope.dimension_count", GgufValue::u32(s.rot)},
      {"attention.q_lora_rank", GgufValue::u32(s.q_lora)},
      {"attention.output_group_count", GgufValue::u32(s.groups)},
      {"attention.output_lora_rank", GgufValue::u32(s.out_lora)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"attention.sliding_window", GgufValue::u32(s.window)},
      {"hyper_connection.count", GgufValue::u32(4)},
      {"hyper_connection.epsilon", GgufValue::f32(1e-6f)},
      {"hyper_connection.sinkhorn_iterations", GgufValue::u32(3)},
      {"expert_count", GgufValue::u32(s.experts)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"expert_feed_forward_length", GgufValue::u32(s.F)},
      {"expert_shared_count", GgufValue::u32(s.shared)},
      {"expert_gating_func", GgufValue::u32(3)},
      {"expert_weights_norm", GgufValue::boolean(s.weights_norm)},
      {"expert_weights_scale", GgufValue::f32(1.5f)},
      {"swiglu_clamp_exp", f32_list(s.clamp_exp)},
      {"swiglu_clamp_shexp", f32_list(s.clamp_shexp)},
      {"rope.freq_base", GgufValue::f32(10000.0f)},
      {"attention.compress_rope_freq_base", GgufValue::f32(160000.0f)},
      {"rope.scaling.factor", GgufValue::f32(4.0f)},
      {"rope.scaling.original_context_length", GgufValue::u32(64)},
      {"rope.scaling.yarn_beta_fast", GgufValue::f32(32.0f)},
      {"rope.scaling.yarn_beta_slow", GgufValue::f32(1.0f)},
      {"attention.indexer.head_count", GgufValue::u32(2)},
      {"attention.indexer.key_length", GgufValue::u32(8)},
      {"attention.indexer.top_k", GgufValue::u32(4)},
  };
  std::uint64_t table_rows = 0;
  if (s.engram) {
    const std::uint32_t L = static_cast<std::uint32_t>(s.ple_layers.size());
    std::vector<std::uint32_t> mult, offsets, sizes;
    // One multiplier per layer and context token, 2 * 3 = 6 by default: 1000003, then 2000006 + 7
    // = 2000013, and so on.
    for (std::uint32_t j = 0; j < L * s.ngram; ++j) mult.push_back(1000003u * (j + 1) + 7u * j);
    std::uint32_t at = 0;
    // Orders start at two tokens, hence ngram - 1: the default shape has 2 * 2 * 2 = 8 heads,
    // numbered layer first, then order, then head.
    for (std::uint32_t c = 0; c < L * (s.ngram - 1) * s.heads; ++c) {
      const std::uint32_t size = 5 + c % 3;
      // Heads lie back to back: sizes 5, 6, 7, 5, 6, 7, 5, 6 give offsets 0, 5, 11, 18, 23, 29,
      // 36, 41 and 47 rows in total.
      offsets.push_back(at);
      sizes.push_back(size);
      at += size;
    }
    table_rows = at;
    GgufArray map;
    // Every seventh token unmapped; the rest fold onto 40 memory ids.
    for (std::uint32_t t = 0; t < vocab; ++t) map.push_back(GgufValue::i32(t % 7 == 3 ? -1 : static_cast<std::int32_t>(t % 40)));
    o.hparams.push_back({"ple.layers", u32_list(s.ple_layers)});
    o.hparams.push_back({"ple.ngram_size", GgufValue::u32(s.ngram)});
    o.hparams.push_back({"ple.heads_per_ngram", GgufValue::u32(s.heads)});
    o.hparams.push_back({"ple.layer_multipliers", u32_list(mult)});
    o.hparams.push_back({"ple.head_offsets", u32_list(offsets)});
    o.hparams.push_back({"ple.head_vocab_sizes", u32_list(sizes)});
    o.hparams.push_back({"engram.token_map", GgufValue::arr(std::move(map))});
    // The pad token has to be mapped itself; 2 % 7 is 2, so it keeps memory id 2.
    o.hparams.push_back({"engram.pad_token_id", GgufValue::u32(2)});
    o.hparams.push_back({"embedding_length_per_layer_input", GgufValue::u32(s.ple_width)});
  }
  const std::uint64_t E = s.E, Hd = s.H * s.d, W = 24;
  o.tensors = {{"token_embd.weight", {E, 0}}, {"output_norm.weight", {E}}, {"output.weight", {E, 0}}};
  if (s.engram) o.tensors.push_back({"per_layer_token_embd.weight", {s.ple_width, table_rows}});
  for (std::uint32_t i = 0; i < n; ++i) {
    auto t = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false) {
      o.tensors.push_back({"blk." + std::to_string(i) + "." + name, std::move(dims), f32});
    };
    const bool kv_source = std::find(s.kv_sources.begin(), s.kv_sources.end(), i) != s.kv_sources.end();
    const bool idx_source = std::find(s.index_sources.begin(), s.index_sources.end(), i) != s.index_sources.end();
    t("attn_norm.weight", {E});
    t("attn_sinks.weight", {s.H});
    t("attn_q_a.weight", {E, s.q_lora});
    t("attn_q_a_norm.weight", {s.q_lora});
    t("attn_q_b.weight", {s.q_lora, Hd});
    t("attn_kv.weight", {E, s.d});
    t("attn_kv_a_norm.weight", {s.d});
    // Each group reads its own share of the head outputs: 64 / 2 = 32 inputs, with the groups' 8
    // low-rank outputs stacked to 16.
    t("attn_output_a.weight", {Hd / s.groups, s.out_lora * s.groups});
    t("attn_output_b.weight", {s.out_lora * s.groups, E});
    for (const char* site : {"attn", "ffn"}) {
      t(std::string("hc_") + site + "_fn.weight", {4 * E, W});
      t(std::string("hc_") + site + "_base.weight", {W}, true);
      t(std::string("hc_") + site + "_scale.weight", {3}, true);
    }
    if (kv_source) {
      t("attn_compressor_kv.weight", {E, s.d});
      t("attn_compressor_norm.weight", {s.d});
      // Only code 2 merges several rows into one and so needs gate weights.
      if (s.codes[i] == 2) t("attn_compressor_gate.weight", {E, s.d});
      t("indexer.attn_k.weight", {s.d, 8});
      t("indexer.k_norm.weight", {8});
    }
    if (idx_source) {
      // The literal 2 and 8 repeat the indexer head count and key length set above and must change
      // with them.
      t("indexer.attn_q_b.weight", {s.q_lora, 2 * 8});
      t("indexer.proj.weight", {E, 2});
    }
    // ple_layers keeps its default when the memory is switched off, so the flag has to be tested
    // too.
    if (s.engram && std::find(s.ple_layers.begin(), s.ple_layers.end(), i) != s.ple_layers.end()) {
      // Takes the joined memory vector, 32 values by default, to 5 * 32 = 160.
      t("engram_kv.weight", {(s.ngram - 1) * s.heads * s.ple_width, 5 * E});
      t("engram_gate.weight", {E, 4}, true);
    }
    t("ffn_gate_inp.weight", {E, s.experts}, true);
    t("exp_probs_b.bias", {s.experts}, true);
    t("ffn_norm.weight", {E});
    // Routed experts are stacked along the last dimension, one slice each, whereas the shared
    // experts below form a single matrix of shared * F rows.
    t("ffn_gate_exps.weight", {E, s.F, s.experts});
    t("ffn_down_exps.weight", {s.F, E, s.experts});
    t("ffn_up_exps.weight", {E, s.F, s.experts});
    t("ffn_gate_shexp.weight", {E, s.shared * s.F});
    t("ffn_down_shexp.weight", {s.shared * s.F, E});
    t("ffn_up_shexp.weight", {E, s.shared * s.F});
  }
  return o;
}

}  // namespace torvex::test
