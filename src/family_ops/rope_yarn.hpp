// Rotary position embedding with the YaRN frequency correction: the trailing
// n_rot values of a row rotated in adjacent pairs, forwards or backwards.
// Shared by the family engines whose attention carries positions this way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace torvex {

// The rotation of one layer (immutable after loading).
struct RopeYarn {
  float corr_low = 0.0f;   // ramp bounds in pair indices (0 without YaRN)
  float corr_high = 0.0f;
  std::uint64_t n_rot = 0;  // rotated values at the end of each row
  float freq_base = 10000.0f;
  float freq_scale = 1.0f;  // interpolation factor (1 without YaRN)
  float ext_factor = 0.0f;  // weight of the extrapolated angle in the ramp (0: off)
};

// What a family's hyper-parameters say about one layer's rotation.
struct RopeYarnLayer {
  bool yarn = false;                     // the layer runs with the stretched context
  std::uint64_t n_rot = 0;
  float rope_freq_base = 10000.0f;       // base of the plain rotation
  float yarn_freq_base = 10000.0f;       // base of the YaRN layers
  float scaling_factor = 1.0f;           // context stretch; freq_scale = 1 / factor
  std::uint64_t original_context = 0;    // training context of the unstretched model
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
};

// The layer's record: the plain rotation, or YaRN with the ramp bounds
// corr(beta) = n_rot ln(orig / (2 pi beta)) / (2 ln base), the lower one
// floored (at least 0), the upper one ceiled (at most n_rot - 1).
RopeYarn rope_yarn_for_layer(const RopeYarnLayer& layer);

// Rotates the trailing n_rot values of `row` for `position` in place; with
// `inverse` by the negative angle. n_rot past the row's length stops the
// process.
void apply_rope_yarn(const RopeYarn& p, std::span<float> row, std::uint64_t position, bool inverse);

// cos, sin of every pair's angle at `position` (n_rot rounded down to even
// values), the angles apply_rope_yarn uses.
std::vector<float> rope_yarn_cos_sin(const RopeYarn& p, std::uint64_t position);

// apply_rope_yarn with the angles of one position taken from its
// rope_yarn_cos_sin table, for the rows of several heads at that position:
// the same bits. A table shorter than the pairs stops the process.
void apply_rope_yarn_cos_sin(const RopeYarn& p, std::span<const float> cos_sin, std::span<float> row, bool inverse);

}  // namespace torvex
