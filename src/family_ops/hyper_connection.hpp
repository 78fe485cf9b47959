// Hyper-connection mixing: four residual streams per token, collapsed into a
// branch input by four "pre" weights and rebuilt after the branch from a 4 x 4
// residual matrix and four "post" weights. The weights of a site come per
// token from the streams themselves: 24 logits from the site's projection,
// turned into a doubly normalised residual matrix (Sinkhorn rounds) and
// sigmoid gates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "mat/mat.hpp"

namespace torvex {

inline constexpr std::size_t kHcStreams = 4;

// The 24 mixing values of one token at one site: res (entry 4t + s: weight of
// source stream t in new stream s), then pre (4), then post (4).
using HcMix = std::array<float, 24>;

// The weights of one site: `fn` (24 rows of 4 x n_embd), 24 base values and
// 3 scales (pre, post, res).
struct HcBlock {
  Mat fn;
  std::array<float, 24> base{};
  std::array<float, 3> scale{};
};

// The numbers a site mix reads of the model's hyper-parameters.
struct HcSettings {
  float eps = 0.0f;            // added after the softmax, to the normalisers and to pre
  std::uint64_t iterations = 1;  // Sinkhorn rounds; 0 acts as 1
  float rms_eps = 0.0f;        // of the RMS normalisation of the streams
};

// The mixing values from 24 logits (all arithmetic in 32-bit floats, sums in
// index order).
HcMix hc_sinkhorn_mix(const std::array<float, 24>& logits, const std::array<float, 3>& scale,
                      const std::array<float, 24>& base, float eps, std::uint64_t iterations);

// A token's streams as the site mix normalises them: x / sqrt(mean(x^2) +
// eps) over all of them, the squares summed in doubles.
std::vector<float> hc_streams_normalised(std::span<const float> x, float eps);

// out[i] = w0 x0[i] + w1 x1[i] + w2 x2[i] + w3 x3[i] for i < out.size() = n,
// stream k at k n of `streams` (which must hold 4 n values).
void hc_pre_mix(std::span<const float> streams, const std::array<float, 4>& w, std::span<float> out);

// The new streams: out[s n + i] = post[s] branch[i] + res[s] x0[i] +
// res[4 + s] x1[i] + res[8 + s] x2[i] + res[12 + s] x3[i], n = branch.size();
// streams and out hold 4 n values.
void hc_post_mix(std::span<const float> branch, std::span<const float> streams, const HcMix& mix,
                 std::span<float> out);

// The mixes of T tokens at one site, and the products `extra` matrices make of
// the tokens' site inputs (each extra matrix's result: T rows of its `rows`
// values, token after token), so that one device pass can serve both.
struct HcSiteResult {
  std::vector<HcMix> mixes;
  std::vector<std::vector<float>> extras;
};
HcSiteResult hc_site_mix(const HcBlock& block, const HcSettings& settings,
                         std::span<const std::vector<float>> token_streams, std::span<const Mat> extra,
                         std::span<const std::vector<float>> site_inputs);

}  // namespace torvex
