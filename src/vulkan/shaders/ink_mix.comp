#version 460
// Inkling 2 block mix, workgroup (k, t): query row k against token t's nb
// block states and cur. Each state s of n values gets scale 1 /
// sqrt(mean(s^2) + 1e-6) and score (s . q[k]) * scale / sqrt(n); out[k, t]
// is the softmax-weighted sum of scale * s. The scores are formed twice
// (maximum and denominator first, then the sum), so no state count bound.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t blocks; uint64_t cur; uint64_t q; uint64_t out_; uint nb; uint n; uint nt; } p;
shared float part_a[256], part_b[256];
Floats state_of(uint s, uint t) {
  return s < p.nb ? Floats(p.blocks + 4ul * (uint64_t(s) * p.nt + t) * p.n) : Floats(p.cur + 4ul * uint64_t(t) * p.n);
}
// (score, scale) of state s.
vec2 weigh(Floats st, Floats q) {
  const uint lane = gl_LocalInvocationID.x;
  float ss = 0.0, dq = 0.0;
  for (uint i = lane; i < p.n; i += 256u) {
    ss += st.v[i] * st.v[i];
    dq += st.v[i] * q.v[i];
  }
  part_a[lane] = ss;
  part_b[lane] = dq;
  barrier();
  for (uint w = 128u; w > 0u; w /= 2u) {
    if (lane < w) {
      part_a[lane] += part_a[lane + w];
      part_b[lane] += part_b[lane + w];
    }
    barrier();
  }
  const float scale = 1.0 / sqrt(part_a[0] / float(p.n) + 1e-6);
  const float score = part_b[0] * scale / sqrt(float(p.n));
  barrier();
  return vec2(score, scale);
}
void main() {
  const uint k = gl_WorkGroupID.x, t = gl_WorkGroupID.y, lane = gl_LocalInvocationID.x;
  Floats q = Floats(p.q + 4ul * uint64_t(k) * p.n);
  Floats out_ = Floats(p.out_ + 4ul * (uint64_t(k) * p.nt + t) * p.n);
  float mx = -1.0 / 0.0, den = 0.0;
  for (uint s = 0u; s <= p.nb; ++s) {
    const float score = weigh(state_of(s, t), q).x;
    const float m = max(mx, score);
    den = den * exp(mx - m) + exp(score - m);
    mx = m;
  }
  for (uint i = lane; i < p.n; i += 256u) out_.v[i] = 0.0;
  for (uint s = 0u; s <= p.nb; ++s) {
    Floats st = state_of(s, t);
    const vec2 w = weigh(st, q);
    const float f = exp(w.x - mx) / den * w.y;
    for (uint i = lane; i < p.n; i += 256u) out_.v[i] += f * st.v[i];
  }
}
