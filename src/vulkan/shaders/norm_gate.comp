#version 460
// Per head of n values: o = rmsnorm(o) * w * gate(z), the gate silu (or
// sigmoid when `sig` is 1); with xq, an int8 copy of the heads in the xq
// layout (heads rows).
#include "common.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push { uint64_t o; uint64_t w; uint64_t z; uint n; float eps; uint64_t xq; uint sig; } p;
shared float red[128];
shared float row[4096];
void main() {
  const uint h = gl_WorkGroupID.x, t = gl_LocalInvocationIndex, heads = gl_NumWorkGroups.x;
  Floats o = Floats(p.o + 4ul * uint64_t(h) * p.n);
  Floats z = Floats(p.z + 4ul * uint64_t(h) * p.n);
  float s = 0.0;
  for (uint i = t; i < p.n; i += 128u) s += o.v[i] * o.v[i];
  red[t] = s;
  barrier();
  for (uint k = 64u; k > 0u; k >>= 1) {
    if (t < k) red[t] += red[t + k];
    barrier();
  }
  const float sc = 1.0 / sqrt(red[0] / float(p.n) + p.eps);
  for (uint i = t; i < p.n; i += 128u) {
    const float zz = z.v[i];
    const float gate = p.sig != 0u ? 1.0 / (1.0 + exp(-zz)) : silu(zz);
    const float y = o.v[i] * sc * Floats(p.w).v[i] * gate;
    o.v[i] = y;
    if (p.xq != 0ul) row[i] = y;
  }
  if (p.xq == 0ul) return;
  barrier();
  Codes codes = Codes(p.xq + uint64_t(h) * p.n);
  Floats scales = Floats(p.xq + uint64_t(heads) * p.n + 4ul * uint64_t(h) * (p.n / 32u));
  for (uint g = t; g < p.n / 32u; g += 128u) {
    float mx = 0.0;
    for (uint i = 0u; i < 32u; ++i) mx = max(mx, abs(row[32u * g + i]));
    const float inv = mx == 0.0 ? 0.0 : float(127.0lf / double(mx));
    for (uint i = 0u; i < 32u; ++i) codes.v[32u * g + i] = int8_t(int(roundEven(row[32u * g + i] * inv)));
    scales.v[g] = float(double(mx) / 127.0lf);
  }
}
