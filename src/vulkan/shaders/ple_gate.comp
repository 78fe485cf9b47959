#version 460
// Per-layer embedding gate: workgroup (c, t) scores stream c of token t as
// s = key . query / sqrt(n) and writes gated = value[t] *
// sigmoid(sign(s) * sqrt(max(|s|, 1e-6))).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t key; uint64_t query; uint64_t value; uint64_t gated; uint n; } p;
shared float part[256];
void main() {
  const uint c = gl_WorkGroupID.x, t = gl_WorkGroupID.y, lane = gl_LocalInvocationID.x;
  const uint64_t b = 4ul * (uint64_t(t) * gl_NumWorkGroups.x + c) * p.n;
  Floats key = Floats(p.key + b), query = Floats(p.query + b), gated = Floats(p.gated + b);
  float dot = 0.0;
  for (uint i = lane; i < p.n; i += 256u) dot += key.v[i] * query.v[i];
  part[lane] = dot;
  barrier();
  for (uint w = 128u; w > 0u; w /= 2u) {
    if (lane < w) part[lane] += part[lane + w];
    barrier();
  }
  const float s = part[0] / sqrt(float(p.n));
  const float gate = 1.0 / (1.0 + exp(-(sign(s) * sqrt(max(abs(s), 1e-6)))));
  Floats value = Floats(p.value + 4ul * uint64_t(t) * p.n);
  for (uint i = lane; i < p.n; i += 256u) gated.v[i] = value.v[i] * gate;
}
