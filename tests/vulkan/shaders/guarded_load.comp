#version 460
// out[i] = opt[g] where opt is given, else in[i], g the workgroup.
#include "common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Push { uint64_t in_; uint64_t opt; uint64_t out_; } p;

void main() {
  const uint i = gl_GlobalInvocationID.x, g = gl_WorkGroupID.x;
  float v = Floats(p.in_).v[i];
  if (p.opt != 0ul) v = Floats(p.opt).v[g];
  Floats(p.out_).v[i] = v;
}
