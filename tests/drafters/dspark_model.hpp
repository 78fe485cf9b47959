// A tiny DSpark draft file and a tiny target for the drafter's tests.
//
//   DSparkShape shape;                       // 2 layers, width 16, rank 4, ...
//   fixture::GgufBuilder b = dspark_builder(shape);
//   set_kv(b, "dflash.block_size", GgufValue::u32(0));   // override a key
//   std::string path = b.write_to(dir, "draft.gguf");
//   TinyTarget target(shape.n_embd, shape.vocab, 7);
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drafters/dspark.hpp"
#include "mat/products.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"

namespace torvex::fixture {

// Attention width is n_head * head_dim and need not equal n_embd: the defaults give 32 for queries
// and 16 for keys, against an embedding width of 16.
struct DSparkShape {
  std::uint64_t n_layer = 2;
  std::uint64_t n_embd = 16;
  std::uint64_t n_ff = 24;
  std::uint64_t n_head = 4;
  std::uint64_t n_head_kv = 2;
  std::uint64_t head_dim = 8;
  std::uint64_t rank = 4;
  std::uint64_t vocab = 24;  // markov_w1 rows and markov_w2 rows
  std::uint64_t block_size = 4;
  std::uint64_t sliding_window = 1024;
  std::uint64_t mask_rows = 1;
  bool vocab_head = true;  // markov_w2 (else dspark_hidden_out)
  bool token_embd_norm = false;
  bool joined_fuse = true;  // dspark_fuse.weight (else per-layer ctx_mix)
  // One flag per layer. Layers past the end of the list count as false, so three layers with this
  // default give true, false, false.
  std::vector<bool> sliding = {true, false};
  std::uint32_t seed = 1;
};

// Replaces (or adds) a metadata key.
inline void set_kv(GgufBuilder& b, const std::string& key, GgufValue v) {
  // Stops at the first match, so the value is moved only once and the entry keeps its place in the
  // list.
  for (auto& [k, val] : b.metadata) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  b.kv(key, std::move(v));
}
// Removes every entry with the key, and does nothing when there is none; the same holds for
// drop_tensor with names.
inline void drop_kv(GgufBuilder& b, const std::string& key) {
  std::erase_if(b.metadata, [&](const auto& kv) { return kv.first == key; });
}
inline void drop_tensor(GgufBuilder& b, const std::string& name) {
  std::erase_if(b.tensors, [&](const WrittenTensor& t) { return t.name == name; });
}

// Adds (or replaces) an F32 tensor of random values in [lo, hi).
inline void put_f32(GgufBuilder& b, const std::string& name, std::vector<std::uint64_t> dims, std::uint32_t seed,
                    float lo = -0.5f, float hi = 0.5f) {
  // Dropping first keeps the name unique. A replaced tensor therefore moves to the end of the
  // list.
  drop_tensor(b, name);
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  const std::vector<float> v = random_floats(n, seed, lo, hi);
  b.f32_tensor(name, std::move(dims), v);
}

// The content depends on the shape alone, so equal shapes give equal tensors. Each tensor takes
// the next seed in order, so an option that adds or removes one also changes the values of the
// tensors written after it.
inline GgufBuilder dspark_builder(const DSparkShape& s) {
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("dflash"));
  b.kv("dflash.block_count", GgufValue::u32(static_cast<std::uint32_t>(s.n_layer)));
  b.kv("dflash.embedding_length", GgufValue::u32(static_cast<std::uint32_t>(s.n_embd)));
  b.kv("dflash.feed_forward_length", GgufValue::u32(static_cast<std::uint32_t>(s.n_ff)));
  b.kv("dflash.attention.head_count", GgufValue::u32(static_cast<std::uint32_t>(s.n_head)));
  b.kv("dflash.attention.head_count_kv", GgufValue::u32(static_cast<std::uint32_t>(s.n_head_kv)));
  b.kv("dflash.attention.key_length", GgufValue::u32(static_cast<std::uint32_t>(s.head_dim)));
  b.kv("dflash.rope.freq_base", GgufValue::f32(10000.0f));
  b.kv("dflash.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-5f));
  b.kv("dflash.block_size", GgufValue::u32(static_cast<std::uint32_t>(s.block_size)));
  b.kv("dflash.attention.sliding_window", GgufValue::u32(static_cast<std::uint32_t>(s.sliding_window)));
  GgufArray pat;
  for (std::uint64_t i = 0; i < s.n_layer; ++i) pat.push_back(GgufValue::boolean(i < s.sliding.size() && s.sliding[i]));
  b.kv("dflash.attention.sliding_window_pattern", GgufValue::arr(pat));
  // Four capture layers. The count is fixed here and must agree with the four weights in each fuse
  // row and the four blocks that features_at() returns.
  b.kv("dflash.target_layers", GgufValue::arr({GgufValue::u32(5), GgufValue::u32(23), GgufValue::u32(41),
                                               GgufValue::u32(60)}));

  // Dimensions are given with the columns first: {R, vocab} means vocab rows of R values.
  const std::uint64_t E = s.n_embd, R = s.rank, Q = s.n_head * s.head_dim, KV = s.n_head_kv * s.head_dim,
                      H = s.head_dim, F = s.n_ff;
  // Seeds count up from here, so shape seed 1 starts at 1001 and seed 2 at 2001; the ranges stay
  // apart while a file has fewer than 1000 tensors.
  std::uint32_t seed = s.seed * 1000;
  put_f32(b, "markov_w1.weight", {R, s.vocab}, ++seed, -1.0f, 1.0f);
  if (s.joined_fuse) {
    // One row of four weights per layer and one more, which has its counterpart in markov_ctx_mix
    // of the split form. Both forms hold 12 weights for two layers.
    put_f32(b, "dspark_fuse.weight", {4, s.n_layer + 1}, ++seed, -1.0f, 1.0f);
  } else {
    for (std::uint64_t i = 0; i < s.n_layer; ++i)
      put_f32(b, fmt::format("blk.{}.ctx_mix.weight", i), {4}, ++seed, -1.0f, 1.0f);
    put_f32(b, "markov_ctx_mix.weight", {4}, ++seed, -1.0f, 1.0f);
  }
  // Norm weights are drawn from 0.5 to 1.5, so they scale a value without wiping it out or
  // flipping its sign.
  put_f32(b, "markov_ctx_norm.weight", {E}, ++seed, 0.5f, 1.5f);
  if (s.token_embd_norm) put_f32(b, "token_embd_norm.weight", {E}, ++seed, 0.5f, 1.5f);
  put_f32(b, "mask_embd.weight", {E, s.mask_rows}, ++seed, -1.0f, 1.0f);
  put_f32(b, "output_norm.weight", {E}, ++seed, 0.5f, 1.5f);
  // Takes 2 * R + 2 * E values and returns 3 * R: with the defaults, 40 in and 12 out.
  put_f32(b, "joint_proj.weight", {2 * R + 2 * E, 3 * R}, ++seed, -0.6f, 0.6f);
  put_f32(b, "joint_proj.bias", {3 * R}, ++seed, -0.3f, 0.3f);
  // The two heads exclude each other: one goes from the rank straight to the vocabulary, the other
  // back to the embedding width.
  if (s.vocab_head) {
    put_f32(b, "markov_w2.weight", {R, s.vocab}, ++seed, -1.0f, 1.0f);
    put_f32(b, "markov_w2.bias", {s.vocab}, ++seed, -0.3f, 0.3f);
  } else {
    put_f32(b, "dspark_hidden_out.weight", {R, E}, ++seed, -1.0f, 1.0f);
    put_f32(b, "dspark_hidden_out.bias", {E}, ++seed, -0.3f, 0.3f);
  }
  for (std::uint64_t i = 0; i < s.n_layer; ++i) {
    auto n = [&](const char* t) { return fmt::format("blk.{}.{}", i, t); };
    put_f32(b, n("ctx_norm.weight"), {E}, ++seed, 0.5f, 1.5f);
    put_f32(b, n("attn_k_ctx.weight"), {E, KV}, ++seed);
    put_f32(b, n("attn_v_ctx.weight"), {E, KV}, ++seed);
    // The query and key norms have the width of a single head, H, and not of all heads together.
    put_f32(b, n("attn_k_ctx_norm.weight"), {H}, ++seed, 0.5f, 1.5f);
    put_f32(b, n("attn_norm.weight"), {E}, ++seed, 0.5f, 1.5f);
    put_f32(b, n("attn_q.weight"), {E, Q}, ++seed);
    put_f32(b, n("attn_k.weight"), {E, KV}, ++seed);
    put_f32(b, n("attn_v.weight"), {E, KV}, ++seed);
    // Takes the joined heads, 32 values by default, back to the embedding width of 16.
    put_f32(b, n("attn_output.weight"), {Q, E}, ++seed);
    put_f32(b, n("attn_q_norm.weight"), {H}, ++seed, 0.5f, 1.5f);
    put_f32(b, n("attn_k_norm.weight"), {H}, ++seed, 0.5f, 1.5f);
    put_f32(b, n("ffn_norm.weight"), {E}, ++seed, 0.5f, 1.5f);
    put_f32(b, n("ffn_gate.weight"), {E, F}, ++seed);
    put_f32(b, n("ffn_up.weight"), {E, F}, ++seed);
    put_f32(b, n("ffn_down.weight"), {F, E}, ++seed);
  }
  return b;
}

// Feature rows of positions p .. p + rows - 1: four blocks of rows x n_embd,
// the values depending on (position, block, column) only, so the same
// position carries the same features in any call.
inline std::vector<float> features_at(std::uint64_t n_embd, std::uint64_t p, std::uint64_t rows,
                                      std::uint32_t salt = 0) {
  std::vector<float> f(rows * n_embd * 4);
  for (std::uint64_t j = 0; j < 4; ++j) {
    for (std::uint64_t t = 0; t < rows; ++t) {
      // The number (p + t) * 4 + j is different for each pair of position and block: position 2,
      // block 3 gives 11 and position 3, block 0 gives 12. Position 3 thus gets the same row from
      // a call at 0 with 7 rows as from a call at 3 with one.
      const std::vector<float> row =
          random_floats(n_embd, static_cast<std::uint32_t>(((p + t) * 4 + j) * 7919 + salt), -1.0f, 1.0f);
      // Blocks lie one after another, each with all its rows: with 7 rows of 16 values, row 2 of
      // block 1 starts at (7 + 2) * 16 = 144.
      std::copy(row.begin(), row.end(), f.begin() + (j * rows + t) * n_embd);
    }
  }
  return f;
}

// A target of F32 embedding and output tables in memory, answering as the
// engine's services do (raw row; row normed with its own norm weight; CPU
// argmax of the head, first maximum).
struct TinyTarget {
  std::uint64_t n_embd, vocab;
  std::vector<float> embd, out, norm;
  Mat embd_mat, out_mat;

