#version 460
// One workgroup per token: the k best of its n expert logits (softmax or,
// with `sigmoid`, sigmoid scores; ties to the lower index), weights the
// chosen scores over their sum (at least 2^-14), times extra_scale when it
// is not 0. Chosen by logit, which orders like either score.
#include "common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Push {
  uint64_t p;
  uint64_t ids;
  uint64_t wts;
  uint n;
  uint k;
  float extra_scale;
  uint sigmoid;
} p;
shared uint taken[16];
void main() {
  if (gl_LocalInvocationIndex != 0u) return;
  const uint t = gl_WorkGroupID.x;
  Floats l = Floats(p.p + 4ul * uint64_t(t) * p.n);
  for (uint i = 0u; i < 16u; ++i) taken[i] = 0u;
  float m = l.v[0];
  for (uint i = 1u; i < p.n; ++i) m = max(m, l.v[i]);
  float sum = 0.0;
  if (p.sigmoid == 0u)
    for (uint i = 0u; i < p.n; ++i) sum += exp(l.v[i] - m);
  Ints ids = Ints(p.ids + 4ul * uint64_t(t) * p.k);
  Floats wts = Floats(p.wts + 4ul * uint64_t(t) * p.k);
  float total = 0.0;
  for (uint j = 0u; j < p.k; ++j) {
    uint best = p.n;
    for (uint i = 0u; i < p.n; ++i) {
      if ((taken[i / 32u] & (1u << (i % 32u))) != 0u) continue;
      if (best == p.n || l.v[i] > l.v[best]) best = i;
    }
    taken[best / 32u] |= 1u << (best % 32u);
    const float s = p.sigmoid != 0u ? 1.0 / (1.0 + exp(-l.v[best])) : exp(l.v[best] - m) / sum;
    ids.v[j] = int(best);
    wts.v[j] = s;
    total += s;
  }
  const float inv = 1.0 / max(total, 6.103515625e-5);
  for (uint j = 0u; j < p.k; ++j) {
    float w = wts.v[j] * inv;
    if (p.extra_scale != 0.0) w *= p.extra_scale;
    wts.v[j] = w;
  }
}
