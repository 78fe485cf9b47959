/*
 * Turns a prepared image into projected encoder rows, one per merge cell. Patches are embedded in
 * raster order, given resized position vectors, then reordered so that the patches of one cell are
 * adjacent. The transformer blocks run on the GPU if clip_blocks_gpu accepts them and otherwise in
 * the CPU loop, which starts from the same matrix. Both the rotary positions and the final merge
 * depend on that reordering, so it has to come before the blocks.
 */
#include "vision/clip_tower.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/pool.hpp"
#include "quant/dequant.hpp"
#include "vision/products.hpp"
#include "vision/tensor_ops.hpp"
#include "vision/tower_common.hpp"

namespace torvex {
namespace {

using namespace tower;

// Towards zero, saturating, NaN as 0.
std::int64_t trunc_sat(float x) {
  if (std::isnan(x)) return 0;
  // Converting a float outside the 64-bit range is undefined in C++, so the limits are tested just
  // inside 2^63, which is about 9.223e18.
  if (x >= 9.2e18f) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::string triple(const float* v) { return fmt::format("[{}, {}, {}]", v[0], v[1], v[2]); }

}  // namespace

// Cells are stored row by row with their c channels adjacent, in both input and output. Each
// output cell is a weighted mean of nearby source cells under a triangle filter, and src must hold
// at least c * sw * sh floats.
std::vector<float> resize_bilinear_grid(std::span<const float> src, std::uint64_t c, std::uint64_t sw,
                                        std::uint64_t sh, std::uint64_t tw, std::uint64_t th) {
  std::vector<float> out(c * tw * th, 0.0f);
  if (tw == sw && th == sh) {
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    return out;
  }
  const float sx = static_cast<float>(tw) / static_cast<float>(sw);
  const float sy = static_cast<float>(th) / static_cast<float>(sh);
  // The filter radius is one source cell when enlarging and grows with the ratio when shrinking,
  // so that no source cell is skipped. Going from 4 columns to 2 gives sx = 0.5, ux = 2 and vx =
  // 0.5.
  const float ux = std::max(1.0f / sx, 1.0f), uy = std::max(1.0f / sy, 1.0f);
  const float vx = 1.0f / ux, vy = 1.0f / uy;
  struct Tap {
    std::uint64_t at;
    float w;
  };
  // Each range writes only its own output rows and has its own tap list, so the threads share no
  // mutable state.
  parallel_for(th, 0, [&](std::size_t lo, std::size_t hi) {
    std::vector<Tap> taps;
    for (std::size_t y = lo; y < hi; ++y) {
      const float cy = (static_cast<float>(y) + 0.5f) / sy;
      const std::int64_t y0 = std::max<std::int64_t>(trunc_sat(cy - uy + 0.5f), 0);
      const std::int64_t y1 = std::min<std::int64_t>(trunc_sat(cy + uy + 0.5f), static_cast<std::int64_t>(sh));
      for (std::uint64_t x = 0; x < tw; ++x) {
        // The centre of the output cell in source coordinates. For 4 columns to 2, x = 0 gives cx
        // = 1 and the range 0 to 3 (exclusive), with weights 0.75, 0.75 and 0.25.
        const float cx = (static_cast<float>(x) + 0.5f) / sx;
        const std::int64_t x0 = std::max<std::int64_t>(trunc_sat(cx - ux + 0.5f), 0);
        const std::int64_t x1 = std::min<std::int64_t>(trunc_sat(cx + ux + 0.5f), static_cast<std::int64_t>(sw));
        taps.clear();
        float wsum = 0.0f;
        for (std::int64_t yy = y0; yy < y1; ++yy) {
          const float wy = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(yy) - cy + 0.5f) * vy));
          for (std::int64_t xx = x0; xx < x1; ++xx) {
            const float wx = std::max(0.0f, 1.0f - std::fabs(vx * (static_cast<float>(xx) - cx + 0.5f)));
            const float w = wy * wx;
            if (w > 0.0f) {
              taps.push_back({static_cast<std::uint64_t>(yy) * sw + static_cast<std::uint64_t>(xx), w});
              wsum += w;
            }
          }
        }
        // A cell without positive weight keeps its initial zeros, which also avoids dividing by
        // zero.
        if (!(wsum > 0.0f)) continue;
        float* o = out.data() + (y * tw + x) * c;
        for (std::uint64_t ch = 0; ch < c; ++ch) {
          float s = 0.0f;
          for (const Tap& t : taps) s += t.w * src[t.at * c + ch];
          // Dividing by the sum makes up for taps cut off at the border; the weights 0.75, 0.75
          // and 0.25 add up to 1.75, not to a fixed total.
          o[ch] = s / wsum;
        }
      }
    }
  });
  return out;
}

