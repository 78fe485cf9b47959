// The float steps of the integer scheme for one weight block against one
// activation block, shared by the scalar and SIMD forms so that both take the
// same steps in the same order (each operation rounded on its own).
#pragma once

#include <cstdint>

namespace torvex::int_scheme {

// The block's value before the activation scale: +0.0 + (s * isum [+ bias]).
// The bias m * bs counts only when m is not zero (a NaN m counts).
inline float block_value(float s, std::int32_t isum) {
  float block = 0.0f;
  block = block + s * static_cast<float>(isum);
  return block;
}
inline float block_value_bias(float s, std::int32_t isum, float m, std::int32_t bs) {
  const float bias = m != 0.0f ? m * static_cast<float>(bs) : 0.0f;
  float block = 0.0f;
  block = block + (s * static_cast<float>(isum) + bias);
  return block;
}

}  // namespace torvex::int_scheme
