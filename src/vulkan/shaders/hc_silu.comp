#version 460
// x = silu(x * sc) over n floats.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t x; float sc; uint n; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  Floats x = Floats(p.x);
  x.v[i] = silu(x.v[i] * p.sc);
}
