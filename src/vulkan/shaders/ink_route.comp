#version 460
// Inkling 2 routing, one workgroup a row of n logits (n <= 512, k <= 32):
// p = sigmoid(logit), selection score p + bias (-0 as +0); the k best
// scores (ties to the lower index) give ids, weights p * exp_scale /
// (sum of the chosen p + 1e-20) * dn_sc[id] (when given), and gsc_out
// = gu_sc[id] (1 without gu_sc) when gsc_out is given.
#include "common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Push {
  uint64_t logits;
  uint64_t bias;
  uint64_t ids;
  uint64_t wts;
  uint64_t gu_sc;
  uint64_t dn_sc;
  uint64_t gsc_out;
  uint n;
  uint k;
  float exp_scale;
} p;
shared float prob[512], score[512];
shared uint taken[512];
shared uint best_of[32];
shared uint win[32];
void main() {
  const uint row = gl_WorkGroupID.x, lane = gl_LocalInvocationID.x;
  Floats logits = Floats(p.logits + 4ul * uint64_t(row) * p.n);
  for (uint i = lane; i < p.n; i += 32u) {
    prob[i] = 1.0 / (1.0 + exp(-logits.v[i]));
    float s = prob[i] + load_f(p.bias != 0ul, p.bias + 4ul * i, p.logits, 0.0);
    if (s == 0.0) s = 0.0;
    score[i] = s;
    taken[i] = 0u;
  }
  barrier();
  for (uint j = 0u; j < p.k; ++j) {
    uint best = p.n;
    for (uint i = lane; i < p.n; i += 32u)
      if (taken[i] == 0u && (best == p.n || score[i] > score[best])) best = i;
    best_of[lane] = best;
    barrier();
    if (lane == 0u) {
      uint b = p.n;
      for (uint l = 0u; l < 32u; ++l) {
        const uint c = best_of[l];
        if (c != p.n && (b == p.n || score[c] > score[b] || (score[c] == score[b] && c < b))) b = c;
      }
      taken[b] = 1u;
      win[j] = b;
    }
    barrier();
  }
  if (lane != 0u) return;
  float total = 0.0;
  for (uint j = 0u; j < p.k; ++j) total += prob[win[j]];
  for (uint j = 0u; j < p.k; ++j) {
    // Clamped: the reads below must stay in their tables even in a loop
    // iteration a driver makes past the last (win[k] was never written).
    const uint id = min(win[j], p.n - 1u), at = row * p.k + j;
    Ints(p.ids).v[at] = int(id);
    Floats(p.wts).v[at] = prob[id] * p.exp_scale / (total + 1e-20) * load_f(p.dn_sc != 0ul, p.dn_sc + 4ul * id, p.logits, 1.0);
    const float gsc = load_f(p.gu_sc != 0ul, p.gu_sc + 4ul * id, p.logits, 1.0);
    if (p.gsc_out != 0ul) Floats(p.gsc_out).v[at] = gsc;
  }
}
