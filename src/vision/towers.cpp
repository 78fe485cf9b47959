/*
 * Runs two vision encoders over host vectors: a prepared image goes in, and rows of
 * projection-width embeddings come out through split_encoder_rows. Both cut the image into
 * patches, project them to the tower's width, add learned positions, run the transformer blocks,
 * then merge neighbouring patches before the final projection. Patch rows stay in row-major grid
 * order from start to end, because the rotary step and the merge recover column and row from the
 * row index. Loops over rows are shared out by parallel_for, and a failed lookup or shape check
 * ends the tower early with an error.
 */
#include "vision/towers.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/pool.hpp"
#include "vision/tower_common.hpp"

namespace torvex {
namespace {

using namespace tower;

// A value in the shortest form that reads back, always with a fraction or an
// exponent.
std::string short_value(float v) {
  std::string s = fmt::format("{}", v);
  // Looks for a point, an exponent, or the letters of nan and inf. Bare digits match none of
  // these, so "2" becomes "2.0" while "1e-05" and "inf" stay as they are.
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

// The shortest form without an exponent, an integral value without a fraction.
std::string plain_sum(float v) {
  std::string s = fmt::format("{}", v);
  // Fixed notation has six decimals, so a sum that printed as 1e-07 comes out as 0.000000.
  if (s.find('e') != std::string::npos) s = fmt::format("{:f}", v);
  return s;
}

// Formats at most the first three of n values; n = 0 gives "[]" and v is not read.
std::string three(const float* v, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < 3 && i < n; ++i) s += (i ? ", " : "") + short_value(v[i]);
  return s + "]";
}

void g4_debug(const char* name, const std::vector<float>& x) {
  // Returning here spares a normal run the pass over the whole buffer below.
  if (!vision_debug()) return;
  float sum = 0.0f;
  for (float v : x) sum += v;
  const std::string line = fmt::format("g4 {} sum = {} row0 = {}\n", name, plain_sum(sum), three(x.data(), x.size()));
  std::fputs(line.c_str(), stderr);
}

// Turns one head part of `half` values (pairs i, i + half/2) by `pos`.
void g4_rope_part(float* v, std::uint64_t part, double pos, double base) {
  // The part holds g pairs, with the partner of value i at i + g rather than next to it.
  const std::uint64_t g = part / 2;
  for (std::uint64_t i = 0; i < g; ++i) {
    // The frequency falls from 1 towards 1/base: with part = 8 and base = 100 the four pairs get
    // 1, 0.316, 0.1 and 0.0316.
    const double theta = std::pow(base, (-2.0 * static_cast<double>(i)) / static_cast<double>(part));
    const double angle = pos * theta;
    const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
    // Both old values are saved first, since the second assignment still needs the unrotated v[i].
    const float a = v[i], e = v[i + g];
    v[i] = a * c - e * s;
    v[i + g] = a * s + e * c;
  }
}

// Per-head RMS norm of every token row (weight optional), then for queries
// and keys the two-axis rotary embedding.
void g4_heads(std::vector<float>& x, std::uint64_t E, std::uint64_t H, std::uint64_t D, const float* w, float eps,
              bool rope, std::uint64_t pw, double base) {
  const std::uint64_t n = x.size() / E;
  // Each range covers whole token rows and writes inside them alone, so the workers share no
  // element of x.
  parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      for (std::uint64_t h = 0; h < H; ++h) {
        float* v = x.data() + t * E + h * D;
        float s = 0.0f;
        for (std::uint64_t i = 0; i < D; ++i) s += v[i] * v[i];
        // eps sits under the root, so a positive eps keeps the factor finite for an all-zero head.
        // With D = 2, values 3 and 4 and a negligible eps, the mean square is 12.5 and r is about
        // 0.283.
        const float r = 1.0f / std::sqrt(s / static_cast<float>(D) + eps);
        for (std::uint64_t i = 0; i < D; ++i) v[i] = w ? (r * w[i]) * v[i] : r * v[i];
        // The rotation has to follow the norm: w may scale the two values of a pair differently,
        // so swapping the steps would change the result.
        if (rope) {
          // The first half of the head turns by the patch column, the second by the patch row.
          // With D = 8, pairs (0,2) and (1,3) follow the column and (4,6) and (5,7) the row; with
          // pw = 4, token 6 is column 2, row 1.
          const std::uint64_t G = D / 2;
          g4_rope_part(v, G, static_cast<double>(t % pw), base);
          g4_rope_part(v + G, G, static_cast<double>(t / pw), base);
        }
      }
    }
  });
}

}  // namespace

