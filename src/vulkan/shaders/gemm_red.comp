#version 460
// Adds the ks partial sums of split-K products (slice z at part + z*nd*rows
// floats) in slice order, then applies act into y: output i is row i / rows,
// column i % rows.
#include "common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform Push {
  uint64_t part;
  uint64_t y;
  uint rows;
  uint nd;
  uint y_stride;
  uint ks;
  uint act;
} p;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  const uint total = p.nd * p.rows;
  if (i >= total) return;
  float s = 0.0;
  for (uint z = 0u; z < p.ks; ++z) s += Floats(p.part + 4ul * (uint64_t(z) * total + i)).v[0];
  Floats y = Floats(p.y + 4ul * (uint64_t(i / p.rows) * p.y_stride + i % p.rows));
  if ((p.act & 3u) == 1u) y.v[0] = silu(y.v[0]) * s;
  else if ((p.act & 3u) == 2u) y.v[0] += s;
  else y.v[0] = s;
}
