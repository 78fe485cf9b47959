#version 460
// acc[t] = cpu[t] (when given) + sum_e wts[t, e] * d[t, e] over ne experts.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t acc; uint64_t d; uint64_t wts; uint64_t cpu; uint ne; uint n; } p;
void main() {
  const uint c = gl_GlobalInvocationID.x, t = gl_WorkGroupID.y;
  if (c >= p.n) return;
  float v = p.cpu != 0ul ? Floats(p.cpu).v[t * p.n + c] : 0.0;
  for (uint e = 0u; e < p.ne; ++e) v += Floats(p.wts).v[t * p.ne + e] * Floats(p.d).v[(t * p.ne + e) * p.n + c];
  Floats(p.acc).v[t * p.n + c] = v;
}