// Encodes the image with pre- and post-normalised blocks, averages each M x M group of patches,
// and projects the averages to width Q. The result has one row per merged cell, gw * gh in total.
Result<std::vector<std::vector<float>>> gemma4_vision_tower(const VisionProjector& p, const PreparedImage& image) {
  const ClipHparams& hp = p.hparams;
  const std::uint64_t E = hp.embedding_length, H = hp.head_count, D = hp.head_dim, L = hp.block_count;
  const std::uint64_t F = hp.feed_forward_length, P = hp.patch_size, M = hp.spatial_merge_size, Q = hp.projection_dim;
  const float eps = hp.layer_norm_epsilon;
  const MergeGrid g = TRY(merge_grid(hp, image));
  // A zero width would make the divisions by E and D further down meaningless, so it is refused
  // before they are reached.
  if (E == 0 || H == 0 || D == 0) return fail("gemma4v: embedding_length {} with {} heads has no head width", E, H);
  const std::uint64_t pw = g.patches_w, ph = g.patches_h, gw = g.merged_w, gh = g.merged_h, N = pw * ph, kp = 3 * P * P;
  const double base = hp.rope_base;

  const TensorView kt = TRY(mmproj_tensor(p, "v.patch_embd.weight", kp));
  // The projection below reads E kernel rows of kp values from W, so the row count must match
  // exactly.
  if (kt.ne1 != E) return fail("tensor v.patch_embd.weight has {} rows, the tower's width is {}", kt.ne1, E);
  const std::vector<float> W = vision_tensor_f32(kt);
  std::vector<float> x(N * E, 0.0f);
  parallel_for(N, 0, [&](std::size_t lo, std::size_t hi) {
    // One scratch patch per range, reused for its tokens, so workers never share it.
    std::vector<float> pv(kp);
    for (std::size_t t = lo; t < hi; ++t) {
      const std::uint64_t px = t % pw, py = t / pw;
      for (std::uint64_t c = 0; c < 3; ++c)
        for (std::uint64_t ky = 0; ky < P; ++ky)
          for (std::uint64_t kx = 0; kx < P; ++kx) {
            // The image is stored with its three channels interleaved, while the kernel wants a
            // whole P x P plane per channel, hence the different index orders here and on the next
            // line.
            const float v = image.values[((py * P + ky) * image.width + px * P + kx) * 3 + c];
            // Maps 0 to -1, 0.5 to 0 and 1 to 1.
            pv[c * P * P + ky * P + kx] = (v + v) - 1.0f;
          }
      for (std::uint64_t o = 0; o < E; ++o) x[t * E + o] = dot(W.data() + o * kp, pv.data(), kp);
    }
  });
  g4_debug("inp", x);

  const std::vector<float> pos = TRY(mmproj_tensor_f32(p, "v.position_embd.weight"));
  // The table is two stacked halves of n_pos rows each: column vectors first, then row vectors.
  if (pos.size() % (2 * E) != 0) return fail("position_embd size {} is not 2*n_embd*n_pos", pos.size());
  const std::uint64_t n_pos = pos.size() / (2 * E);
  // Without this check a column beyond n_pos would silently read from the row half, and a row
  // beyond it would read past the end of the table.
  if (pw > n_pos || ph > n_pos)
    return fail("image of {}x{} patches is larger than the position table ({} per side)", pw, ph, n_pos);
  parallel_for(N, 0, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      const std::uint64_t px = t % pw, py = t / pw;
      // With n_pos = 100, the patch at column 2, row 3 takes table rows 2 and 103.
      for (std::uint64_t j = 0; j < E; ++j) x[t * E + j] = (pos[px * E + j] + pos[(n_pos + py) * E + j]) + x[t * E + j];
    }
  });
  g4_debug("pos", x);

  for (std::uint64_t b = 0; b < L; ++b) {
    // Builds the tensor name for this block, for example v.blk.0.ln1.weight.
    auto name = [&](const char* part) { return fmt::format("v.blk.{}.{}", b, part); };
    const std::vector<float> ln1 = TRY(vector_of(p, name("ln1.weight"), E));
    std::vector<float> a = vision_rms_norm(x, E, ln1, eps);
    if (b == 0) g4_debug("ln1", a);
    std::vector<float> q = TRY(product(TRY(matrix_of(p, name("attn_q.weight"), E, E)), a, N));
    std::vector<float> k = TRY(product(TRY(matrix_of(p, name("attn_k.weight"), E, E)), a, N));
    std::vector<float> v = TRY(product(TRY(matrix_of(p, name("attn_v.weight"), E, E)), a, N));
    // The norm weights have D values, not E, because the same weights serve all heads.
    const std::vector<float> qn = TRY(vector_of(p, name("attn_q_norm.weight"), D));
    const std::vector<float> kn = TRY(vector_of(p, name("attn_k_norm.weight"), D));
    g4_heads(q, E, H, D, qn.data(), eps, true, pw, base);
    g4_heads(k, E, H, D, kn.data(), eps, true, pw, base);
    // Values are normalised too, but without a learned weight and without rotation, so position
    // affects the attention scores and not the content being mixed.
    g4_heads(v, E, H, D, nullptr, eps, false, pw, base);
    // The scale is 1 because queries and keys have already been normalised per head; the other
    // tower passes 1/sqrt(head width) instead.
    std::vector<float> o = TRY(vision_attention(q, k, v, N, H, D, 1.0f));
    std::vector<float> o2 = TRY(product(TRY(matrix_of(p, name("attn_out.weight"), E, E)), o, N));
    const std::vector<float> post = TRY(vector_of(p, name("attn_post_norm.weight"), E));
    const std::vector<float> o3 = vision_rms_norm(o2, E, post, eps);
    if (b == 0) g4_debug("attn_post", o3);
    // The post-norm applies to the branch output alone. x itself is carried to the next step
    // unnormalised, and must not change before this line because the branch was computed from it.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = o3[i] + x[i];

    const std::vector<float> ln2 = TRY(vector_of(p, name("ln2.weight"), E));
    const std::vector<float> m = vision_rms_norm(x, E, ln2, eps);
    const std::vector<float> gate = TRY(product(TRY(matrix_of(p, name("ffn_gate.weight"), E, F)), m, N));
    std::vector<float> up = TRY(product(TRY(matrix_of(p, name("ffn_up.weight"), E, F)), m, N));
    // Gated feed-forward: the activated gate scales the matching element of up. Both are N rows of
    // F values, so one flat index serves the two.
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = vision_activation(gate[i], hp.activation) * up[i];
    const std::vector<float> d = TRY(product(TRY(matrix_of(p, name("ffn_down.weight"), F, E)), up, N));
    const std::vector<float> fpost = TRY(vector_of(p, name("ffn_post_norm.weight"), E));
    const std::vector<float> d2 = vision_rms_norm(d, E, fpost, eps);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = d2[i] + x[i];
    if (b == 0) g4_debug("layer0", x);
  }
  g4_debug("vit", x);

  std::vector<float> y(gw * gh * E);
  // mm is the number of patches per merged cell, which turns the sum below into a mean; root then
  // scales that mean by the square root of the width.
  const float mm = static_cast<float>(M * M), root = std::sqrt(static_cast<float>(E));
  parallel_for(gw * gh, 0, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const std::uint64_t gx = r % gw, gy = r / gw;
      for (std::uint64_t c = 0; c < E; ++c) {
        float s = 0.0f;
        // Sums component c over the cell's M x M patches. With M = 2 and pw = 4, cell gx = 1, gy =
        // 0 reads patches 2, 3, 6 and 7.
        for (std::uint64_t j = 0; j < M; ++j)
          for (std::uint64_t k = 0; k < M; ++k) s += x[((gy * M + j) * pw + gx * M + k) * E + c];
        y[r * E + c] = (s / mm) * root;
      }
    }
  });
  g4_debug("pooled", y);
  // Standardising needs both tensors. If either is absent the step is skipped and the "std" trace
  // repeats the "pooled" one.
  if (mmproj_has_tensor(p, "v.std_bias") && mmproj_has_tensor(p, "v.std_scale")) {
    const std::vector<float> sb = TRY(vector_of(p, "v.std_bias", E));
    const std::vector<float> ss = TRY(vector_of(p, "v.std_scale", E));
    parallel_for(gw * gh, 0, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r)
        for (std::uint64_t c = 0; c < E; ++c) y[r * E + c] = (y[r * E + c] - sb[c]) * ss[c];
    });
  }
  g4_debug("std", y);
  // This norm takes no weight tensor, and it comes before the projection, which expects normalised
  // rows.
  const std::vector<float> z = vision_rms_norm_plain(y, E, eps);
  g4_debug("preproj", z);
  std::vector<float> out = TRY(product(TRY(matrix_of(p, "mm.input_projection.weight", E, Q)), z, gw * gh));
  g4_debug("proj", out);
  if (vision_debug())
    for (std::uint64_t j = 0; j < gw * gh; ++j) {
      const float* row = out.data() + j * Q;
      // For Q below 3 the tail starts at 0 and is cut to Q values, so Q = 2 prints the same two
      // values twice instead of reading before the row.
      const std::string line = fmt::format("g4 row{} first3 = {} last3 = {}\n", j, three(row, Q),
                                           three(row + (Q >= 3 ? Q - 3 : 0), std::min<std::uint64_t>(Q, 3)));
      std::fputs(line.c_str(), stderr);
    }
  return split_encoder_rows(std::move(out), gw * gh, Q);
}

