#version 460
// In place: row r (vector r mod per of token r / per, tokens stride floats
// apart) times 1 / max(|row|, eps).
#include "common.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push { uint64_t x; uint n; uint per; uint stride; float eps; } p;
shared float red[128];
void main() {
  const uint r = gl_WorkGroupID.x, t = gl_LocalInvocationIndex;
  Floats x = Floats(p.x + 4ul * (uint64_t(r / p.per) * p.stride + uint64_t(r % p.per) * p.n));
  float s = 0.0;
  for (uint i = t; i < p.n; i += 128u) s += x.v[i] * x.v[i];
  red[t] = s;
  barrier();
  for (uint h = 64u; h > 0u; h >>= 1) {
    if (t < h) red[t] += red[t + h];
    barrier();
  }
  const float sc = 1.0 / max(sqrt(red[0]), p.eps);
  for (uint i = t; i < p.n; i += 128u) x.v[i] *= sc;
}
