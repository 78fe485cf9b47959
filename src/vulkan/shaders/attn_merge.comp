#version 460
// Decode attention, merge part: workgroup (h, 1, t) joins the ns partials of
// token t and head h (and the head's sink logit), multiplies by the
// sigmoid of the gate (second half of qg's 2 * hd values) and writes the
// output; with xq, the int8 copy of the outputs (nt rows of nh * hd values
// in the xq layout). Over a turbo V cache the joined sums are rotated
// back to the original domain before the gate.
#include "common.glsl"
#extension GL_ARB_gpu_shader_fp64 : enable
layout(local_size_x = 128) in;
layout(push_constant) uniform Push {
  uint64_t part;
  uint64_t qg;
  uint64_t out_;
  uint64_t step;
  uint hd;
  uint ns;
  uint ns_short;
  int gq_min;
  uint64_t xq;
  uint64_t sink;
} p;
shared float o[512];
#define KV_SHARED o
#include "kv_cache.glsl"
void main() {
  const uint h = gl_WorkGroupID.x, t = gl_WorkGroupID.z, nh = gl_NumWorkGroups.x, nt = gl_NumWorkGroups.z;
  const uint i = gl_LocalInvocationIndex, hd = p.hd;
  const uint ns = Ints(p.step).v[2u * t] + 1 < p.gq_min ? p.ns_short : p.ns;
  const uint pz = p.ns * nh * (hd + 2u);
  const uint64_t base = p.part + 4ul * (uint64_t(t) * pz + uint64_t(h) * p.ns * (hd + 2u));
  const bool sunk = p.sink != 0ul;
  const float sink = load_f(sunk, p.sink + 4ul * h, p.step, -1.0 / 0.0);
  float mx = sink;
  for (uint s = 0u; s < ns; ++s) mx = max(mx, Floats(base + 4ul * (s * (hd + 2u) + hd)).v[0]);
  float den = sunk ? exp(sink - mx) : 0.0;
  for (uint s = 0u; s < ns; ++s) {
    Floats ps = Floats(base + 4ul * s * (hd + 2u));
    if (ps.v[hd + 1u] > 0.0) den += ps.v[hd + 1u] * exp(ps.v[hd] - mx);
  }
  const uint row = t * nh + h;
  for (uint d = i; d < hd; d += 128u) {
    float a = 0.0;
    for (uint s = 0u; s < ns; ++s) {
      Floats ps = Floats(base + 4ul * s * (hd + 2u));
      if (ps.v[hd + 1u] > 0.0) a += ps.v[d] * exp(ps.v[hd] - mx);
    }
    o[d] = den > 0.0 ? a / den : 0.0;
  }
  barrier();
  if (kv_turbo(KV_V)) kv_rotate_shared(0u, hd, true, i, 128u);
  for (uint d = i; d < hd; d += 128u) {
    float v = o[d];
    const float gate = load_f(p.qg != 0ul, p.qg + 4ul * (uint64_t(row) * 2u * hd + hd + d), p.step, 0.0);
    if (p.qg != 0ul) v *= 1.0 / (1.0 + exp(-gate));
    Floats(p.out_ + 4ul * uint64_t(row) * hd).v[d] = v;
    o[d] = v;
  }
  if (p.xq == 0ul) return;
  barrier();
  const uint64_t n = uint64_t(nh) * hd;
  Codes codes = Codes(p.xq + uint64_t(row) * hd);
  Floats scales = Floats(p.xq + uint64_t(nt) * n + 4ul * (uint64_t(row) * hd / 32ul));
  for (uint gi = i; gi < hd / 32u; gi += 128u) {
    float m = 0.0;
    for (uint k = 0u; k < 32u; ++k) m = max(m, abs(o[32u * gi + k]));
    const float inv = m == 0.0 ? 0.0 : float(127.0lf / double(m));
    for (uint k = 0u; k < 32u; ++k) codes.v[32u * gi + k] = int8_t(int(roundEven(o[32u * gi + k] * inv)));
    scales.v[gi] = float(double(m) / 127.0lf);
  }
}