std::vector<float> interpolate_pos_grid(std::span<const float> src, std::uint64_t c, std::uint64_t sw,
                                        std::uint64_t sh, std::uint64_t dw, std::uint64_t dh) {
  // Equal sizes need no resampling, so the values are copied exactly, with no rounding from the
  // weights.
  if (dw == sw && dh == sh) return std::vector<float>(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(c * sw * sh));
  std::vector<float> out(c * dw * dh);
  const float rx = static_cast<float>(dw) / static_cast<float>(sw);
  const float ry = static_cast<float>(dh) / static_cast<float>(sh);
  auto axis = [](std::uint64_t i, float ratio, std::uint64_t size, std::int64_t& a, std::int64_t& b, float& w) {
    // Maps the centre of target cell i into source coordinates. Going from 2 cells to 4 the ratio
    // is 2, so i = 0 gives -0.25 and i = 1 gives 0.25.
    const float f = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
    const float fl = std::floor(f);
    std::int64_t i0 = 0;
    if (!std::isnan(fl)) {
      // Converting a float outside the int64 range is undefined in C++, so extreme values are
      // pinned to the limits and NaN leaves i0 at 0.
      if (fl >= 9.2e18f) i0 = std::numeric_limits<std::int64_t>::max();
      else if (fl <= -9.2e18f) i0 = std::numeric_limits<std::int64_t>::min();
      else i0 = static_cast<std::int64_t>(fl);
    }
    const std::int64_t last = static_cast<std::int64_t>(size) - 1;
    a = std::clamp<std::int64_t>(i0, 0, last);
    // The limit is tested before adding 1 to avoid signed overflow. Clamping both neighbours
    // replicates the border: for f = -0.25, i0 is -1, and a and b both become 0, so the weight no
    // longer matters.
    b = std::clamp<std::int64_t>(i0 == std::numeric_limits<std::int64_t>::max() ? i0 : i0 + 1, 0, last);
    w = std::clamp(f - static_cast<float>(i0), 0.0f, 1.0f);
  };
  for (std::uint64_t y = 0; y < dh; ++y) {
    std::int64_t ya, yb;
    float wy;
    axis(y, ry, sh, ya, yb, wy);
    for (std::uint64_t x = 0; x < dw; ++x) {
      std::int64_t xa, xb;
      float wx;
      axis(x, rx, sw, xa, xb, wx);
      // The four weights sum to 1 up to rounding, so a constant grid stays constant.
      const float w00 = (1.0f - wy) * (1.0f - wx), w01 = (1.0f - wy) * wx, w10 = wy * (1.0f - wx), w11 = wy * wx;
      for (std::uint64_t ch = 0; ch < c; ++ch) {
        auto at = [&](std::int64_t xx, std::int64_t yy) { return src[(static_cast<std::uint64_t>(yy) * sw + static_cast<std::uint64_t>(xx)) * c + ch]; };
        out[(y * dw + x) * c + ch] = w00 * at(xa, ya) + w01 * at(xb, ya) + w10 * at(xa, yb) + w11 * at(xb, yb);
      }
    }
  }
  return out;
}

