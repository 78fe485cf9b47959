/*
 * Builds a small vision projector file in memory and writes it out, with one branch per supported
 * tower type. The builder first records the metadata, then picks the branch by the type string and
 * adds that tower's tensors through one helper that draws random values and hands them to the GGUF
 * builder. The helper owns a single generator for the whole file, so the order of the calls
 * decides the values: a tensor inserted early changes the contents of those drawn after it. Equal
 * options and seed repeat the same draws.
 */
#include "support/tiny_projector.hpp"

#include <random>
#include <stdexcept>

#include "support/tiny_model.hpp"

namespace torvex::fixture {
namespace {

// Holds the builder and the options by reference, so both must outlive it; the generator is its
// own and advances with each tensor.
struct Writer {
  GgufBuilder& b;
  const TinyProjectorOptions& o;
  std::mt19937 rng;

  // Takes n values from the shared generator, uniform from lo up to but not including hi.
  std::vector<float> draw(std::uint64_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
  }
  // F32 vector or table with explicit dims.
  void f32(const std::string& name, std::vector<std::uint64_t> dims, float lo, float hi) {
    // The count starts at 1 and is multiplied up from the dimensions, so the values drawn fill the
    // shape: {2, 2, 3, 64} gives 768.
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    const std::vector<float> v = draw(n, lo, hi);
    b.f32_tensor(name, dims, v);
  }
  // Callers centre norm weights at 1 and biases at 0, so a norm weight of spread 0.2 lies between
  // 0.8 and 1.2 and stays clear of zero.
  void vec(const std::string& name, std::uint64_t n, float centre, float spread) {
    f32(name, {n}, centre - spread, centre + spread);
  }
  // A matrix of `rows` rows of `cols` values in the options' encoding.
  void matrix(const std::string& name, std::uint64_t cols, std::uint64_t rows, float range = 0.0f) {
    // Zero stands for "not given" and selects the options' weight_range; a caller's own range wins
    // over it.
    if (range == 0.0f) range = o.weight_range;
    const std::vector<float> v = draw(cols * rows, -range, range);
    // The encoding is chosen by row length, because a row must hold whole blocks. The same chosen
    // type has to go to the tensor header and to encode_rows, or the reader would decode the bytes
    // wrongly. An encoding that encode_rows cannot write makes it throw.
    const QuantType t = tiny_matrix_type(o.matrix_type, cols);
    b.tensor(name, {cols, rows}, *ggml_type_of(t), encode_rows(t, v, cols));
  }
};

}  // namespace

GgufBuilder tiny_projector_builder(const TinyProjectorOptions& o) {
  GgufBuilder b;
  Writer w{b, o, std::mt19937(o.seed)};
  // The sizes are widened to 64 bits here, so products such as m * m * h below are computed in 64
  // bits.
  const std::uint64_t h = o.n_embd, f = o.n_ff, p = o.patch, m = o.merge, d = o.projection;
  b.kv("general.architecture", GgufValue::str("clip"));
  b.kv("general.type", GgufValue::str("mmproj"));
  b.kv("clip.projector_type", GgufValue::str(o.type));
  b.kv("clip.vision.embedding_length", GgufValue::u32(o.n_embd));
  b.kv("clip.vision.attention.head_count", GgufValue::u32(o.n_head));
  b.kv("clip.vision.block_count", GgufValue::u32(o.n_block));
  b.kv("clip.vision.feed_forward_length", GgufValue::u32(o.n_ff));
  b.kv("clip.vision.image_size", GgufValue::u32(64));
  b.kv("clip.vision.patch_size", GgufValue::u32(o.patch));
  // The two gemma types store the same merge value under another key; the other types use the
  // spatial merge key.
  const bool gemma = o.type == "gemma4v" || o.type == "gemma4uv";
  b.kv(gemma ? "clip.vision.projector.scale_factor" : "clip.vision.spatial_merge_size", GgufValue::u32(o.merge));
  b.kv("clip.vision.projection_dim", GgufValue::u32(o.projection));
  b.kv("clip.vision.image_min_pixels", GgufValue::u64(o.min_pixels));
  b.kv("clip.vision.image_max_pixels", GgufValue::u64(o.max_pixels));
  b.kv("clip.vision.attention.layer_norm_epsilon", GgufValue::f32(1e-6f));
  b.kv("clip.vision.image_mean",
       GgufValue::arr({GgufValue::f32(0.48f), GgufValue::f32(0.46f), GgufValue::f32(0.41f)}));
  b.kv("clip.vision.image_std", GgufValue::arr({GgufValue::f32(0.27f), GgufValue::f32(0.26f), GgufValue::f32(0.28f)}));
  b.kv("clip.use_gelu", GgufValue::boolean(o.use_gelu));
  b.kv("clip.use_silu", GgufValue::boolean(o.use_silu));

  auto blk = [](std::uint32_t i, const char* part) { return fmt::format("v.blk.{}.{}", i, part); };
  if (o.type == "qwen3vl_merger") {
    const std::uint64_t kp = 3 * p * p;
    w.f32("v.patch_embd.weight", {p, p, 3, h}, -0.3f, 0.3f);
    w.f32("v.patch_embd.weight.1", {p, p, 3, h}, -0.3f, 0.3f);
    (void)kp;
    w.vec("v.patch_embd.bias", h, 0.0f, 0.1f);
    // One row per cell of a square grid: the default side of 3 gives 9 rows of h values.
    w.f32("v.position_embd.weight", {h, std::uint64_t{o.pos_side} * o.pos_side}, -0.5f, 0.5f);
    if (o.pre_ln) {
      w.vec("v.pre_ln.weight", h, 1.0f, 0.2f);
      w.vec("v.pre_ln.bias", h, 0.0f, 0.1f);
    }
    for (std::uint32_t i = 0; i < o.n_block; ++i) {
      w.vec(blk(i, "ln1.weight"), h, 1.0f, 0.2f);
      w.vec(blk(i, "ln1.bias"), h, 0.0f, 0.1f);
      // Query, key and value share one matrix of 3 * h output rows, 192 for h = 64, and the bias
      // has the same length.
      w.matrix(blk(i, "attn_qkv.weight"), h, 3 * h);
      w.vec(blk(i, "attn_qkv.bias"), 3 * h, 0.0f, 0.1f);
      w.matrix(blk(i, "attn_out.weight"), h, h);
      w.vec(blk(i, "attn_out.bias"), h, 0.0f, 0.1f);
      w.vec(blk(i, "ln2.weight"), h, 1.0f, 0.2f);
      w.vec(blk(i, "ln2.bias"), h, 0.0f, 0.1f);
      w.matrix(blk(i, "ffn_up.weight"), h, f);
      w.vec(blk(i, "ffn_up.bias"), f, 0.0f, 0.1f);
      w.matrix(blk(i, "ffn_down.weight"), f, h);
      w.vec(blk(i, "ffn_down.bias"), h, 0.0f, 0.1f);
    }
    w.vec("v.post_ln.weight", h, 1.0f, 0.2f);
    w.vec("v.post_ln.bias", h, 0.0f, 0.1f);
    // The merger takes m * m neighbouring rows joined into one, so with merge 2 and h = 64 its
    // input is 256 wide. The second matrix brings that width down to the projection width.
    w.matrix("mm.0.weight", m * m * h, m * m * h, 0.05f);
    w.vec("mm.0.bias", m * m * h, 0.0f, 0.1f);
    w.matrix("mm.2.weight", m * m * h, d, 0.05f);
    w.vec("mm.2.bias", d, 0.0f, 0.1f);
  } else if (o.type == "gemma4v") {
    // The query and key norms act on one head, so their length is h / n_head: 64 / 2 = 32.
    const std::uint64_t d_head = h / o.n_head;
    w.f32("v.patch_embd.weight", {p, p, 3, h}, -0.3f, 0.3f);
    // The table has 2 * pos_side rows, 6 by default, and so grows linearly with the side rather
    // than with its square.
    w.f32("v.position_embd.weight", {h, 2 * std::uint64_t{o.pos_side}}, -0.5f, 0.5f);
    for (std::uint32_t i = 0; i < o.n_block; ++i) {
      w.vec(blk(i, "ln1.weight"), h, 1.0f, 0.2f);
      w.matrix(blk(i, "attn_q.weight"), h, h);
      w.matrix(blk(i, "attn_k.weight"), h, h);
      w.matrix(blk(i, "attn_v.weight"), h, h);
      w.vec(blk(i, "attn_q_norm.weight"), d_head, 1.0f, 0.2f);
      w.vec(blk(i, "attn_k_norm.weight"), d_head, 1.0f, 0.2f);
      w.matrix(blk(i, "attn_out.weight"), h, h);
      w.vec(blk(i, "attn_post_norm.weight"), h, 1.0f, 0.2f);
      w.vec(blk(i, "ln2.weight"), h, 1.0f, 0.2f);
      w.matrix(blk(i, "ffn_gate.weight"), h, f);
      w.matrix(blk(i, "ffn_up.weight"), h, f);
      w.matrix(blk(i, "ffn_down.weight"), f, h);
      w.vec(blk(i, "ffn_post_norm.weight"), h, 1.0f, 0.2f);
    }
    if (o.std_tensors) {
      w.vec("v.std_bias", h, 0.0f, 0.2f);
      w.vec("v.std_scale", h, 1.0f, 0.3f);
    }
    w.matrix("mm.input_projection.weight", h, d, 0.1f);
  } else if (o.type == "gemma4uv") {
    // The kernel covers a whole merged patch: patch 2 and merge 2 give P = 4, and the first norm
    // spans its 3 * 4 * 4 = 48 input values. This type writes no block tensors.
    const std::uint64_t P = p * m, kp = 3 * P * P;
    w.vec("v.patch_norm.1.weight", kp, 1.0f, 0.2f);
    w.vec("v.patch_norm.1.bias", kp, 0.0f, 0.1f);
    w.f32("v.patch_embd.weight", {P, P, 3, h}, -0.1f, 0.1f);
    w.vec("v.patch_embd.bias", h, 0.0f, 0.1f);
    w.vec("v.patch_norm.2.weight", h, 1.0f, 0.2f);
    w.vec("v.patch_norm.2.bias", h, 0.0f, 0.1f);
    w.f32("v.position_embd.weight", {h, 2 * std::uint64_t{o.pos_side}}, -0.5f, 0.5f);
    w.vec("v.patch_norm.3.weight", h, 1.0f, 0.2f);
    w.vec("v.patch_norm.3.bias", h, 0.0f, 0.1f);
    w.matrix("mm.input_projection.weight", h, d, 0.1f);
  } else if (o.type == "inkling2v") {
    w.f32("v.patch_embd.weight", {p, p, 3, h}, -0.3f, 0.3f);
    w.vec("v.patch_embd.bias", h, 0.0f, 0.1f);
    w.f32("v.position_embd.weight", {h, std::uint64_t{o.pos_side} * o.pos_side}, -0.5f, 0.5f);
    w.vec("v.class_embd", h, 0.0f, 0.5f);
    // The class token has its own position row, so the grid table above holds pos_side squared
    // rows and no extra one.
    w.vec("v.class_position_embd.weight", h, 0.0f, 0.5f);
    w.vec("v.pre_ln.weight", h, 1.0f, 0.2f);
    w.vec("v.pre_ln.bias", h, 0.0f, 0.1f);
    for (std::uint32_t i = 0; i < o.n_block; ++i) {
      w.vec(blk(i, "ln1.weight"), h, 1.0f, 0.2f);
      w.vec(blk(i, "ln1.bias"), h, 0.0f, 0.1f);
      // With the default two blocks, one file carries both layouts: block 0 fused, block 1 with
      // separate matrices.
      if (i == 0 && o.fused_qkv_first_block) {
        w.matrix(blk(i, "attn_qkv.weight"), h, 3 * h);
        w.vec(blk(i, "attn_qkv.bias"), 3 * h, 0.0f, 0.1f);
      } else {
        w.matrix(blk(i, "attn_q.weight"), h, h);
        w.matrix(blk(i, "attn_k.weight"), h, h);
        w.matrix(blk(i, "attn_v.weight"), h, h);
        w.vec(blk(i, "attn_q.bias"), h, 0.0f, 0.1f);
        w.vec(blk(i, "attn_v.bias"), h, 0.0f, 0.1f);  // no key bias: optional each
      }
      w.matrix(blk(i, "attn_out.weight"), h, h);
      w.vec(blk(i, "attn_out.bias"), h, 0.0f, 0.1f);
      if (o.layer_scales) w.vec(blk(i, "ls1.weight"), i == 0 ? h / 2 : h, 0.5f, 0.3f);
      w.vec(blk(i, "ln2.weight"), h, 1.0f, 0.2f);
      w.vec(blk(i, "ln2.bias"), h, 0.0f, 0.1f);
      w.matrix(blk(i, "ffn_up.weight"), h, f);
      w.vec(blk(i, "ffn_up.bias"), f, 0.0f, 0.1f);
      w.matrix(blk(i, "ffn_down.weight"), f, h);
      if (o.layer_scales) w.vec(blk(i, "ls2.weight"), h, 0.5f, 0.3f);
    }
    // The projection goes through a middle width of 2 * h: by default 256 values in, 128 between,
    // 64 out.
    const std::uint64_t e = 2 * h;
    w.matrix("mm.1.weight", m * m * h, e, 0.05f);
    w.vec("mm.1.bias", e, 0.0f, 0.1f);
    w.matrix("mm.2.weight", e, d, 0.05f);
  } else {
    // An unknown type is noticed only after the metadata is added, but the builder is local, so
    // nothing of it reaches the caller.
    throw std::runtime_error("unknown tiny projector type: " + o.type);
  }
  return b;
}

// The name is passed on as given; no extension is added here, which is why the default name
// already ends in ".gguf".
std::string write_tiny_projector(const TempDir& dir, const TinyProjectorOptions& o, std::string_view name) {
  return tiny_projector_builder(o).write_to(dir, name);
}

}  // namespace torvex::fixture
