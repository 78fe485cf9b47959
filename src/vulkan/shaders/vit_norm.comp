#version 460
// Vision-tower layer norm, one workgroup a row of n values:
// out = (x - mean) / sqrt(var + eps) * w + b.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t x; uint64_t out_; uint64_t w; uint64_t b; uint n; float eps; } p;
shared float part[256];
float workgroup_sum(float v) {
  const uint lane = gl_LocalInvocationID.x;
  part[lane] = v;
  barrier();
  for (uint k = 128u; k > 0u; k /= 2u) {
    if (lane < k) part[lane] += part[lane + k];
    barrier();
  }
  const float s = part[0];
  barrier();
  return s;
}
void main() {
  const uint lane = gl_LocalInvocationID.x;
  const uint64_t row = 4ul * uint64_t(gl_WorkGroupID.x) * p.n;
  Floats x = Floats(p.x + row), out_ = Floats(p.out_ + row), w = Floats(p.w), b = Floats(p.b);
  float s = 0.0;
  for (uint i = lane; i < p.n; i += 256u) s += x.v[i];
  const float mean = workgroup_sum(s) / float(p.n);
  float q = 0.0;
  for (uint i = lane; i < p.n; i += 256u) q += (x.v[i] - mean) * (x.v[i] - mean);
  const float inv = 1.0 / sqrt(workgroup_sum(q) / float(p.n) + p.eps);
  for (uint i = lane; i < p.n; i += 256u) out_.v[i] = (x.v[i] - mean) * inv * w.v[i] + b.v[i];
}