// Rotates one row of head vectors in place by the patch's grid position. t must be an index in
// merge-block order, since row and column are recovered from it and not passed in.
void rope_vision(std::span<float> row, std::uint64_t t, std::uint64_t m, std::uint64_t mw, std::uint64_t hd,
                 float base) {
  const std::uint64_t half = hd / 2, sec = hd / 4;
  if (half == 0 || m == 0 || mw == 0) return;
  // With m = 2 and mw = 3, t = 17 gives dx = 1, dy = 0 and b = 4, hence column px = 3 and row py =
  // 2.
  const std::uint64_t dx = t % m, dy = (t / m) % m, b = t / (m * m);
  const float px = static_cast<float>((b % mw) * m + dx);
  const float py = static_cast<float>((b / mw) * m + dy);
  // The step between successive frequencies. For hd = 64, half is 32, so exponent 8 gives
  // 10000^(-0.5) = 0.01.
  const float ts = std::pow(base, -2.0f / static_cast<float>(half));
  for (std::uint64_t k = 0; k + hd <= row.size(); k += hd) {
    float* x = row.data() + k;
    for (std::uint64_t i = 0; i < half; ++i) {
      // Element i is paired with i + half. The first quarter of the head turns by row and the
      // second by column, each restarting its frequencies at exponent 0.
      const bool by_row = i < sec;
      const float e = static_cast<float>(by_row ? i : i - sec);
      const float angle = std::pow(ts, e) * (by_row ? py : px);
      const float c = std::cos(angle), s = std::sin(angle);
      // Both values are read before either is written, because each result needs the two old ones.
      const float a = x[i], bb = x[i + half];
      x[i] = c * a - s * bb;
      x[i + half] = a * s + c * bb;
    }
  }
}

