#version 460
// g = silu(min(g, lim)) * clamp(u, -lim, lim) over n floats.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t g; uint64_t u; uint n; float lim; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  Floats g = Floats(p.g);
  g.v[i] = silu(min(g.v[i], p.lim)) * clamp(Floats(p.u).v[i], -p.lim, p.lim);
}
