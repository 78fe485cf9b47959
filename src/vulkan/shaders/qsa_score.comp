#version 460
// Block scores of the sparse-attention indexer: workgroup (x, y) serves
// query rows 8y .. 8y + 7 of the call (row r at position step[0] + r0 + r,
// nb(r) = (position + 1) / 4 complete blocks) and blocks x, x + 64, ...;
// invocation i takes row i mod 8 and every 32nd of those blocks. A row with
// at most `top` complete blocks is dense and gets no scores. Block b < nb(r)
// scores sum over the 4 heads of max(q_h . pool_b, 0), divided by sqrt(128).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t pool;
  uint64_t score;
  uint64_t step;
  int r0;
  uint rows;
  uint nbs;
  uint top;
} p;
void main() {
  const uint i = gl_LocalInvocationIndex, r1 = 8u * gl_WorkGroupID.y;
  const uint r = r1 + i % 8u;
  if (r >= p.rows) return;
  const int pos = Ints(p.step).v[0] + p.r0 + int(r);
  const uint nb = uint(max(pos + 1, 0) / 4);
  if (nb <= p.top) return;
  Floats q = Floats(p.q + 4ul * uint64_t(r) * 512ul);
  for (uint b = gl_WorkGroupID.x + 64u * (i / 8u); b < nb; b += 64u * 32u) {
    Floats k = Floats(p.pool + 4ul * uint64_t(b) * 128ul);
    float s = 0.0;
    for (uint h = 0u; h < 4u; ++h) {
      float dot = 0.0;
      for (uint c = 0u; c < 128u; ++c) dot += q.v[h * 128u + c] * k.v[c];
      s += max(dot, 0.0);
    }
    Floats(p.score + 4ul * uint64_t(r) * p.nbs).v[b] = s / sqrt(128.0);
  }
}
