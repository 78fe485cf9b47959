#version 460
// SiTU over rows of 2n floats (gate, then up), written only as the int8
// input layout (xq_row.glsl); y is left as it was.
#include "common.glsl"
#include "situ.glsl"

layout(local_size_x = 32) in;
layout(constant_id = 0) const uint LLAMA = 0;

layout(push_constant) uniform Push { uint64_t y; uint64_t out_; uint64_t sc; uint n; float beta; float lb; } p;

float xq_input(uint t, uint i) {
  Floats y = Floats(p.y + 8ul * uint64_t(t) * p.n);
  const float s = load_f(p.sc != 0ul, p.sc + 4ul * t, p.y, 1.0);
  return situ_value(y.v[i], y.v[p.n + i], s, p.beta, p.lb);
}

#include "xq_row.glsl"

void main() { xq_row(p.out_, p.n); }
