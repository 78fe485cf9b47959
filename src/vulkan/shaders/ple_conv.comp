#version 460
// Per-layer embedding convolution over nt tokens from position step[0]:
// for channel i and token t at position q, r += gated + silu(kw[3] * norm
// + the three taps kw[0..2] over the ring rows at q - 9, q - 6, q - 3 that
// exist); then ring row q mod 16 takes norm. One invocation a channel
// walks the tokens in order, so later tokens see the earlier ones' rows.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t r;
  uint64_t gated;
  uint64_t norm;
  uint64_t kw;
  uint64_t ring;
  uint64_t step;
  uint d;
  uint nt;
} p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.d) return;
  Floats r = Floats(p.r), gated = Floats(p.gated), norm = Floats(p.norm), kw = Floats(p.kw), ring = Floats(p.ring);
  const int pos0 = Ints(p.step).v[0];
  for (uint t = 0u; t < p.nt; ++t) {
    const int q = pos0 + int(t);
    const uint at = t * p.d + i;
    float acc = kw.v[4u * i + 3u] * norm.v[at];
    for (int k = 0; k < 3; ++k) {
      const int from = q - 9 + 3 * k;
      if (from >= 0) acc += kw.v[4u * i + uint(k)] * ring.v[uint(from % 16) * p.d + i];
    }
    r.v[at] = r.v[at] + gated.v[at] + silu(acc);
    ring.v[uint(q % 16) * p.d + i] = norm.v[at];
  }
}
