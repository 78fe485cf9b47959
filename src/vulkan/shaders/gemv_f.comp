#version 460
// One-row products over float inputs (the direct types): each row group of
// 32 invocations computes one output row for the N inputs (constant 5);
// the workgroup holds WG invocations (constant 6: 32 or 256).
#include "common.glsl"
layout(constant_id = 6) const uint WG = 32;
#define RG_WORKGROUP WG
#include "row_group.glsl"
#include "weights.glsl"

layout(local_size_x_id = 6) in;
layout(constant_id = 5) const uint N = 1;

layout(push_constant) uniform Push {
  uint64_t w;
  uint64_t x;
  uint64_t y;
  uint x_stride;
  uint y_stride;
  uint cols;
  uint rows;
  float sc;
} p;

void main() {
  const uint lane = rg_lane();
  const uint r = gl_WorkGroupID.x * (WG / 32u) + gl_LocalInvocationIndex / 32u;
  const bool valid = r < p.rows;
  const uint64_t row = p.w + uint64_t(r) * (uint64_t(p.cols) * uint64_t(BYTES256) / 256ul);
  float acc[17];
  for (uint t = 0u; t < N; ++t) acc[t] = 0.0;
  float wv[32];
  if (valid) {
    for (uint g = lane; g < p.cols / 32u; g += 32u) {
      decode32(row, g, wv);
      for (uint t = 0u; t < N; ++t) {
        Floats x = Floats(p.x + 4ul * (uint64_t(t) * p.x_stride + 32ul * g));
        float s = 0.0;
        for (uint i = 0u; i < 32u; ++i) s += wv[i] * x.v[i];
        acc[t] += s;
      }
    }
  }
  for (uint t = 0u; t < N; ++t) {
    const float total = rg_sum(acc[t]);
    if (valid && lane == 0u) Floats(p.y).v[t * p.y_stride + r] = total * p.sc;
  }
}
