// A tiny DFlash draft file and the target matrices it drafts against, both in
// one GGUF file: the drafter's tensors (no prefix) beside "token_embd.weight"
// and "output.weight", which only the test and the reference read.
//
//   DraftShape s;              // the defaults: two layers, convolutions, selector
//   s.selector_rank = 0;       // variants change the shape before writing
//   std::string path = write_draft(dir, s);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf/value.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"

namespace torvex::fixture {

// Builds a small random draft model as a GGUF file from a plain description of its shape. A test
// changes fields of the shape, then draft_builder turns them into metadata keys and tensors and
// write_draft stores the result. The tensor sizes follow from the shape, so a field must be
// changed before building. Values come from a seed that advances with each tensor, so the same
// shape gives the same file.
struct DraftShape {
  std::uint64_t n_layer = 2, D = 8, H = 2, Hkv = 1, hd = 4, n_ff = 12;
  std::uint64_t conv = 3, group = 2;  // conv 0: no convolution tensors or keys
  std::uint64_t selector_rank = 4, top_k = 3;
  std::uint64_t vocab = 20, block_size = 5, window = 3;
  // The last id of the default vocabulary of 20. A test that shrinks vocab has to move it too.
  std::uint32_t mask = 19;
  std::vector<std::uint32_t> file_layers = {1, 3};  // counted from 1 in the file
  std::uint64_t streams = 1;
  float rope_base = 10000.0f;
  std::uint32_t seed = 7;
  // The two switches below leave tensors out while the keys still announce the feature, which
  // gives incomplete files for tests of a loader.
  bool write_selector_successor = true;
  bool write_ffn_conv_layer1 = true;
};

// Width of the concatenated target states that fc.weight takes in: by default 2 layers x 1 stream
// x 8 = 16.
inline std::uint64_t draft_context_width(const DraftShape& s) { return s.file_layers.size() * s.streams * s.D; }

inline GgufBuilder draft_builder(const DraftShape& s) {
  GgufBuilder b;
  GgufArray layers;
  for (std::uint32_t x : s.file_layers) layers.push_back(GgufValue::u32(x));
  b.kv("general.architecture", GgufValue::str("dflash"))
      .kv("dflash.block_count", GgufValue::u32(static_cast<std::uint32_t>(s.n_layer)))
      .kv("dflash.embedding_length", GgufValue::u32(static_cast<std::uint32_t>(s.D)))
      .kv("dflash.attention.head_count", GgufValue::u32(static_cast<std::uint32_t>(s.H)))
      .kv("dflash.attention.head_count_kv", GgufValue::u32(static_cast<std::uint32_t>(s.Hkv)))
      .kv("dflash.attention.key_length", GgufValue::u32(static_cast<std::uint32_t>(s.hd)))
      .kv("dflash.attention.layer_norm_rms_epsilon", GgufValue::f32(0.000001f))
      .kv("dflash.rope.freq_base", GgufValue::f32(s.rope_base))
      .kv("dflash.block_size", GgufValue::u32(static_cast<std::uint32_t>(s.block_size)))
      .kv("dflash.conv_kernel_size", GgufValue::u32(static_cast<std::uint32_t>(s.conv)))
      .kv("dflash.conv_group_size", GgufValue::u32(static_cast<std::uint32_t>(s.group)))
      .kv("dflash.attention.sliding_window", GgufValue::u32(static_cast<std::uint32_t>(s.window)))
      .kv("tokenizer.ggml.mask_token_id", GgufValue::u32(s.mask))
      .kv("dflash.target_layers", GgufValue::arr(std::move(layers)))
      .kv("dflash.selector_rank", GgufValue::u32(static_cast<std::uint32_t>(s.selector_rank)))
      .kv("dflash.selector_top_k", GgufValue::u32(static_cast<std::uint32_t>(s.top_k)));
  std::uint32_t seed = s.seed;
  // The row length comes first in the dimensions, as GGUF orders them, so a matrix that maps D
  // inputs to n outputs has cols = D and rows = n.
  auto mat = [&](const std::string& name, std::uint64_t cols, std::uint64_t rows, float amp = 0.5f) {
    b.f32_tensor(name, {cols, rows}, random_floats(cols * rows, seed++, -amp, amp));
  };
  // Norm weights are drawn around one, from 0.6 to 1.4, so they never vanish or change sign.
  auto vec = [&](const std::string& name, std::uint64_t n) {
    b.f32_tensor(name, {n}, random_floats(n, seed++, 0.6f, 1.4f));
  };
  // The group size should divide D, since the division drops a remainder: 8 / 2 gives o = 4. A
  // group of zero yields 0 instead of dividing by zero.
  const std::uint64_t q_dim = s.H * s.hd, kv_dim = s.Hkv * s.hd, o = s.group == 0 ? 0 : s.D / s.group;
  mat("fc.weight", draft_context_width(s), s.D);
  vec("enc.output_norm.weight", s.D);
  vec("output_norm.weight", s.D);
  for (std::uint64_t i = 0; i < s.n_layer; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    if (s.conv != 0) {
      // With the defaults this holds 2 x 3 x 8 = 48 values, and the projection after it has 2 x 3
      // x 4 = 24 rows.
      b.f32_tensor(p + "attn_conv_base", {2 * s.conv * s.D}, random_floats(2 * s.conv * s.D, seed++, -0.5f, 0.5f));
      mat(p + "attn_conv_proj.weight", s.D, 2 * s.conv * o, 0.3f);
      if (i != 1 || s.write_ffn_conv_layer1) {
        b.f32_tensor(p + "ffn_conv_base", {2 * s.conv * s.D}, random_floats(2 * s.conv * s.D, seed++, -0.5f, 0.5f));
        mat(p + "ffn_conv_proj.weight", s.D, 2 * s.conv * o, 0.3f);
      }
    }
    vec(p + "attn_norm.weight", s.D);
    mat(p + "attn_q.weight", s.D, q_dim);
    mat(p + "attn_k.weight", s.D, kv_dim);
    mat(p + "attn_v.weight", s.D, kv_dim);
    vec(p + "attn_q_norm.weight", s.hd);
    vec(p + "attn_k_norm.weight", s.hd);
    mat(p + "attn_output.weight", q_dim, s.D);
    vec(p + "ffn_norm.weight", s.D);
    mat(p + "ffn_gate.weight", s.D, s.n_ff);
    mat(p + "ffn_up.weight", s.D, s.n_ff);
    mat(p + "ffn_down.weight", s.n_ff, s.D);
  }
  // Rank zero leaves out the selector tensors, while the selector keys are still written, with the
  // rank as 0.
  if (s.selector_rank != 0) {
    mat("selector_hidden.weight", s.D, s.selector_rank, 1.0f);
    mat("selector_predecessor.weight", s.selector_rank, s.vocab, 1.5f);
    if (s.write_selector_successor) mat("selector_successor.weight", s.selector_rank, s.vocab, 1.5f);
  }
  // Written last, so leaving out an earlier tensor shifts the seed and changes these values too.
  mat("token_embd.weight", s.D, s.vocab, 1.0f);
  mat("output.weight", s.D, s.vocab, 1.0f);
  return b;
}

// Two drafts in one directory need different names.
inline std::string write_draft(const TempDir& dir, const DraftShape& s, std::string_view name = "draft.gguf") {
  return draft_builder(s).write_to(dir, name);
}

}  // namespace torvex::fixture
