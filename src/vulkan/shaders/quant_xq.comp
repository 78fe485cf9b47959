#version 460
// Quantises rows of floats into the int8 input layout: the codes of all
// rows first (row t at byte t * cols), then one f32 scale per 32 values
// (row t at float t * cols / 32 after the codes). Workgroup (c, t) covers
// values 256c .. 256c + 255 of row t; invocation i < 8 one group of 32.
// Under reference numerics a 256-value chunk shares one scale from its
// value of largest magnitude, negated. With u given, the row is
// silu(x) * u first.
#include "common.glsl"
#extension GL_ARB_gpu_shader_fp64 : enable

layout(local_size_x = 32) in;
layout(constant_id = 0) const uint LLAMA = 0;

layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t out_;
  uint64_t u;
  uint x_stride;
  uint cols;
} p;

// a / b rounded once, as the host divides: drivers may turn a float
// division into a multiplication by the reciprocal.
float quotient(float a, float b) { return float(double(a) / double(b)); }

float input_at(uint64_t row, uint64_t urow, uint i) {
  const float v = Floats(p.x + 4ul * row).v[i];
  if (p.u == 0ul) return v;
  return silu(v) * Floats(p.u + 4ul * urow).v[i];
}

void main() {
  const uint t = gl_WorkGroupID.y, rows = gl_NumWorkGroups.y;
  const uint64_t row = uint64_t(t) * p.x_stride, urow = uint64_t(t) * p.cols;
  Codes codes = Codes(p.out_ + uint64_t(t) * p.cols);
  Floats scales = Floats(p.out_ + uint64_t(rows) * p.cols + uint64_t(t) * (p.cols / 32u) * 4ul);
  const uint lane = gl_LocalInvocationID.x;
  if (LLAMA == 0u) {
    const uint g = gl_WorkGroupID.x * 8u + lane;
    if (lane >= 8u || 32u * g >= p.cols) return;
    float mx = 0.0;
    for (uint i = 0u; i < 32u; ++i) mx = max(mx, abs(input_at(row, urow, 32u * g + i)));
    const float inv = mx == 0.0 ? 0.0 : quotient(127.0, mx);
    for (uint i = 0u; i < 32u; ++i) codes.v[32u * g + i] = int8_t(int(roundEven(input_at(row, urow, 32u * g + i) * inv)));
    scales.v[g] = quotient(mx, 127.0);
    return;
  }
  if (lane != 0u) return;
  const uint r0 = gl_WorkGroupID.x * 256u;
  const uint len = min(256u, p.cols - r0);
  float ext = 0.0;
  for (uint i = 0u; i < len; ++i) {
    const float v = input_at(row, urow, r0 + i);
    if (abs(v) > abs(ext)) ext = v;
  }
  const float inv = ext == 0.0 ? 0.0 : quotient(-127.0, ext);
  const float scale = inv == 0.0 ? 0.0 : quotient(1.0, inv);
  for (uint i = 0u; i < len; ++i) codes.v[r0 + i] = int8_t(int(roundEven(input_at(row, urow, r0 + i) * inv)));
  for (uint g = r0 / 32u; g < (r0 + len) / 32u; ++g) scales.v[g] = scale;
}
