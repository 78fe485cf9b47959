/*
 * Rotates the trailing values of a row, pair by pair, through angles that depend on position and
 * pair index. rope_yarn_for_layer turns a layer's settings into a RopeYarn record, and angle
 * derives each pair's angle from that record. The angles are either computed during the rotation
 * or stored once per position as a cosine and sine table for several rows. Both routes share angle
 * and rotate_pair, which keeps their results identical.
 */
#include "family_ops/rope_yarn.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mat/mat.hpp"

namespace torvex {

namespace {

// Blends the unstretched angle with the one scaled by freq_scale. With ext_factor 1, pairs up to
// corr_low keep the unstretched angle and pairs from corr_high on take the scaled one. For bounds
// 8 and 24, pair 16 has ramp 0.5, so with freq_scale 0.25 its angle is 0.5 + 0.25 x 0.5 = 0.625 of
// the unstretched one.
float angle(const RopeYarn& p, std::uint64_t j, float pos) {
  const float n = static_cast<float>(p.n_rot);
  const float freq = std::pow(p.freq_base, (-2.0f * static_cast<float>(j)) / n);
  const float extrapolated = pos * freq;
  const float interpolated = extrapolated * p.freq_scale;
  if (p.ext_factor == 0.0f) return interpolated;
  // The floor of 0.001 keeps the divisor positive when both bounds coincide.
  const float ramp =
      std::clamp((static_cast<float>(j) - p.corr_low) / std::fmax(p.corr_high - p.corr_low, 0.001f), 0.0f, 1.0f);
  const float mix = p.ext_factor * (1.0f - ramp);
  return extrapolated * mix + interpolated * (1.0f - mix);
}

// One pair (a, b) turned by the angle of cosine c and sine s; d = -1 turns
// it back.
inline void rotate_pair(float* pair, float c, float s, float d) {
  // Both values are copied first because the second formula still needs the old a after pair[0] is
  // overwritten.
  const float a = pair[0], b = pair[1];
  pair[0] = c * a - s * (d * b);
  pair[1] = d * (s * a) + c * b;
}

}  // namespace

RopeYarn rope_yarn_for_layer(const RopeYarnLayer& layer) {
  RopeYarn p;
  p.n_rot = layer.n_rot;
  // A plain layer keeps the default freq_scale 1 and ext_factor 0, so angle returns position times
  // frequency unchanged.
  if (!layer.yarn) {
    p.freq_base = layer.rope_freq_base;
    return p;
  }
  p.freq_base = layer.yarn_freq_base;
  p.freq_scale = 1.0f / layer.scaling_factor;
  p.ext_factor = 1.0f;
  const float n = static_cast<float>(layer.n_rot);
  const float orig = static_cast<float>(layer.original_context);
  const float pi = 3.1415927f;
  const float divisor = std::log(p.freq_base) + std::log(p.freq_base);
  // Gives the pair index whose rotation makes beta full turns over the original context. With
  // n_rot 64, base 10000 and context 4096, beta 32 gives about 10.5, floored to 10, and beta 1
  // about 22.5, ceiled to 23.
  const auto corr = [&](float beta) { return n * std::log(orig / (2.0f * pi * beta)) / divisor; };
  p.corr_low = std::fmax(std::floor(corr(layer.beta_fast)), 0.0f);
  p.corr_high = std::fmin(std::ceil(corr(layer.beta_slow)), n - 1.0f);
  return p;
}

void apply_rope_yarn(const RopeYarn& p, std::span<float> row, std::uint64_t position, bool inverse) {
  const std::uint64_t pairs = p.n_rot / 2;
  if (pairs == 0) return;
  if (p.n_rot > row.size())
    invariant_broken(fmt::format("rotary: {} rotated values in a row of {}", p.n_rot, row.size()));
  const float pos = static_cast<float>(position);
  const float d = inverse ? -1.0f : 1.0f;
  // Values before this point stay untouched: a row of 128 with n_rot 64 is rotated from index 64.
  // An odd n_rot also leaves the row's last value as it was.
  float* base = row.data() + (row.size() - p.n_rot);
  for (std::uint64_t j = 0; j < pairs; ++j) {
    const float theta = angle(p, j, pos);
    const float c = std::cos(theta), s = std::sin(theta);
    rotate_pair(base + 2 * j, c, s, d);
  }
}

void apply_rope_yarn_cos_sin(const RopeYarn& p, std::span<const float> cos_sin, std::span<float> row, bool inverse) {
  const std::uint64_t pairs = p.n_rot / 2;
  if (pairs == 0) return;
  if (p.n_rot > row.size())
    invariant_broken(fmt::format("rotary: {} rotated values in a row of {}", p.n_rot, row.size()));
  if (cos_sin.size() < 2 * pairs)
    invariant_broken(fmt::format("rotary: {} table values for {} pairs", cos_sin.size(), pairs));
  const float d = inverse ? -1.0f : 1.0f;
  float* base = row.data() + (row.size() - p.n_rot);
  for (std::uint64_t j = 0; j < pairs; ++j) {
    const float c = cos_sin[2 * j], s = cos_sin[2 * j + 1];
    rotate_pair(base + 2 * j, c, s, d);
  }
}

std::vector<float> rope_yarn_cos_sin(const RopeYarn& p, std::uint64_t position) {
  const std::uint64_t pairs = p.n_rot / 2;
  std::vector<float> out(2 * pairs);
  const float pos = static_cast<float>(position);
  for (std::uint64_t j = 0; j < pairs; ++j) {
    // Cosine and sine are interleaved per pair, the layout apply_rope_yarn_cos_sin reads back.
    const float theta = angle(p, j, pos);
    out[2 * j] = std::cos(theta);
    out[2 * j + 1] = std::sin(theta);
  }
  return out;
}

}  // namespace torvex