void inkling2v_rope(std::vector<float>& x, std::uint64_t width, std::uint64_t gw, std::uint64_t hd) {
  const std::uint64_t hh = hd / 2, hq = hd / 4, T = x.size() / width;
  if (gw == 0 || hd == 0) return;
  parallel_for(T, 0, [&](std::size_t lo, std::size_t hi) {
    // Starts at row 1 at the earliest, which leaves the class token alone and keeps t - 1 from
    // wrapping below zero.
    for (std::size_t t = std::max<std::size_t>(lo, 1); t < hi; ++t) {
      const float cx = static_cast<float>((t - 1) % gw), cy = static_cast<float>((t - 1) / gw);
      for (std::uint64_t k = 0; k + hd <= width; k += hd) {
        float* v = x.data() + t * width + k;
        for (std::uint64_t j = 0; j < hq; ++j) {
          // With hd = 8, hh is 4 and hq is 2, so the two frequencies are 1 and 0.01.
          const float theta =
              std::pow(10000.0f, (-2.0f * static_cast<float>(j)) / static_cast<float>(hh));
          auto turn = [](float* a, float* b, float angle) {
            const float c = std::cos(angle), s = std::sin(angle);
            const float x0 = *a, x1 = *b;
            *a = c * x0 - s * x1;
            *b = s * x0 + c * x1;
          };
          // Pairs are adjacent values here, unlike g4_rope_part. Positions count from 1, so the
          // first patch is turned as well. With hd = 8, pairs (0,1) and (2,3) follow the column,
          // (4,5) and (6,7) the row.
          turn(v + 2 * j, v + 2 * j + 1, (cx + 1.0f) * theta);
          turn(v + hh + 2 * j, v + hh + 2 * j + 1, (cy + 1.0f) * theta);
        }
      }
    }
  });
}

