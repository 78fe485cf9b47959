#version 460
// Vision-tower bias and activation over (column block, row): x = y + bias,
// then act 1 tanh GELU, 2 erf GELU (rational erf approximation), 3 quick
// GELU, 4 silu, else none.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t y; uint64_t bias; uint stride; uint cols; int act; } p;
void main() {
  const uint c = gl_GlobalInvocationID.x;
  if (c >= p.cols) return;
  Floats y = Floats(p.y + 4ul * uint64_t(gl_WorkGroupID.y) * p.stride);
  const float x = y.v[c] + Floats(p.bias).v[c];
  float v = x;
  if (p.act == 1) {
    v = 0.5 * x * (1.0 + tanh(0.79788456 * x * (1.0 + 0.044715 * x * x)));
  } else if (p.act == 2) {
    const float z = 0.70710678 * x;
    const float t = 1.0 / (1.0 + 0.3275911 * abs(z));
    const float e = 1.0 - (((((1.0614054 * t - 1.4531521) * t) + 1.4214138) * t - 0.28449672) * t + 0.2548296) * t * exp(-z * z);
    v = z >= 0.0 ? 0.5 * x * (1.0 + e) : 0.5 * x * (1.0 - e);
  } else if (p.act == 3) {
    v = x / (1.0 + exp(-1.702 * x));
  } else if (p.act == 4) {
    v = x / (1.0 + exp(-x));
  }
  y.v[c] = v;
}