Result<std::vector<std::vector<float>>> clip_tower(const VisionProjector& p, const PreparedImage& image) {
  const ClipHparams& hp = p.hparams;
  const std::uint64_t h = hp.embedding_length, nh = hp.head_count, hd = hp.head_dim, nb = hp.block_count;
  const std::uint64_t f = hp.feed_forward_length, ps = hp.patch_size, m = hp.spatial_merge_size, d = hp.projection_dim;
  const float eps = hp.layer_norm_epsilon;
  const VisionActivation act = hp.activation;
  // m is a divisor in the reordering below, so zero has to be rejected up front.
  if (m == 0) return fail("clip: spatial_merge_size is 0");
  const MergeGrid g = TRY(merge_grid(hp, image));
  if (h == 0 || nh == 0 || hd == 0) return fail("clip: embedding_length {} with {} heads has no head width", h, nh);
  const std::uint64_t gw = g.patches_w, gh = g.patches_h, mw = g.merged_w, mh = g.merged_h;
  const std::uint64_t n = gw * gh, nm = mw * mh, kp = 3 * ps * ps;

  // Patch embedding: both kernel slices over the same patch.
  const TensorView k0 = TRY(mmproj_tensor(p, "v.patch_embd.weight", kp));
  const TensorView k1 = TRY(mmproj_tensor(p, "v.patch_embd.weight.1", kp));
  // Extra kernel rows are tolerated, as only the first h are read.
  if (k0.ne1 < h || k1.ne1 < h) return fail("clip: the patch kernels have fewer than {} rows", h);
  const std::vector<float> w0 = vision_tensor_f32(k0), w1 = vision_tensor_f32(k1);
  const std::vector<float> bias = TRY(bias_row(p, "v.patch_embd.bias", h));
  std::vector<float> x(n * h, 0.0f);
  parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> v(kp);
    for (std::size_t t = lo; t < hi; ++t) {
      const std::uint64_t r = t / gw, q = t % gw;
      // The image interleaves its channels while the kernels expect one whole plane after another.
      // With ps = 14, channel 1 at row 0, column 2 lands at 196 + 2 = 198.
      for (std::uint64_t c = 0; c < 3; ++c)
        for (std::uint64_t i = 0; i < ps; ++i)
          for (std::uint64_t j = 0; j < ps; ++j)
            v[c * ps * ps + i * ps + j] = image.values[((r * ps + i) * image.width + (q * ps + j)) * 3 + c];
      float* o = x.data() + t * h;
      for (std::uint64_t k = 0; k < h; ++k)
        o[k] = (dot(w0.data() + k * kp, v.data(), kp) + dot(w1.data() + k * kp, v.data(), kp)) + bias[k];
    }
  });

  // Learned positions, resized to the patch grid.
  {
    const std::vector<float> table = TRY(mmproj_tensor_f32(p, "v.position_embd.weight"));
    // The table is taken as a square grid of h-wide cells, so 729 cells give a side of 27. The
    // integer division may drop a remainder, which the full size check below catches.
    const std::uint64_t s = static_cast<std::uint64_t>(std::round(std::sqrt(static_cast<double>(table.size() / h))));
    if (table.size() != h * s * s) return fail("position_embd is not square");
    // The resized grid is in raster order, like x at this point, so it must be added before the
    // reordering.
    const std::vector<float> pos = resize_bilinear_grid(table, h, s, s, gw, gh);
    parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo * h; i < hi * h; ++i) x[i] += pos[i];
    });
  }

  // Merge-block order: the m x m patches of each merge cell together.
  {
    std::vector<float> reordered(x.size());
    parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        // The same index split as in rope_vision. With m = 2, mw = 3 and gw = 6, j = 17 takes
        // source patch 2 * 6 + 3 = 15, which is row 2, column 3.
        const std::uint64_t dx = j % m, dy = (j / m) % m, b = j / (m * m);
        const std::uint64_t src = ((b / mw) * m + dy) * gw + ((b % mw) * m + dx);
        std::copy(x.begin() + src * h, x.begin() + (src + 1) * h, reordered.begin() + j * h);
      }
    });
    x = std::move(reordered);
  }

  if (vision_debug()) {
    float sum = 0.0f;
    for (float v : x) sum += v;
    std::string text = fmt::format("inp_pos_emb sum = {:f}\ninp_pos_emb row0 first3 = {} last3 = {}\n", sum,
                                   triple(x.data()), triple(x.data() + h - 3));
    std::fputs(text.c_str(), stderr);
  }

  // This norm is optional and is decided by the weight tensor alone. It runs before the GPU
  // attempt so that both paths start from the same input.
  if (mmproj_has_tensor(p, "v.pre_ln.weight")) {
    const std::vector<float> w = TRY(vector_of(p, "v.pre_ln.weight", h));
    const std::vector<float> b = TRY(vector_of(p, "v.pre_ln.bias", h));
    x = vision_layer_norm(x, h, w, b, eps);
  }

  // Attention scores are scaled by the head width, not the full embedding width: hd = 64 gives
  // 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  constexpr float kBase = 10000.0f;
  // On false, x still holds the block input, so the loop below can start from block 0.
  if (!TRY(clip_blocks_gpu(p, x, m, mw, scale, act))) {
    for (std::uint64_t i = 0; i < nb; ++i) {
      auto name = [&](const char* part) { return fmt::format("v.blk.{}.{}", i, part); };
      const std::vector<float> ln1w = TRY(vector_of(p, name("ln1.weight"), h));
      const std::vector<float> ln1b = TRY(vector_of(p, name("ln1.bias"), h));
      const std::vector<float> ln2w = TRY(vector_of(p, name("ln2.weight"), h));
      const std::vector<float> ln2b = TRY(vector_of(p, name("ln2.bias"), h));

      std::vector<float> normed = vision_layer_norm(x, h, ln1w, ln1b, eps);
      const TensorView wqkv = TRY(matrix_of(p, name("attn_qkv.weight"), h, 3 * h));
      std::vector<float> qkv = TRY(product(wqkv, normed, n));
      TRY(add_bias(p, name("attn_qkv.bias"), qkv, 3 * h));
      std::vector<float> q(n * h), k(n * h), v(n * h);
      parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
          // Each product row holds query, key and value side by side, h floats each. They are
          // separated first because only the first two are rotated.
          const float* row = qkv.data() + r * 3 * h;
          std::copy(row, row + h, q.begin() + r * h);
          std::copy(row + h, row + 2 * h, k.begin() + r * h);
          std::copy(row + 2 * h, row + 3 * h, v.begin() + r * h);
          rope_vision(std::span<float>(q.data() + r * h, h), r, m, mw, hd, kBase);
          rope_vision(std::span<float>(k.data() + r * h, h), r, m, mw, hd, kBase);
        }
      });
      // Releases 3 * n * h floats before attention allocates its own result.
      qkv = {};
      std::vector<float> a = TRY(vision_attention(q, k, v, n, nh, hd, scale));
      const TensorView wo = TRY(matrix_of(p, name("attn_out.weight"), h, h));
      std::vector<float> o = TRY(product(wo, a, n));
      TRY(add_bias(p, name("attn_out.bias"), o, h));
      for (std::size_t e = 0; e < x.size(); ++e) x[e] += o[e];

      // The norm is recomputed from x, which by now includes the attention output.
      normed = vision_layer_norm(x, h, ln2w, ln2b, eps);
      const TensorView wup = TRY(matrix_of(p, name("ffn_up.weight"), h, f));
      std::vector<float> up = TRY(product(wup, normed, n));
      TRY(add_bias(p, name("ffn_up.bias"), up, f));
      vision_activate_all(up, act);
      const TensorView wdown = TRY(matrix_of(p, name("ffn_down.weight"), f, h));
      std::vector<float> down = TRY(product(wdown, up, n));
      TRY(add_bias(p, name("ffn_down.bias"), down, h));
      for (std::size_t e = 0; e < x.size(); ++e) x[e] += down[e];
    }
  }

  std::vector<float> y = vision_layer_norm(x, h, TRY(vector_of(p, "v.post_ln.weight", h)),
                                           TRY(vector_of(p, "v.post_ln.bias", h)), eps);
  x = {};
  // The m * m adjacent rows of a cell are read as one long row without copying, which works only
  // in merge-block order. With m = 2 and h = 1152, a merged row has 4608 values.
  const std::uint64_t merged = m * m * h;
  if (y.size() != merged * nm) return fail("merge shape mismatch");
  const TensorView mm0 = TRY(matrix_of(p, "mm.0.weight", merged, merged));
  std::vector<float> h1 = TRY(product(mm0, y, nm));
  TRY(add_bias(p, "mm.0.bias", h1, merged));
  vision_activate_all(h1, act);
  const TensorView mm2 = TRY(matrix_of(p, "mm.2.weight", merged, d));
  std::vector<float> h2 = TRY(product(mm2, h1, nm));
  TRY(add_bias(p, "mm.2.bias", h2, d));
  // h2 holds nm rows of d values, one for each merge cell.
  return split_encoder_rows(std::move(h2), nm, d);
}

}  // namespace torvex
