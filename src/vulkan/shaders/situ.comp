#version 460
// Rows of 2n floats (gate, then up): the gate half becomes the SiTU value
// (situ.glsl), with g and u scaled by the row's sc when given.
#include "common.glsl"
#include "situ.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t y; uint64_t sc; uint n; uint rows; float beta; float lb; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n * p.rows) return;
  const uint r = i / p.n, j = i % p.n;
  Floats y = Floats(p.y + 8ul * uint64_t(r) * p.n);
  const float s = p.sc != 0ul ? Floats(p.sc).v[r] : 1.0;
  y.v[j] = situ_value(y.v[j], y.v[p.n + j], s, p.beta, p.lb);
}
