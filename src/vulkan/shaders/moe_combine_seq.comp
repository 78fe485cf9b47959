#version 460
// Combine of a sorted expert batch: x[t] += sum_j wts[t, j] * ye[inv[t, j]]
// + sigmoid(sg[t]) * sh[t] (the shared expert when sh is given; gate 1
// without sg).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t ye;
  uint64_t wts;
  uint64_t inv;
  uint64_t sh;
  uint64_t sg;
  uint k;
  uint n;
  uint T;
} p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n * p.T) return;
  const uint t = i / p.n, d = i % p.n;
  Floats ye = Floats(p.ye), wts = Floats(p.wts);
  float v = 0.0;
  for (uint j = 0u; j < p.k; ++j) v += wts.v[t * p.k + j] * ye.v[uint(Ints(p.inv).v[t * p.k + j]) * p.n + d];
  if (p.sh != 0ul) v += (p.sg != 0ul ? 1.0 / (1.0 + exp(-Floats(p.sg).v[t])) : 1.0) * Floats(p.sh).v[i];
  Floats(p.x).v[i] += v;
}
