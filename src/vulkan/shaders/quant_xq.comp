#version 460
// Quantises rows of floats into the int8 input layout (xq_row.glsl). With
// u given, the row is silu(x) * u first.
#include "common.glsl"

layout(local_size_x = 32) in;
layout(constant_id = 0) const uint LLAMA = 0;

layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t out_;
  uint64_t u;
  uint x_stride;
  uint cols;
} p;

float xq_input(uint t, uint i) {
  const float v = Floats(p.x + 4ul * uint64_t(t) * p.x_stride).v[i];
  if (p.u == 0ul) return v;
  return silu(v) * Floats(p.u + 4ul * uint64_t(t) * p.cols).v[i];
}

#include "xq_row.glsl"

void main() { xq_row(p.out_, p.cols); }
