/*
 * Mixes four parallel streams of a token into one branch input and spreads the branch output back
 * over the four. hc_site_mix normalises the streams, multiplies them by the block's matrix to get
 * 24 logits per token, and passes these to hc_sinkhorn_mix, which returns the 24 weights of an
 * HcMix. Entries 0 to 15 of that mix are a 4 x 4 matrix, 16 to 19 the weights into the branch and
 * 20 to 23 those out of it. hc_pre_mix takes four input weights before the branch runs, and
 * hc_post_mix takes the whole mix afterwards.
 */
#include "family_ops/hyper_connection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/pool.hpp"
#include "mat/products.hpp"

namespace torvex {

namespace {

// Divides each column by its sum plus eps, so a column ends up summing to slightly less than 1 for
// a positive eps. A column of 1, 1, 1, 1 becomes four values just under 0.25.
void column_normalise(float (&m)[4][4], float eps) {
  for (int s = 0; s < 4; ++s) {
    const float c = m[0][s] + m[1][s] + m[2][s] + m[3][s] + eps;
    for (int t = 0; t < 4; ++t) m[t][s] = m[t][s] / c;
  }
}

}  // namespace

std::vector<float> hc_streams_normalised(std::span<const float> x, float eps) {
  double sum = 0.0;
  // The squares are added in 64-bit floats, so a long vector loses little precision; the mean is
  // narrowed only once, before eps is added.
  for (float v : x) sum += static_cast<double>(v) * v;
  const float mean = static_cast<float>(sum / static_cast<double>(x.size()));
  const float d = std::sqrt(mean + eps);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] / d;
  return y;
}

namespace {

HcMix mix_from_logits(std::span<const float> l, const HcBlock& block, const HcSettings& s) {
  // Takes exactly 24 values without a size check, so the span must hold at least that many.
  std::array<float, 24> logits;
  std::copy_n(l.begin(), 24, logits.begin());
  return hc_sinkhorn_mix(logits, block.scale, block.base, s.eps, s.iterations);
}

}  // namespace

// The logits lie as 4 for the way in, 4 for the way out and 16 for the matrix by rows; base has
// the same layout, and scale has one factor for each of the three groups.
HcMix hc_sinkhorn_mix(const std::array<float, 24>& logits, const std::array<float, 3>& scale,
                      const std::array<float, 24>& base, float eps, std::uint64_t iterations) {
  float a_pre[4], a_post[4], m[4][4];
  for (int t = 0; t < 4; ++t) a_pre[t] = scale[0] * logits[t] + base[t];
  for (int s = 0; s < 4; ++s) a_post[s] = scale[1] * logits[4 + s] + base[4 + s];
  for (int t = 0; t < 4; ++t)
    for (int s = 0; s < 4; ++s) m[t][s] = scale[2] * logits[8 + 4 * t + s] + base[8 + 4 * t + s];
  // A softmax over each row. Subtracting the row's maximum makes the largest exponent 0, so the
  // exponentials cannot overflow for finite entries.
  for (int t = 0; t < 4; ++t) {
    float mx = -INFINITY;
    for (int s = 0; s < 4; ++s)
      if (m[t][s] > mx) mx = m[t][s];
    float e[4];
    for (int s = 0; s < 4; ++s) e[s] = std::exp(m[t][s] - mx);
    const float sum = e[0] + e[1] + e[2] + e[3];
    for (int s = 0; s < 4; ++s) m[t][s] = e[s] / sum + eps;
  }
  column_normalise(m, eps);
  // The softmax and the column pass above count as the first round, so iterations of 0 and 1 give
  // the same matrix. Each further round does rows, then columns; the columns come last and are
  // therefore the ones that sum most nearly to 1.
  for (std::uint64_t k = 1; k < iterations; ++k) {
    for (int t = 0; t < 4; ++t) {
      const float r = m[t][0] + m[t][1] + m[t][2] + m[t][3] + eps;
      for (int s = 0; s < 4; ++s) m[t][s] = m[t][s] / r;
    }
    column_normalise(m, eps);
  }
  HcMix out;
  for (int t = 0; t < 4; ++t)
    for (int s = 0; s < 4; ++s) out[4 * t + s] = m[t][s];
  // A plain sigmoid for the way in, 0.5 plus eps at 0; the way out below is doubled and has no
  // eps, so a value of 0 there gives exactly 1.
  for (int t = 0; t < 4; ++t) out[16 + t] = 1.0f / (1.0f + std::exp(-a_pre[t])) + eps;
  for (int s = 0; s < 4; ++s) out[20 + s] = 2.0f / (1.0f + std::exp(-a_post[s]));
  return out;
}

void hc_pre_mix(std::span<const float> streams, const std::array<float, 4>& w, std::span<float> out) {
  const std::size_t n = out.size();
  // The streams lie one after another, n values each; the check keeps the four pointers below
  // within the span.
  if (streams.size() < 4 * n)
    invariant_broken(fmt::format("hc_pre_mix: {} stream values for a width of {}", streams.size(), n));
  const float* x0 = streams.data();
  const float* x1 = x0 + n;
  const float* x2 = x1 + n;
  const float* x3 = x2 + n;
  for (std::size_t i = 0; i < n; ++i) out[i] = w[0] * x0[i] + w[1] * x1[i] + w[2] * x2[i] + w[3] * x3[i];
}

