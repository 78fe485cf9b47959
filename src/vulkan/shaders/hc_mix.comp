#version 460
// Hyper-connection read: out[t] mixes the streams of token t. Plain form
// (hc = stream count): the mean over streams of xn * sigmoid(g), g per
// value. Mixed form (bit 0x100; streams in the low byte, the dynamic
// width in bits 16..23): the sum over streams of
// sigmoid(g[c] + g[32 + t * width + c]) * xn.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t xn; uint64_t g; uint64_t out_; uint n; uint hc; } p;
float sigm(float v) { return 1.0 / (1.0 + exp(-v)); }
void main() {
  const uint i = gl_GlobalInvocationID.x, t = gl_WorkGroupID.y;
  if (i >= p.n) return;
  Floats xn = Floats(p.xn), g = Floats(p.g);
  float v = 0.0;
  if ((p.hc & 0x100u) != 0u) {
    const uint s = p.hc & 0xFFu, width = (p.hc >> 16) & 0xFFu;
    for (uint c = 0u; c < s; ++c) v += sigm(g.v[c] + g.v[32u + t * width + c]) * xn.v[(t * s + c) * p.n + i];
  } else {
    for (uint c = 0u; c < p.hc; ++c) {
      const uint at = (t * p.hc + c) * p.n + i;
      v += xn.v[at] * sigm(g.v[at]);
    }
    v /= float(p.hc);
  }
  Floats(p.out_).v[t * p.n + i] = v;
}
