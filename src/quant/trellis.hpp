// Lookup tables of the trellis encodings: the four weights of every 15-bit
// state, expanded from a codebook. The tables are caller-owned storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quant/blocks.hpp"

namespace torvex {

inline constexpr std::size_t kTrellisStates = 32768;

// Entry s = the four values of state s: the pair of codebook entry i1 followed
// by the pair of entry i2 (trellis_indices(s)). `out` holds kTrellisStates entries.
void fill_trellis_table_f32(TrellisCodebook codebook, float (*out)[4]);

// The same values times 8192, rounded to nearest with ties away from zero and
// clamped to the int16 range.
void fill_trellis_table_i16(const float (*table_f32)[4], std::int16_t (*out)[4]);

}  // namespace torvex
