#version 460
// Decode attention under reference numerics, split part: workgroup (t * nh
// + h, s) takes split s of token t's cells (its selected cells, or the
// positions up to step[2t] within the window) for query head h over the f16
// caches and writes the partial at part + t * pz + (h * ns + s) * (hd + 2)
// floats (ns = pz / (nh * (hd + 2))), token t's caches from kvt[2t] and
// kvt[2t + 1] when kvt is given, as the other decode kernel does, but
// with the weighted V sum kept in f16: every rescale and every added term
// rounds it to the nearest f16. Scores, the maximum and the sum of weights
// stay f32. Cells go 256 at a time, one score an invocation.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint HD = 128;
layout(buffer_reference, std430, buffer_reference_align = 2) readonly buffer Halves { uint16_t v[]; };
layout(buffer_reference, std430, buffer_reference_align = 8) readonly buffer Addrs { uint64_t v[]; };
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t kc;
  uint64_t vc;
  uint64_t part;
  uint64_t step;
  uint64_t sel;
  uint sst;
  uint nh;
  uint nkv;
  float scale;
  uint pz;
  uint nt;
  int win;
  uint64_t kvt;
} p;
const uint PER = (HD + 255u) / 256u;
shared float sc[256];
shared float qs[HD];
float h16(uint64_t row, uint d) { return unpackHalf2x16(uint(Halves(row).v[d])).x; }
float f16r(float v) { return unpackHalf2x16(packHalf2x16(vec2(v, 0.0))).x; }
void main() {
  const uint th = gl_WorkGroupID.x, s = gl_WorkGroupID.y, splits = gl_NumWorkGroups.y, i = gl_LocalInvocationIndex;
  const uint t = th / p.nh, h = th % p.nh, g = h / (p.nh / p.nkv);
  const uint ns = p.pz / (p.nh * (HD + 2u));
  const int pos = Ints(p.step).v[2u * t];
  // The step row read above is the fallback of the optional reads.
  const bool tabled = p.kvt != 0ul;
  const uint64_t kc = load_addr(tabled, p.kvt + 16ul * t, p.step + 8ul * t, p.kc);
  const uint64_t vc = load_addr(tabled, p.kvt + 16ul * t + 8ul, p.step + 8ul * t, p.vc);
  const uint64_t sel_row = p.sel + 4ul * uint64_t(t) * p.sst;
  const int sel_count = load_i(p.sel != 0ul, sel_row, p.step, -1);
  const bool listed = sel_count >= 0;
  int count, first = 0;
  if (listed) {
    count = sel_count;
  } else {
    first = p.win > 0 ? max(pos + 1 - p.win, 0) : 0;
    count = max(pos + 1 - first, 0);
  }
  const uint len = max((uint(count) + splits - 1u) / splits, 16u);
  const uint lo = min(s * len, uint(count)), hi = min(lo + len, uint(count));
  for (uint d = i; d < HD; d += 256u) qs[d] = Floats(p.q + 4ul * uint64_t(th) * HD).v[d];
  barrier();
  float m = -1.0 / 0.0, l = 0.0;
  float acc[PER];
  for (uint k = 0u; k < PER; ++k) acc[k] = 0.0;
  for (uint c0 = lo; c0 < hi; c0 += 256u) {
    const uint n = min(256u, hi - c0);
    float score = -1.0 / 0.0;
    if (i < n) {
      const uint cell = uint(load_i(listed, sel_row + 4ul * (1u + c0 + i), p.step, first + int(c0 + i)));
      const uint64_t k = kc + 2ul * (uint64_t(cell) * p.nkv + g) * HD;
      float dot = 0.0;
      for (uint d = 0u; d < HD; ++d) dot += qs[d] * h16(k, d);
      score = dot * p.scale;
    }
    sc[i] = score;
    barrier();
    float cm = m;
    for (uint j = 0u; j < n; ++j) cm = max(cm, sc[j]);
    const float rescale = exp(m - cm);
    l *= rescale;
    for (uint k = 0u; k < PER; ++k) acc[k] = f16r(acc[k] * rescale);
    for (uint j = 0u; j < n; ++j) {
      const float e = exp(sc[j] - cm);
      l += e;
      const uint cell = uint(load_i(listed, sel_row + 4ul * (1u + c0 + j), p.step, first + int(c0 + j)));
      const uint64_t v = vc + 2ul * (uint64_t(cell) * p.nkv + g) * HD;
      for (uint k = 0u; k < PER; ++k) {
        const uint d = i + 256u * k;
        if (d < HD) acc[k] = f16r(acc[k] + e * h16(v, d));
      }
    }
    m = cm;
    barrier();
  }
  Floats out_ = Floats(p.part + 4ul * (uint64_t(t) * p.pz + uint64_t(h * ns + s) * (HD + 2u)));
  for (uint k = 0u; k < PER; ++k) {
    const uint d = i + 256u * k;
    if (d < HD) out_.v[d] = acc[k];
  }
  if (i == 0u) {
    out_.v[HD] = m;
    out_.v[HD + 1u] = l;
  }
}
