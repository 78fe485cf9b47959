#version 460
// x = cap * tanh(x / cap) over n floats.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t x; uint n; float cap; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  Floats x = Floats(p.x);
  x.v[i] = p.cap * tanh(x.v[i] / p.cap);
}
