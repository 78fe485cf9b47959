#version 460
// Quantises rows of floats into the q8 row layout of the int8 products:
// per row of cols values, cols signed bytes, cols / 32 f32 scales, then
// cols / 16 f32 sums of the dequantised values. Workgroup r covers row r.
#include "common.glsl"

layout(local_size_x = 256) in;
layout(constant_id = 0) const uint LLAMA = 0;

layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t out_;
  uint x_stride;
  uint cols;
} p;

void main() {
  const uint r = gl_WorkGroupID.x;
  const uint64_t row = p.out_ + uint64_t(r) * (p.cols + p.cols / 8u + p.cols / 4u);
  Floats x = Floats(p.x + 4ul * uint64_t(r) * p.x_stride);
  Codes codes = Codes(row);
  Floats scales = Floats(row + p.cols);
  Floats sums = Floats(row + p.cols + p.cols / 8u);
  for (uint g = gl_LocalInvocationIndex; g < p.cols / 32u; g += 256u) {
    float mx = 0.0;
    for (uint i = 0u; i < 32u; ++i) mx = max(mx, abs(x.v[32u * g + i]));
    const float d = mx / 127.0;
    const float inv = mx == 0.0 ? 0.0 : 127.0 / mx;
    int s0 = 0, s1 = 0;
    for (uint i = 0u; i < 32u; ++i) {
      const int q = int(roundEven(x.v[32u * g + i] * inv));
      codes.v[32u * g + i] = int8_t(q);
      if (i < 16u) s0 += q;
      else s1 += q;
    }
    scales.v[g] = d;
    sums.v[2u * g] = d * float(s0);
    sums.v[2u * g + 1u] = d * float(s1);
  }
}
