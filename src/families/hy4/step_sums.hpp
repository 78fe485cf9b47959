// Sums and roundings of the decode step's serial steps, with the bits of
// the plain loops they replace.
#pragma once

#include <cstddef>

namespace torvex {

// s plus the squares of v[0, n) added in order (rms_norm's sum: the squares
// eight at a time, the adds one after another).
float add_squares(float s, const float* v, std::size_t n);

// out = x times r, each block of 32 then rounded as round_reference_input
// rounds it for Q8_0 (its bits, value by value). n a multiple of 32.
void scaled_round_blocks(const float* x, float r, float* out, std::size_t n);

}  // namespace torvex
