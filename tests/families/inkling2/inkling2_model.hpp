// Tiny inkling2 models for the tests, in both metadata dialects: five
// physical layers (sliding, full, sliding, full, sliding) with a looped core
// of layers 1 and 2 run three times, blocks of two layers, a window of four
// positions, relative bias, short convolutions with dynamic taps on the full
// layers, 4 query heads over 2 K/V heads of 32 values, 4 experts of which 2
// are used, the soft-cap, and the attention-residual queries of one and of
// three rows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "support/family_model.hpp"

namespace torvex::test {

// Turns a small set of shape numbers into the metadata keys and tensor list from which the test
// fixture can write a model. The shape is read once, front to back: vocabulary and special tokens
// first, then the per-layer pattern, then the hparams, then the tensors of each physical layer and
// of the loop. The dialect flag decides the architecture name, the loop keys, the loop tensor
// names and whether the metadata counts the looped layers once or once for each pass. Sizes are
// derived from the shape, but some layer indices and the expert scale values are literals that fit
// the default shape, so a test that changes the layer count or N must look at those too.
struct Inkling2Shape {
  // With the default shape the newer dialect writes a block_count of 9 and the older one 5, though
  // both carry tensors for the same five physical layers.
  bool own_dialect = true;  // "inkling2" (newer loop tensors) or "inkling2_loop" (older)
  // One entry for each physical layer, nonzero for sliding. Its length is the physical layer
  // count.
  std::vector<std::uint32_t> swa{1, 0, 1, 0, 1};
  // The core is half-open: 1 to 3 means layers 1 and 2. loops counts the first pass too, so it
  // must be at least 1, or the unsigned loops - 1 below wraps around.
  std::uint32_t core_start = 1, core_end = 3, loops = 3;
  std::uint32_t E = 64, H = 4, G = 2, hd = 32, R = 4, X = 6, L = 3, N = 4, used = 2, F = 32, W = 4, M = 8;
  std::uint32_t block = 2, ctx = 4096;
  float softcap = 30.0f;
  bool scales = true;  // per-expert scale tensors on layer 1
  std::uint32_t unpadded_cut = 0;  // vocab_size_unpadded = vocabulary - this (0: none)
  QuantType matrix_type = QuantType::F32;
  bool f32_flagged = false;  // the expert stacks, attn_rel and attn_sink_proj stay F32
};

inline GgufValue ink_u32_array(const std::vector<std::uint32_t>& v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

// Callers may alter the returned options before a file is written from them; nothing here touches
// the disk.
inline fixture::FamilyModelOptions inkling2_options(const Inkling2Shape& s = {}) {
  fixture::FamilyModelOptions o;
  o.arch = s.own_dialect ? "inkling2" : "inkling2_loop";
  o.vocabulary = fixture::FamilyVocabulary::Small;
  o.special_tokens = {"<|message_model|>", "<|end_message|>", "<|content_text|>", "<|content_thinking|>",
                      "<|content_invoke_tool_json|>", "<|message_user|>", "<|message_system|>",
                      "<|content_model_end_sampling|>", "<|end_of_text|>", "<|content_image|>",
                      "<|unused_200054|>"};
  o.stop_tokens = {"<|end_of_text|>"};
  o.matrix_type = s.matrix_type;
  o.weight_range = 0.2f;
  // n counts physical layers. It bounds the tensor loop, while the metadata uses n + extra.
  const std::uint32_t n = static_cast<std::uint32_t>(s.swa.size());
  const std::uint32_t C = s.core_end - s.core_start;
  // Layer entries added by the passes after the first: (3 - 1) * 2 = 4 by default. The older
  // dialect leaves the core unrolled in the metadata only once, so it adds none.
  const std::uint32_t extra = s.own_dialect ? (s.loops - 1) * C : 0;
  // Unrolls the core in place: the repeats go in just before the first layer after it. By default
  // 1,0,1,0,1 becomes 1,0,1, then 0,1,0,1, then 0,1, which is nine entries.
  std::vector<std::uint32_t> pattern;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == s.core_end)
      for (std::uint32_t r = 0; r < extra; ++r) pattern.push_back(s.swa[s.core_start + r % C]);
    pattern.push_back(s.swa[i]);
  }
  // A core that reaches the last layer never meets i == core_end in the loop above, so its repeats
  // are appended here.
  if (s.core_end == n)
    for (std::uint32_t r = 0; r < extra; ++r) pattern.push_back(s.swa[s.core_start + r % C]);
  // Counted from the options themselves, so the vocabulary kind and the special tokens must be set
  // before this line.
  const std::uint32_t vocab = static_cast<std::uint32_t>(fixture::family_vocab_tokens(o).size());
  // Parentheses, not braces: these are n + extra copies of one value, as long as the pattern, not
  // two-element lists.
  std::vector<std::uint32_t> heads(n + extra, s.H), heads_kv(n + extra, s.G);
  o.hparams = {
      {"block_count", GgufValue::u32(n + extra)},
      {"attention.sliding_window_pattern", ink_u32_array(pattern)},
      {"context_length", GgufValue::u32(s.ctx)},
      {"embedding_length", GgufValue::u32(s.E)},
      {"attention.head_count", ink_u32_array(heads)},
      {"attention.head_count_kv", ink_u32_array(heads_kv)},
      {"attention.key_length", GgufValue::u32(s.hd)},
      {"attention.value_length", GgufValue::u32(s.hd)},
      {"expert_count", GgufValue::u32(s.N)},
      {"expert_used_count", GgufValue::u32(s.used)},
      {"expert_feed_forward_length", GgufValue::u32(s.F)},
      {"vocab_size", GgufValue::u32(vocab)},
      {"attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f)},
      {"attention.sliding_window", GgufValue::u32(s.W)},
      {"shortconv.l_cache", GgufValue::u32(s.L)},
      {"expert_weights_scale", GgufValue::f32(2.0f)},
      {"activation.situ_beta", GgufValue::f32(1.5f)},
      {"activation.situ_linear_beta", GgufValue::f32(2.0f)},
      {"attn_res.block_size", GgufValue::u32(s.block)},
      {"final_logit_softcapping", GgufValue::f32(s.softcap)},
      {"attention.relative_length", GgufValue::u32(s.R)},
      {"attention.relative_extent", GgufValue::u32(s.X)},
      {"attention.qk_clip", GgufValue::f32(0.8f)},
      {"attention.relative_clip", GgufValue::f32(0.5f)},
      {"attention.log_scale_floor", GgufValue::u32(4)},
      {"attention.log_scale_alpha", GgufValue::f32(0.25f)},
  };
  // The key is left out entirely at 0, which lets a test cover a file without it. The cut must
  // stay below the vocabulary size, since the subtraction is unsigned.
  if (s.unpadded_cut > 0) o.hparams.push_back({"vocab_size_unpadded", GgufValue::u32(vocab - s.unpadded_cut)});
  if (s.own_dialect) {
    o.hparams.push_back({"loop.core_start", GgufValue::u32(s.core_start)});
    o.hparams.push_back({"loop.core_end", GgufValue::u32(s.core_end)});
    o.hparams.push_back({"num_loops", GgufValue::u32(s.loops)});
  } else {
    o.hparams.push_back({"loop.start", GgufValue::u32(s.core_start)});
    o.hparams.push_back({"loop.end", GgufValue::u32(s.core_end)});
    o.hparams.push_back({"loop.count", GgufValue::u32(s.loops)});
  }
  // By default q is 4 * 32 = 128 and kv is 2 * 32 = 64. q differs from E = 64, so a swapped
  // dimension in the query or output matrix changes the shape.
  const std::uint64_t E = s.E, q = s.H * s.hd, kv = s.G * s.hd;
  o.tensors = {{"token_embd.weight", {E, 0}},
               {"token_embd_norm.weight", {E}, true},
               {"output_res_query.weight", {E}, true},
               {"output_norm.weight", {E}, true},
               {"output.weight", {E, 0}}};
  for (std::uint32_t i = 0; i < n; ++i) {
    // Adds one tensor under the current layer's prefix, for example blk.2.attn_q.weight.
    // Dimensions are listed input width first, as GGUF does; v gives explicit values where a test
    // needs known ones.
    auto t = [&](std::string name, std::vector<std::uint64_t> dims, bool f32 = false, std::vector<float> v = {}) {
      o.tensors.push_back({"blk." + std::to_string(i) + "." + name, std::move(dims), f32, std::move(v)});
    };
    const bool sliding = s.swa[i] != 0;
    // Layers 1 and 3 get a query of three rows, 3 * 64 = 192 values in one dimension; layers 2 and
    // 4 get one row and layer 0 none. The indices are literal and match blocks of two layers, so
    // they do not follow a changed block.
    if (i == 1 || i == 3) t("attn_res_query.weight", {3 * E}, true);
    if (i == 2 || i == 4) t("attn_res_query.weight", {E}, true);
    // Sliding layers share one input norm. Full layers have a separate norm for query, key and
    // value, plus the projections for their dynamic taps: G * L = 6 outputs each.
    if (sliding) {
      t("attn_norm.weight", {E}, true);
    } else {
      t("attn_q_inp_norm.weight", {E}, true);
      t("attn_k_inp_norm.weight", {E}, true);
      t("attn_v_inp_norm.weight", {E}, true);
      t("attn_k_conv_proj.weight", {E, s.G * s.L});
      t("attn_v_conv_proj.weight", {E, s.G * s.L});
    }
    t("attn_q.weight", {E, q});
    t("attn_k.weight", {E, kv});
    t("attn_v.weight", {E, kv});
    t("attn_output.weight", {q, E});
    t("attn_gate.weight", {E, q});
    // H * R = 16 outputs. With f32_flagged these tensors stay F32 even when matrix_type is a
    // quantized type.
    t("attn_rel.weight", {E, s.H * s.R}, s.f32_flagged);
    t("attn_sink_proj.weight", {E, s.H}, s.f32_flagged);
    t("attn_q_clip.weight", {q}, true, std::vector<float>(q, 1.5f));
    t("attn_rel_bias.weight", {s.R * s.X}, true);
    // One limit for each of the 16 attn_rel outputs, all set to 2.0, so the clipping bound is
    // known rather than random.
    t("attn_rel_clip.weight", {s.H * s.R}, true, std::vector<float>(s.H * s.R, 2.0f));
    t("attn_k_conv.weight", {kv * s.L}, true);
    t("attn_v_conv.weight", {kv * s.L}, true);
    t("attn_post_conv.weight", {E * s.L}, true);
    t("ffn_post_conv.weight", {E * s.L}, true);
    t("ffn_res_query.weight", {E}, true);
    t("ffn_norm.weight", {E}, true);
    t("ffn_gate_inp.weight", {E, s.N}, true);
    // Layer 0 has no expert bias, so loading has to cope with its absence as well as its presence.
    if (i != 0) t("exp_probs_b.bias", {s.N}, true);
    // The output is 2 * F = 64 wide for each expert, while the down stack takes only F = 32.
    t("ffn_gate_up_exps.weight", {E, 2 * s.F, s.N}, s.f32_flagged);
    t("ffn_down_exps.weight", {s.F, E, s.N}, s.f32_flagged);
    // Four literal values, one for each expert, so scales needs N = 4. They all differ from their
    // neighbours, which makes a scale applied to the wrong expert visible.
    if (s.scales && i == 1) {
      t("ffn_gate_up_exps.scale", {s.N}, true, {0.5f, 1.5f, 1.0f, 2.0f});
      t("ffn_down_exps.scale", {s.N}, true, {1.25f, 0.75f, 1.0f, 0.5f});
    }
  }
  // Both tables are indexed by the same j, so their order must agree: attn stands where the older
  // dialect has q, and mlp where it has ffn.
  static constexpr const char* kNewer[4] = {"attn", "k", "v", "mlp"};
  static constexpr const char* kOlder[4] = {"q", "k", "v", "ffn"};
  // The newer dialect keeps its loop queries in two model-wide tensors with 2 * C = 4 rows each;
  // the older one stores a 4 * E query on each core layer instead.
  if (s.own_dialect) {
    o.tensors.push_back({"loop_res_query.weight", {E, 2 * C}, true});
    o.tensors.push_back({"loop_kv_res_query.weight", {E, 2 * C}, true});
  }
  for (std::uint32_t c = s.core_start; c < s.core_end; ++c) {
    const std::string b = "blk." + std::to_string(c) + ".loop_";
    if (!s.own_dialect) o.tensors.push_back({b + "msg_query.weight", {4 * E}, true});
    for (int j = 0; j < 4; ++j) {
      // For layer 1 and j = 0 this gives blk.1.loop_attn_ctrl_down.weight in the newer dialect and
      // blk.1.loop_q_down.weight in the older.
      const std::string stream = s.own_dialect ? std::string(kNewer[j]) + "_ctrl_" : std::string(kOlder[j]) + "_";
      o.tensors.push_back({b + stream + "down.weight", {2 * E, s.M}, true});
      o.tensors.push_back({b + stream + "gain.weight", {s.M, E}, true});
      o.tensors.push_back({b + stream + "forget.weight", {s.M, E}, true});
    }
  }
  return o;
}

}  // namespace torvex::test
