#version 460
// Hyper-connection write-back of token t's output y into its streams r.
// Plain form (hc = stream count): r[c] += y * 2 * sigmoid(inj[t, c] / hc),
// then y = 0 when clear. Mixed form (bit 0x100; s streams in the low byte,
// the dynamic width in bits 16..23, dynamic rows from inj[32]): with 0x400
// every stream becomes y; else r[d] = post[d] * y + sum_c mix[d][c] * r[c],
// post[d] = 2 * sigmoid(inj[s + d] + dyn[s + d]) and mix the identity when
// the width is at most 2s, else the Sinkhorn-normalised exponentials of
// inj[2s + d * s + c] + dyn[...] (20 rounds of rows, then columns, in the
// log domain); then y becomes the streams' mean with 0x200, or 0 when clear.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t r; uint64_t out_; uint64_t inj; uint n; uint hc; uint clear; } p;
float sigm(float v) { return 1.0 / (1.0 + exp(-v)); }
void main() {
  const uint i = gl_GlobalInvocationID.x, t = gl_WorkGroupID.y;
  if (i >= p.n) return;
  Floats r = Floats(p.r), inj = Floats(p.inj), out_ = Floats(p.out_);
  const float y = out_.v[t * p.n + i];
  if ((p.hc & 0x100u) == 0u) {
    for (uint c = 0u; c < p.hc; ++c) r.v[(t * p.hc + c) * p.n + i] += y * 2.0 * sigm(inj.v[t * p.hc + c] / float(p.hc));
    if (p.clear != 0u) out_.v[t * p.n + i] = 0.0;
    return;
  }
  const uint s = p.hc & 0xFFu, width = (p.hc >> 16) & 0xFFu;
  if ((p.hc & 0x400u) != 0u) {
    for (uint c = 0u; c < s; ++c) r.v[(t * s + c) * p.n + i] = y;
    return;
  }
  const uint dyn = 32u + t * width;
  float post[4], mix[4][4], old[4];
  for (uint c = 0u; c < s; ++c) post[c] = 2.0 * sigm(inj.v[s + c] + inj.v[dyn + s + c]);
  for (uint d = 0u; d < s; ++d)
    for (uint c = 0u; c < s; ++c)
      mix[d][c] = width <= 2u * s ? (d == c ? 1.0 : 0.0) : inj.v[2u * s + d * s + c] + inj.v[dyn + 2u * s + d * s + c];
  if (width > 2u * s) {
    for (int round = 0; round < 20; ++round) {
      for (uint d = 0u; d < s; ++d) {
        float mx = -1.0 / 0.0, sum = 0.0;
        for (uint c = 0u; c < s; ++c) mx = max(mx, mix[d][c]);
        for (uint c = 0u; c < s; ++c) sum += exp(mix[d][c] - mx);
        for (uint c = 0u; c < s; ++c) mix[d][c] -= mx + log(sum);
      }
      for (uint c = 0u; c < s; ++c) {
        float mx = -1.0 / 0.0, sum = 0.0;
        for (uint d = 0u; d < s; ++d) mx = max(mx, mix[d][c]);
        for (uint d = 0u; d < s; ++d) sum += exp(mix[d][c] - mx);
        for (uint d = 0u; d < s; ++d) mix[d][c] -= mx + log(sum);
      }
    }
    for (uint d = 0u; d < s; ++d)
      for (uint c = 0u; c < s; ++c) mix[d][c] = exp(mix[d][c]);
  }
  for (uint c = 0u; c < s; ++c) old[c] = r.v[(t * s + c) * p.n + i];
  float mean = 0.0;
  for (uint d = 0u; d < s; ++d) {
    float fresh = post[d] * y;
    for (uint c = 0u; c < s; ++c) fresh += mix[d][c] * old[c];
    r.v[(t * s + d) * p.n + i] = fresh;
    mean += fresh;
  }
  if ((p.hc & 0x200u) != 0u)
    out_.v[t * p.n + i] = mean / float(s);
  else if (p.clear != 0u)
    out_.v[t * p.n + i] = 0.0;
}
