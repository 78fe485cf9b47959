#version 460
// Vision-tower attention: every query row sees all n keys, no mask; q, k, v
// and out are f32 [n][nh][hd]. Workgroup (w, h) serves rows 32w .. 32w + 31
// of head h, four invocations a row. Keys go 32 at a time: the tile's K rows
// are staged in shared memory, each invocation scores eight of them for its
// row, then the tile's V rows take their place and each invocation updates
// its dimensions (sub, sub + 4, ...).
#include "common.glsl"
layout(local_size_x = 128) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint HD = 64;
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t k;
  uint64_t v;
  uint64_t out_;
  uint n;
  uint nh;
  float scale;
} p;
const uint TILE = 32u;
const uint PER = (HD + 3u) / 4u;
shared float kv[TILE * HD];
shared float sc[TILE * TILE];
void main() {
  const uint i = gl_LocalInvocationIndex, r = i / 4u, sub = i % 4u, h = gl_WorkGroupID.y;
  const uint row = gl_WorkGroupID.x * TILE + r;
  const bool live = row < p.n;
  const uint64_t qrow = p.q + 4ul * (uint64_t(live ? row : 0u) * p.nh + h) * HD;
  float m = -1.0 / 0.0, l = 0.0;
  float acc[PER];
  for (uint e = 0u; e < PER; ++e) acc[e] = 0.0;
  for (uint c0 = 0u; c0 < p.n; c0 += TILE) {
    const uint cnt = min(TILE, p.n - c0);
    for (uint e = i; e < cnt * HD; e += 128u)
      kv[e] = Floats(p.k + 4ul * (uint64_t(c0 + e / HD) * p.nh + h) * HD).v[e % HD];
    barrier();
    for (uint j = sub; j < cnt; j += 4u) {
      float dot = 0.0;
      for (uint d = 0u; d < HD; ++d) dot += Floats(qrow).v[d] * kv[j * HD + d];
      sc[r * TILE + j] = dot * p.scale;
    }
    barrier();
    for (uint e = i; e < cnt * HD; e += 128u)
      kv[e] = Floats(p.v + 4ul * (uint64_t(c0 + e / HD) * p.nh + h) * HD).v[e % HD];
    barrier();
    float cm = m;
    for (uint j = 0u; j < cnt; ++j) cm = max(cm, sc[r * TILE + j]);
    const float rescale = exp(m - cm);
    l *= rescale;
    for (uint e = 0u; e < PER; ++e) acc[e] *= rescale;
    for (uint j = 0u; j < cnt; ++j) {
      const float w = exp(sc[r * TILE + j] - cm);
      l += w;
      for (uint e = 0u; e < PER; ++e) {
        const uint d = sub + 4u * e;
        if (d < HD) acc[e] += w * kv[j * HD + d];
      }
    }
    m = cm;
    barrier();
  }
  if (!live) return;
  for (uint e = 0u; e < PER; ++e) {
    const uint d = sub + 4u * e;
    if (d < HD) Floats(p.out_ + 4ul * (uint64_t(row) * p.nh + h) * HD).v[d] = acc[e] / l;
  }
}
