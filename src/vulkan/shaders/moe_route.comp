#version 460
// Routing of T tokens in one workgroup: each token's k best experts (as
// router_topk), their slots from the residency table (-1: on the CPU), the
// weights of the resident ones (0 for the others), and, with the expert
// mailbox mb, the ids, weights and slots at words 32.., the token count at
// word 1, then either the sequence step[1] at word 2 (all resident) or the
// hidden rows at word h_off and the sequence at word 0 (CPU work posted).
// No prefetch prediction is written.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(buffer_reference, std430, buffer_reference_align = 4) volatile buffer Words { uint w[]; };
layout(push_constant) uniform Push {
  uint64_t p;
  uint64_t table;
  uint64_t ids;
  uint64_t wts;
  uint64_t slots;
  uint64_t wh;
  uint64_t h;
  uint64_t mb;
  uint64_t step;
  uint n;
  uint k;
  float extra_scale;
  uint nh;
  uint h_off;
  uint t;
  uint sigmoid;
} p;
shared uint taken[16];
shared uint miss;
void main() {
  if (gl_LocalInvocationIndex != 0u) return;
  miss = 0u;
  for (uint tok = 0u; tok < p.t; ++tok) {
    Floats l = Floats(p.p + 4ul * uint64_t(tok) * p.n);
    for (uint i = 0u; i < 16u; ++i) taken[i] = 0u;
    float m = l.v[0];
    for (uint i = 1u; i < p.n; ++i) m = max(m, l.v[i]);
    float sum = 0.0;
    if (p.sigmoid == 0u)
      for (uint i = 0u; i < p.n; ++i) sum += exp(l.v[i] - m);
    float total = 0.0;
    for (uint j = 0u; j < p.k; ++j) {
      uint best = p.n;
      for (uint i = 0u; i < p.n; ++i) {
        if ((taken[i / 32u] & (1u << (i % 32u))) != 0u) continue;
        if (best == p.n || l.v[i] > l.v[best]) best = i;
      }
      taken[best / 32u] |= 1u << (best % 32u);
      const float s = p.sigmoid != 0u ? 1.0 / (1.0 + exp(-l.v[best])) : exp(l.v[best] - m) / sum;
      Ints(p.ids).v[tok * p.k + j] = int(best);
      Floats(p.wts).v[tok * p.k + j] = s;
      total += s;
    }
    const float inv = 1.0 / max(total, 6.103515625e-5);
    for (uint j = 0u; j < p.k; ++j) {
      const uint o = tok * p.k + j;
      float w = Floats(p.wts).v[o] * inv;
      if (p.extra_scale != 0.0) w *= p.extra_scale;
      Floats(p.wts).v[o] = w;
      const int id = Ints(p.ids).v[o];
      const int s = Ints(p.table).v[id];
      Ints(p.slots).v[o] = s;
      Floats(p.wh).v[o] = s >= 0 ? w : 0.0;
      if (p.mb != 0ul) {
        Words mb = Words(p.mb);
        mb.w[32u + o] = uint(id);
        mb.w[32u + p.k * p.t + o] = floatBitsToUint(w);
        mb.w[32u + 2u * p.k * p.t + o] = uint(s);
      }
      if (s < 0) miss = 1u;
    }
  }
  if (p.mb == 0ul) return;
  Words mb = Words(p.mb);
  const uint seq = uint(Ints(p.step).v[1]);
  mb.w[1] = p.t;
  if (miss == 0u) {
    mb.w[2] = seq;
    return;
  }
  for (uint i = 0u; i < p.nh * p.t; ++i) mb.w[p.h_off + i] = floatBitsToUint(Floats(p.h).v[i]);
  memoryBarrierBuffer();
  mb.w[0] = seq;
}
