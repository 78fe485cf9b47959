#version 460
// Inkling 2 ring attention, second pass: workgroup h joins the chunk records
// of head h beside a virtual key of logit 0 that carries no value:
// M = max(0, the chunks' largest logits), out[h, d] = sum_j acc_j[d] *
// exp(m_j - M) / (exp(-M) + sum_j l_j * exp(m_j - M)) * sigmoid(gate[h, d]).
#include "common.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push {
  uint64_t sc;
  uint64_t gate;
  uint64_t out_;
  uint chunks;
  uint hd;
} p;
void main() {
  const uint h = gl_WorkGroupID.x, d = gl_LocalInvocationIndex, hd = p.hd;
  if (d >= hd) return;
  Floats sc = Floats(p.sc + 4ul * uint64_t(h) * p.chunks * (hd + 2u));
  float m = 0.0;
  for (uint j = 0u; j < p.chunks; ++j) m = max(m, sc.v[j * (hd + 2u)]);
  float z = exp(-m), o = 0.0;
  for (uint j = 0u; j < p.chunks; ++j) {
    const uint at = j * (hd + 2u);
    const float w = exp(sc.v[at] - m);
    z += sc.v[at + 1u] * w;
    o += sc.v[at + 2u + d] * w;
  }
  const float g = p.gate != 0ul ? 1.0 / (1.0 + exp(-Floats(p.gate).v[h * hd + d])) : 1.0;
  Floats(p.out_).v[h * hd + d] = o / z * g;
}
