#version 460
// One workgroup per token t at position step[0] + t: each of its per heads
// (stride floats apart) has the NeoX pairs (i, i + n_rot / 2), lo <= i < hi,
// rotated by position * theta^i.
#include "common.glsl"
#include "rope.glsl"
layout(local_size_x = 64) in;
layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t step;
  double theta;
  uint stride;
  uint per;
  uint n_rot;
  uint lo;
  uint hi;
} p;
void main() {
  const uint tok = gl_WorkGroupID.x;
  const double pos = double(Ints(p.step).v[0]) + double(tok);
  const uint half_ = p.n_rot / 2u;
  const uint hi = min(p.hi, half_);
  for (uint i = p.lo + gl_LocalInvocationIndex; i < hi; i += 64u) {
    const vec2 cs = rope_cos_sin(pos, p.theta, i);
    for (uint h = 0u; h < p.per; ++h) {
      Floats x = Floats(p.x + 4ul * uint64_t(tok * p.per + h) * p.stride);
      const float a = x.v[i], b = x.v[i + half_];
      x.v[i] = a * cs.x - b * cs.y;
      x.v[i + half_] = a * cs.y + b * cs.x;
    }
  }
}