  TinyTarget(std::uint64_t e, std::uint64_t v, std::uint32_t seed)
      : n_embd(e),
        vocab(v),
        embd(random_floats(e * v, seed, -1.0f, 1.0f)),
        out(random_floats(e * v, seed + 1, -1.0f, 1.0f)),
        norm(random_floats(e, seed + 2, 0.5f, 1.5f)) {
    // The matrices only point into the vectors, so they are set up once those have their final
    // storage; resizing a vector later would leave its matrix pointing at freed memory.
    embd_mat = as_mat(embd, v, e, "token_embd.weight");
    out_mat = as_mat(out, v, e, "output.weight");
  }
  // A copy's matrices would still point into the first object's vectors, so copying is ruled out.
  TinyTarget(const TinyTarget&) = delete;

  // Borrows the storage of v, which must outlive the result and hold rows * cols values.
  static Mat as_mat(const std::vector<float>& v, std::uint64_t rows, std::uint64_t cols, const char* name) {
    Mat m;
    m.data = reinterpret_cast<const std::uint8_t*>(v.data());
    m.len = v.size() * sizeof(float);
    m.rows = rows;
    m.cols = cols;
    m.quant = QuantType::F32;
    m.name = name;
    return m;
  }

  // The returned services capture this object and point at its output matrix, so it must outlive
  // them. Fields not set here keep their defaults; a test that needs more fills them in on the
  // result.
  DSparkTarget services() const {
    DSparkTarget t;
    t.n_embd = n_embd;
    t.vocab = vocab;
    t.output = &out_mat;
    t.embed_token = [this](std::uint32_t tok, std::span<float> row) -> Result<void> {
      if (tok >= vocab) return fail("token {} is outside the vocabulary", tok);
      // The id is checked first because it becomes an offset into the table. The row must have
      // room for n_embd values.
      std::copy_n(embd.data() + tok * n_embd, n_embd, row.begin());
      return {};
    };
    t.embed_token_normed = [this](std::uint32_t tok, std::span<float> row) -> Result<void> {
      if (tok >= vocab) return fail("token {} is outside the vocabulary", tok);
      std::copy_n(embd.data() + tok * n_embd, n_embd, row.begin());
      float ss = 0.0f;
      for (float x : row) ss += x * x;
      // Divides by the root mean square and then applies the norm weight: a row of all 2s has a
      // mean square of 4 and ends up close to the weights themselves. The small term keeps a row
      // of zeros from dividing by zero.
      const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n_embd) + 1e-5f);
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = row[i] * inv * norm[i];
      return {};
    };
    t.head_argmax = [this](std::span<const float> h) -> std::uint32_t {
      std::vector<float> y(vocab);
      mat_vec(out_mat, h, y);
      // Equal scores go to the lowest id, since std::max_element keeps the first maximum.
      return static_cast<std::uint32_t>(std::max_element(y.begin(), y.end()) - y.begin());
    };
    return t;
  }
};

}  // namespace torvex::fixture
