#version 460
// Pooled indexer keys: workgroup i completes block b = p0 / 4 + i (p0 =
// step[0], the first of the t new positions) when 4b + 4 <= p0 + t;
// invocation d owns dimension d of the 128. x = the sum of the block's four
// raw keys, each divided by 4 (a position before p0 from its ring slot
// p mod 32, the others from ik row p - p0); RMS norm with eps times w; the
// first n_rot dimensions rotated NeoX-style at position 4b (angle 4b *
// theta^i for the pair (i, i + n_rot / 2)). Workgroup 0 then writes the raw
// keys of the last min(t, 32) positions into their ring slots: only it can
// read the ring, and each invocation reads its dimension before writing it.
#include "common.glsl"
#include "rope.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push {
  uint64_t ik;
  uint64_t ring;
  uint64_t pool;
  uint64_t w;
  uint64_t step;
  double theta;
  uint t;
  uint n_rot;
  float eps;
} p;
shared float y[128];
shared float inv;
void main() {
  const uint d = gl_LocalInvocationIndex, i = gl_WorkGroupID.x;
  const int p0 = Ints(p.step).v[0];
  const int end = p0 + int(p.t);
  const int b = p0 / 4 + int(i);
  if (4 * b + 4 <= end) {
    float x = 0.0;
    for (int q = 4 * b; q < 4 * b + 4; ++q) {
      const float raw = q < p0 ? Floats(p.ring + 4ul * uint64_t(q % 32) * 128ul).v[d]
                               : Floats(p.ik + 4ul * uint64_t(q - p0) * 128ul).v[d];
      x += raw / 4.0;
    }
    y[d] = x;
    barrier();
    if (d == 0u) {
      precise double ss = 0.0lf;
      for (uint c = 0u; c < 128u; ++c) ss += double(y[c]) * double(y[c]);
      inv = 1.0 / sqrt(float(ss / 128.0lf) + p.eps);
    }
    barrier();
    y[d] = x * inv * Floats(p.w).v[d];
    barrier();
    const uint half_ = p.n_rot / 2u;
    float o = y[d];
    if (d < p.n_rot) {
      const uint pair = d < half_ ? d : d - half_;
      const vec2 cs = rope_cos_sin(double(4 * b), p.theta, pair);
      o = d < half_ ? y[d] * cs.x - y[d + half_] * cs.y : y[pair] * cs.y + y[d] * cs.x;
    }
    Floats(p.pool + 4ul * uint64_t(b) * 128ul).v[d] = o;
  }
  if (i != 0u) return;
  for (int q = max(p0, end - 32); q < end; ++q)
    Floats(p.ring + 4ul * uint64_t(q % 32) * 128ul).v[d] = Floats(p.ik + 4ul * uint64_t(q - p0) * 128ul).v[d];
}
