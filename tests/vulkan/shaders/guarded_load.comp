#version 460
// out[i] = opt[g] where opt is given, else in[i], g the workgroup: a load
// whose address is the same across the workgroup, through an optional one.
#include "common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Push { uint64_t in_; uint64_t opt; uint64_t out_; } p;

void main() {
  const uint i = gl_GlobalInvocationID.x, g = gl_WorkGroupID.x;
  const float v = Floats(p.in_).v[i];
  Floats(p.out_).v[i] = load_f(p.opt != 0ul, p.opt + 4ul * g, p.in_, v);
}
