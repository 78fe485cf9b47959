#version 460
// Vision-tower 2-D rotation, one workgroup a token t of nh heads of hd
// values. Tokens run in m x m blocks laid mx blocks a row; the first
// quarter of each head's pairs (i, i + hd / 2) turns by the token's row,
// the second by its column, pair i at angle pos * ts^(i mod hd / 4).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t x; uint nh; uint hd; uint m; uint mx; float ts; } p;
void main() {
  const uint t = gl_WorkGroupID.x, half_ = p.hd / 2u, sec = half_ / 2u;
  const uint blk = t / (p.m * p.m);
  const float col = float((blk % p.mx) * p.m + t % p.m);
  const float row = float((blk / p.mx) * p.m + (t / p.m) % p.m);
  for (uint j = gl_LocalInvocationID.x; j < p.nh * half_; j += 256u) {
    const uint h = j / half_, i = j % half_;
    Floats v = Floats(p.x + 4ul * (uint64_t(t) * p.nh + h) * p.hd);
    const float pos = i < sec ? row : col;
    const float angle = pos * pow(p.ts, float(i < sec ? i : i - sec));
    const float s = sin(angle), c = cos(angle);
    const float a = v.v[i], b = v.v[i + half_];
    v.v[i] = a * c - b * s;
    v.v[i + half_] = a * s + b * c;
  }
}