// out must not overlap streams: every output stream reads all four input streams, so writing the
// first in place would spoil the other three.
void hc_post_mix(std::span<const float> branch, std::span<const float> streams, const HcMix& mix,
                 std::span<float> out) {
  const std::size_t n = branch.size();
  if (streams.size() < 4 * n || out.size() < 4 * n)
    invariant_broken(fmt::format("hc_post_mix: {} stream and {} output values for a width of {}",
                                     streams.size(), out.size(), n));
  const float* x0 = streams.data();
  const float* x1 = x0 + n;
  const float* x2 = x1 + n;
  const float* x3 = x2 + n;
  for (std::size_t s = 0; s < 4; ++s) {
    // Output stream s takes column s of the matrix: for s = 1 the weights are entries 1, 5, 9 and
    // 13, and entry 21 scales the branch.
    const float post = mix[20 + s], r0 = mix[s], r1 = mix[4 + s], r2 = mix[8 + s], r3 = mix[12 + s];
    float* o = out.data() + s * n;
    for (std::size_t i = 0; i < n; ++i) o[i] = post * branch[i] + r0 * x0[i] + r1 * x1[i] + r2 * x2[i] + r3 * x3[i];
  }
}

HcSiteResult hc_site_mix(const HcBlock& block, const HcSettings& settings,
                         std::span<const std::vector<float>> token_streams, std::span<const Mat> extra,
                         std::span<const std::vector<float>> site_inputs) {
  const std::size_t tokens = token_streams.size();
  if (block.fn.rows != 24)
    invariant_broken(fmt::format("hc_site_mix: {} has {} rows, not 24", block.fn.name, block.fn.rows));
  // Site inputs matter only when there are extra matrices; without them the span may be empty.
  if (!extra.empty() && site_inputs.size() != tokens)
    invariant_broken(fmt::format("hc_site_mix: {} site inputs for {} tokens", site_inputs.size(), tokens));
  HcSiteResult result;
  result.mixes.reserve(tokens);
  // Each token's streams normalised on their own: the tokens side by side.
  std::vector<std::vector<float>> normalised(tokens);
  parallel_for(tokens, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) normalised[t] = hc_streams_normalised(token_streams[t], settings.rms_eps);
  });

  const std::size_t width = tokens == 1 ? normalised[0].size() : 0;
  bool fused = tokens == 1;
  // The joined product reads each matrix's input from a slot of width values, so an extra matrix
  // with more columns would read into the next slot; such a case takes the general path.
  for (const Mat& m : extra) fused = fused && m.cols <= width;
  if (fused) {
    // One product over one buffer: y, then per extra matrix the site input cut
    // or zero-padded to the length of y, read with the common stride.
    std::vector<Mat> mats;
    mats.reserve(1 + extra.size());
    mats.push_back(block.fn);
    mats.insert(mats.end(), extra.begin(), extra.end());
    std::vector<float> input((1 + extra.size()) * width, 0.0f);
    std::copy(normalised[0].begin(), normalised[0].end(), input.begin());
    for (std::size_t j = 0; j < extra.size(); ++j) {
      const std::vector<float>& s = site_inputs[0];
      std::copy_n(s.begin(), std::min(s.size(), width), input.begin() + (1 + j) * width);
    }
    const std::vector<float> joined = mat_vec_multi(mats, input, width);
    result.mixes.push_back(mix_from_logits(std::span(joined).first(24), block, settings));
    // The joined result holds the 24 logits first, then the rows of each extra matrix in order.
    // With extras of 10 and 6 rows, they start at 24 and 34.
    std::size_t at = 24;
    for (const Mat& m : extra) {
      result.extras.emplace_back(joined.begin() + at, joined.begin() + at + m.rows);
      at += m.rows;
    }
    return result;
  }
  std::vector<std::span<const float>> rows(tokens);
  // The rows only view the normalised vectors, which must stay in place until the product is done.
  for (std::size_t t = 0; t < tokens; ++t) rows[t] = normalised[t];
  const std::vector<float> logits = mat_mul_rows(block.fn, rows);
  // Sized before the loop so that each token writes its own slot and the pool's blocks need no
  // lock.
  result.mixes.resize(tokens);
  parallel_for(tokens, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      result.mixes[t] = mix_from_logits(std::span(logits).subspan(24 * t, 24), block, settings);
  });
  // The row views are reused for the site inputs once the logits are computed. Each extra result
  // then covers all tokens in one product, where the joined path above holds a single token's
  // values.
  for (std::size_t t = 0; t < tokens && !extra.empty(); ++t) rows[t] = site_inputs[t];
  for (const Mat& m : extra) result.extras.push_back(mat_mul_rows(m, rows));
  return result;
}

}  // namespace torvex