// Encodes the image with a class token in row 0 and pre-normalised blocks, then drops that token,
// joins each m x m group of patches into one long row and maps it to width d through two matrices.
Result<std::vector<std::vector<float>>> inkling2v_tower(const VisionProjector& p, const PreparedImage& image) {
  const ClipHparams& hp = p.hparams;
  const std::uint64_t h = hp.embedding_length, nh = hp.head_count, hd = hp.head_dim, nb = hp.block_count;
  const std::uint64_t f = hp.feed_forward_length, ps = hp.patch_size, m = hp.spatial_merge_size, d = hp.projection_dim;
  const float eps = hp.layer_norm_epsilon;
  if (m < 2) return fail("inkling2v: spatial_merge_size must be > 1");
  const MergeGrid g = TRY(merge_grid(hp, image));
  if (h == 0 || nh == 0 || hd == 0) return fail("inkling2v: embedding_length {} with {} heads has no head width", h, nh);
  const std::uint64_t gw = g.patches_w, gh = g.patches_h, mw = g.merged_w, mh = g.merged_h;
  const std::uint64_t n = gw * gh, T = n + 1, nm = mw * mh, kp = 3 * ps * ps;

  const TensorView kt = TRY(mmproj_tensor(p, "v.patch_embd.weight", kp));
  if (kt.ne1 != h) return fail("tensor v.patch_embd.weight has {} rows, the tower's width is {}", kt.ne1, h);
  const std::vector<float> K = vision_tensor_f32(kt);
  // Zeros stand in for an absent bias, so the projection loop needs no separate case.
  std::vector<float> B(h, 0.0f);
  if (mmproj_has_tensor(p, "v.patch_embd.bias")) B = TRY(vector_of(p, "v.patch_embd.bias", h));
  std::vector<float> patches(n * h, 0.0f);
  parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> v(kp);
    for (std::size_t k = lo; k < hi; ++k) {
      const std::uint64_t px = k % gw, py = k / gw;
      for (std::uint64_t c = 0; c < 3; ++c)
        for (std::uint64_t j = 0; j < ps; ++j)
          for (std::uint64_t i = 0; i < ps; ++i)
            v[c * ps * ps + j * ps + i] = image.values[((py * ps + j) * image.width + px * ps + i) * 3 + c];
      for (std::uint64_t r = 0; r < h; ++r) patches[k * h + r] = dot(K.data() + r * kp, v.data(), kp) + B[r];
    }
  });
  {
    const std::vector<float> table = TRY(mmproj_tensor_f32(p, "v.position_embd.weight"));
    // Finds the side of a square table. 256 positions give 16 and pass; 250 also round to 16, but
    // 16 * 16 is not 250, so the next line refuses them. That comparison also catches a size that
    // is no multiple of h.
    const std::uint64_t s = static_cast<std::uint64_t>(std::round(std::sqrt(static_cast<double>(table.size() / h))));
    if (table.size() != h * s * s) return fail("position_embd is not square");
    const std::vector<float> P = interpolate_pos_grid(table, h, s, s, gw, gh);
    parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo * h; i < hi * h; ++i) patches[i] += P[i];
    });
  }
  const std::vector<float> cls = TRY(mmproj_tensor_f32(p, "v.class_embd"));
  const std::vector<float> cls_pos = TRY(mmproj_tensor_f32(p, "v.class_position_embd.weight"));
  if (cls.size() != h || cls_pos.size() != h) return fail("inkling2v: invalid class_embd length");
  // T is n + 1, so patch k lives in row k + 1 from here until the merge.
  std::vector<float> x(T * h);
  for (std::uint64_t c = 0; c < h; ++c) x[c] = cls[c] + cls_pos[c];
  std::copy(patches.begin(), patches.end(), x.begin() + static_cast<std::ptrdiff_t>(h));
  patches = {};
  x = vision_layer_norm(x, h, TRY(vector_of(p, "v.pre_ln.weight", h)), TRY(vector_of(p, "v.pre_ln.bias", h)), eps);

  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Multiplies column c of the rows by gvec[c]. Surplus entries of gvec are ignored, and columns
  // beyond a shorter gvec keep their value.
  auto scale_rows = [&](std::vector<float>& rows, const std::vector<float>& gvec) {
    const std::uint64_t upto = std::min<std::uint64_t>(h, gvec.size());
    parallel_for(rows.size() / h, 0, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r)
        for (std::uint64_t c = 0; c < upto; ++c) rows[r * h + c] *= gvec[c];
    });
  };
  for (std::uint64_t i = 0; i < nb; ++i) {
    auto name = [&](const char* part) { return fmt::format("v.blk.{}.{}", i, part); };
    const std::vector<float> normed =
        vision_layer_norm(x, h, TRY(vector_of(p, name("ln1.weight"), h)), TRY(vector_of(p, name("ln1.bias"), h)), eps);
    std::vector<float> q, k, v;
    // A block may store one joined matrix or three separate ones; both routes must leave q, k and
    // v as T rows of h values.
    if (mmproj_has_tensor(p, name("attn_qkv.weight"))) {
      std::vector<float> qkv = TRY(product(TRY(matrix_of(p, name("attn_qkv.weight"), h, 3 * h)), normed, T));
      if (mmproj_has_tensor(p, name("attn_qkv.bias"))) TRY(add_bias(p, name("attn_qkv.bias"), qkv, 3 * h));
      q.resize(T * h);
      k.resize(T * h);
      v.resize(T * h);
      for (std::uint64_t r = 0; r < T; ++r) {
        // Each joined row holds h query values, then h key values, then h value entries.
        const float* row = qkv.data() + r * 3 * h;
        std::copy(row, row + h, q.begin() + static_cast<std::ptrdiff_t>(r * h));
        std::copy(row + h, row + 2 * h, k.begin() + static_cast<std::ptrdiff_t>(r * h));
        std::copy(row + 2 * h, row + 3 * h, v.begin() + static_cast<std::ptrdiff_t>(r * h));
      }
    } else {
      const TensorView wq = TRY(mmproj_tensor(p, name("attn_q.weight")));
      const TensorView wk = TRY(mmproj_tensor(p, name("attn_k.weight")));
      const TensorView wv = TRY(mmproj_tensor(p, name("attn_v.weight")));
      q = TRY(product(wq, normed, T));
      k = TRY(product(wk, normed, T));
      v = TRY(product(wv, normed, T));
      // The three lookups above ask for no particular shape, so the sizes are checked here, before
      // the biases and the rotation index the results as T x h.
      if (q.size() != T * h || k.size() != T * h || v.size() != T * h) return fail("vision matmul: shape mismatch");
      if (mmproj_has_tensor(p, name("attn_q.bias"))) TRY(add_bias(p, name("attn_q.bias"), q, h));
      if (mmproj_has_tensor(p, name("attn_k.bias"))) TRY(add_bias(p, name("attn_k.bias"), k, h));
      if (mmproj_has_tensor(p, name("attn_v.bias"))) TRY(add_bias(p, name("attn_v.bias"), v, h));
    }
    inkling2v_rope(q, h, gw, hd);
    inkling2v_rope(k, h, gw, hd);
    const std::vector<float> a = TRY(vision_attention(q, k, v, T, nh, hd, scale));
    std::vector<float> o = TRY(product(TRY(matrix_of(p, name("attn_out.weight"), h, h)), a, T));
    if (mmproj_has_tensor(p, name("attn_out.bias"))) TRY(add_bias(p, name("attn_out.bias"), o, h));
    // The optional layer scale must act on the branch before it is added; afterwards it would
    // scale the residual too.
    if (mmproj_has_tensor(p, name("ls1.weight"))) scale_rows(o, TRY(mmproj_tensor_f32(p, name("ls1.weight"))));
    for (std::size_t e = 0; e < x.size(); ++e) x[e] += o[e];
    const std::vector<float> n2 =
        vision_layer_norm(x, h, TRY(vector_of(p, name("ln2.weight"), h)), TRY(vector_of(p, name("ln2.bias"), h)), eps);
    std::vector<float> u = TRY(product(TRY(matrix_of(p, name("ffn_up.weight"), h, f)), n2, T));
    if (mmproj_has_tensor(p, name("ffn_up.bias"))) TRY(add_bias(p, name("ffn_up.bias"), u, f));
    vision_activate_all(u, hp.activation);
    std::vector<float> dn = TRY(product(TRY(matrix_of(p, name("ffn_down.weight"), f, h)), u, T));
    if (mmproj_has_tensor(p, name("ffn_down.bias"))) TRY(add_bias(p, name("ffn_down.bias"), dn, h));
    if (mmproj_has_tensor(p, name("ls2.weight"))) scale_rows(dn, TRY(mmproj_tensor_f32(p, name("ls2.weight"))));
    for (std::size_t e = 0; e < x.size(); ++e) x[e] += dn[e];
  }

  const std::uint64_t merged = m * m * h;
  std::vector<float> M(nm * merged);
  parallel_for(nm, 0, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t gi = lo; gi < hi; ++gi) {
      const std::uint64_t c = gi % mw, r = gi / mw;
      float* out = M.data() + gi * merged;
      for (std::uint64_t a = 0; a < m; ++a)
        for (std::uint64_t b = 0; b < m; ++b) {
          // With m = 2 and gw = 4, cell 1 (c = 1, r = 0) gathers patches 2, 3, 6 and 7, held in
          // rows 3, 4, 7 and 8 of x. They are joined end to end, not averaged, so their order must
          // match what mm.1.weight expects.
          const std::uint64_t patch = (r * m + a) * gw + (c * m + b);
          const float* src = x.data() + (1 + patch) * h;  // row 0 is the class token
          std::copy(src, src + h, out + (a * m + b) * h);
        }
    }
  });
  x = {};
  const TensorView mm1 = TRY(mmproj_tensor(p, "mm.1.weight"));
  if (mm1.ne0 != merged) return fail("vision matmul: shape mismatch");
  std::vector<float> h1 = TRY(product(mm1, M, nm));
  if (mmproj_has_tensor(p, "mm.1.bias")) TRY(add_bias(p, "mm.1.bias", h1, mm1.ne1));
  // This activation is fixed, whereas the blocks above take theirs from hp.activation.
  vision_activate_all(h1, VisionActivation::GeluErf);
  const TensorView mm2 = TRY(mmproj_tensor(p, "mm.2.weight"));
  std::vector<float> h2(nm * d);
  TRY(vision_matmul(mm2, h1, nm, h2));
  if (mmproj_has_tensor(p, "mm.2.bias")) TRY(add_bias(p, "mm.2.bias", h2, d));
  return split_encoder_rows(std::move(h2), nm, d);
}

}  // namespace torvex
