/*
 * Expands a trellis codebook into four floats per state, then converts such a table to int16 fixed
 * point, so the float table has to be filled first.
 */
#include "quant/trellis.hpp"

#include <algorithm>
#include <cmath>

namespace torvex {

void fill_trellis_table_f32(TrellisCodebook codebook, float (*out)[4]) {
  for (std::uint32_t s = 0; s < kTrellisStates; ++s) {
    const auto [i1, i2] = trellis_indices(s);
    out[s][0] = codebook[2 * i1];
    out[s][1] = codebook[2 * i1 + 1];
    out[s][2] = codebook[2 * i2];
    out[s][3] = codebook[2 * i2 + 1];
  }
}

void fill_trellis_table_i16(const float (*table_f32)[4], std::int16_t (*out)[4]) {
  for (std::size_t s = 0; s < kTrellisStates; ++s) {
    for (int j = 0; j < 4; ++j) {
      const float v = std::round(table_f32[s][j] * 8192.0f);  // halves away from zero
      // 1.5 becomes 12288, while 4.0 would be 32768 and is held at 32767.
      out[s][j] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
}

}  // namespace torvex
