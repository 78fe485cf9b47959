/*
 * Turns a decoded picture into embedding rows. preprocess_image prepares the pixels, derives the
 * merged grid from the prepared size and passes the pixels to encode_image, which picks a tower by
 * projector type. The towers run elsewhere except gemma4uv_encode, which works here in stages over
 * one buffer of N rows: patch embedding, positions, two norms, then a projection to the output
 * width. Errors from any stage return through TRY, so no partial result reaches the caller.
 */
#include "vision/encode.hpp"

#include "base/pool.hpp"
#include "vision/clip_tower.hpp"
#include "vision/tower_common.hpp"
#include "vision/towers.hpp"
#include "weights/products.hpp"

namespace torvex {

using namespace tower;

Result<VisionEmbeds> preprocess_image(const VisionProjector& p, const DecodedImage& image) {
  const PreparedImage prepared = TRY_CTX(prepare_image(p.hparams, image), "preprocess image");
  // The grid comes from the prepared size, not the decoded one. The tower's row count must then
  // equal gw * gh, or the row-to-cell rule of VisionEmbeds would not hold.
  const auto [gw, gh] = TRY(image_grid(p.hparams, prepared.width, prepared.height));
  VisionEmbeds out;
  out.rows = TRY(encode_image(p, prepared));
  if (out.rows.size() != gw * gh) return fail("encoder returned {} tokens, expected {}x{}", out.rows.size(), gw, gh);
  out.grid_w = gw;
  out.grid_h = gh;
  return out;
}

Result<std::vector<std::vector<float>>> encode_image(const VisionProjector& p, const PreparedImage& image) {
  switch (p.hparams.projector_type) {
    case ProjectorType::Qwen3vlMerger: return clip_tower(p, image);
    case ProjectorType::Gemma4v: return gemma4_vision_tower(p, image);
    case ProjectorType::Gemma4uv: return gemma4uv_encode(p, image);
    case ProjectorType::Glm4v: return fail("GLM-4V projectors are not implemented yet");
    case ProjectorType::Inkling2v: return inkling2v_tower(p, image);
  }
  return fail("projector type is not implemented");
}

// Returns one row per patch, not per merged cell, so the count check in preprocess_image passes
// only with a spatial_merge_size of 1.
Result<std::vector<std::vector<float>>> gemma4uv_encode(const VisionProjector& p, const PreparedImage& image) {
  const ClipHparams& hp = p.hparams;
  const MergeGrid g = TRY(merge_grid(hp, image));
  const std::uint64_t P = hp.patch_size, n = hp.embedding_length, d = hp.projection_dim, kp = 3 * P * P;
  const std::uint64_t gw = g.patches_w, N = g.patches_w * g.patches_h;
  const std::vector<float> w1 = TRY(vector_of(p, "v.patch_norm.1.weight", kp));
  const std::vector<float> b1 = TRY(vector_of(p, "v.patch_norm.1.bias", kp));
  const std::vector<float> w2 = TRY(vector_of(p, "v.patch_norm.2.weight", n));
  const std::vector<float> b2 = TRY(vector_of(p, "v.patch_norm.2.bias", n));
  const std::vector<float> w3 = TRY(vector_of(p, "v.patch_norm.3.weight", n));
  const std::vector<float> b3 = TRY(vector_of(p, "v.patch_norm.3.bias", n));
  const TensorView ke = TRY(mmproj_tensor(p, "v.patch_embd.weight", kp));
  if (ke.ne1 != n) return fail("tensor v.patch_embd.weight has {} rows, the projector's width is {}", ke.ne1, n);
  const std::vector<float> E = vision_tensor_f32(ke);
  const TensorView bias = TRY(mmproj_tensor(p, "v.patch_embd.bias"));
  // The bias may be longer than n: the buffer takes the full row, as dequantizing needs, but only
  // the first n values are added below.
  if (bias.ne0 < n) return fail("tensor v.patch_embd.bias has {} values, the projector's width is {}", bias.ne0, n);
  std::vector<float> c(bias.ne0);
  dequantize_tensor_row(bias, 0, c);

  const std::vector<float> table = TRY(mmproj_tensor_f32(p, "v.position_embd.weight"));
  if (table.size() % (2 * n) != 0) return fail("position_embd size {} is not 2*n_embd*n_pos", table.size());
  // The table holds two halves of n_pos rows each, columns first and then rows. With n_pos 100,
  // the patch at px 3, py 2 adds rows 3 and 102. The bound check keeps a wide image from reading
  // column positions out of the row half.
  const std::uint64_t n_pos = table.size() / (2 * n);
  if (g.patches_w > n_pos || g.patches_h > n_pos)
    return fail("image of {}x{} patches is larger than the position table ({} per side)", g.patches_w, g.patches_h,
                n_pos);

  std::vector<float> x(N * n);
  parallel_for(N, 0, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> v(kp), e(n);
    for (std::size_t k = lo; k < hi; ++k) {
      const std::uint64_t px = k % gw, py = k / gw;
      // Reorders interleaved pixels into one plane per channel, the order the norm and kernel
      // weights are applied in. With P = 2, v[0..3] holds channel 0 of the four pixels and v[4..7]
      // holds channel 1.
      for (std::uint64_t ch = 0; ch < 3; ++ch)
        for (std::uint64_t i = 0; i < P; ++i)
          for (std::uint64_t j = 0; j < P; ++j)
            v[ch * P * P + i * P + j] = image.values[((py * P + i) * image.width + (px * P + j)) * 3 + ch];
      const std::vector<float> y = vision_layer_norm(v, kp, w1, b1, 0.00001f);
      for (std::uint64_t r = 0; r < n; ++r) e[r] = dot(E.data() + r * kp, y.data(), kp) + c[r];
      const std::vector<float> z = vision_layer_norm(e, n, w2, b2, 0.00001f);
      std::copy(z.begin(), z.end(), x.begin() + k * n);
    }
  });
  parallel_for(N, 0, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::uint64_t px = k % gw, py = k / gw;
      // The two position rows are summed before the embedding is added; float addition is not
      // associative, so regrouping can change the last bits.
      for (std::uint64_t j = 0; j < n; ++j)
        x[k * n + j] = (table[px * n + j] + table[(n_pos + py) * n + j]) + x[k * n + j];
    }
  });
  x = vision_layer_norm(x, n, w3, b3, 0.00001f);
  x = vision_rms_norm_plain(x, n, hp.layer_norm_epsilon);
  const TensorView proj = TRY(matrix_of(p, "mm.input_projection.weight", n, d));
  std::vector<float> out = TRY(product(proj, x, N));
  return split_encoder_rows(std::move(out), N, d);
}

}  // namespace torvex
