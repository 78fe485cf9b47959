#version 460
// Decode attention over the key/value caches (any cache mode), split part.
// A workgroup serves GROUP query heads of one token that share a K/V head:
// workgroup (w, s) takes token t = w / (nh / GROUP), heads h0 = (w % (nh /
// GROUP)) * GROUP .. h0 + GROUP - 1 (K/V head h0 / (nh / nkv)) and split s
// of the token's cells (its selected cells, or the positions up to step[2t]
// within the window), and writes each head's partial at part + t * pz + (h
// * ns + s) * (hd + 2) floats (ns = pz / (nh * (hd + 2)), the split count
// of the layout; the launch's own split count sets the split length): the V
// sum weighted by exp(score - m), then m, then l = sum of exp(score - m).
// The grouped dispatch (constant 3) works for tokens with at least gq_min
// positions, the per-head one for the others. Cells go 128 at a time: one
// cell an invocation for the scores of every head (each K row read once),
// then every invocation updates its dimensions. Over a turbo K cache the
// queries are rotated like the stored keys; over a turbo V cache the sums
// stay in the rotated domain and the merge rotates the output back.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x = 128) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint HD32 = 4;
layout(constant_id = 2) const uint GROUP = 1;
layout(constant_id = 3) const uint GROUPED = 0;
layout(constant_id = 4) const uint MANY = 0;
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
  int gq_min;
  uint pz;
  uint nt;
  int win;
  uint64_t kvt;
} p;
const uint HD = HD32 * 32u;
const uint PER = (HD + 127u) / 128u;  // dimensions an invocation keeps
shared float sc[GROUP * 128u];
shared float qs[GROUP * HD];
#define KV_SHARED qs
#include "kv_cache.glsl"
float h16(Halves b, uint i) { return unpackHalf2x16(uint(b.v[i])).x; }
float cache_value(uint mode, uint64_t row, uint d) {
  return mode == 0u ? h16(Halves(row), d) : kv_load(mode, row, HD, d);
}
void main() {
  const uint w = gl_WorkGroupID.x, s = gl_WorkGroupID.y, splits = gl_NumWorkGroups.y, i = gl_LocalInvocationIndex;
  const uint t = w / (p.nh / GROUP), h0 = (w % (p.nh / GROUP)) * GROUP, g = h0 / (p.nh / p.nkv);
  const uint ns = p.pz / (p.nh * (HD + 2u));
  const int pos = Ints(p.step).v[2u * t];
  if ((GROUPED != 0u) != (pos + 1 >= p.gq_min)) return;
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
  const uint64_t q0 = p.q + 4ul * (uint64_t(t) * p.nh + h0) * HD;
  for (uint d = i; d < GROUP * HD; d += 128u) qs[d] = Floats(q0).v[d];
  barrier();
  if (kv_turbo(KV_K)) kv_rotate_shared(0u, GROUP * HD, false, i, 128u);
  const uint64_t krow = kv_row_bytes(KV_K, HD), vrow = kv_row_bytes(KV_V, HD);
  float m[GROUP], l[GROUP], acc[GROUP * PER];
  for (uint j = 0u; j < GROUP; ++j) {
    m[j] = -1.0 / 0.0;
    l[j] = 0.0;
    for (uint k = 0u; k < PER; ++k) acc[j * PER + k] = 0.0;
  }
  for (uint c0 = lo; c0 < hi; c0 += 128u) {
    const uint n = min(128u, hi - c0);
    float dots[GROUP];
    for (uint j = 0u; j < GROUP; ++j) dots[j] = -1.0 / 0.0;
    if (i < n) {
      const uint cell = uint(load_i(listed, sel_row + 4ul * (1u + c0 + i), p.step, first + int(c0 + i)));
      const uint64_t k = kc + krow * (uint64_t(cell) * p.nkv + g);
      for (uint j = 0u; j < GROUP; ++j) dots[j] = 0.0;
      for (uint d = 0u; d < HD; ++d) {
        const float kv = cache_value(KV_K, k, d);
        for (uint j = 0u; j < GROUP; ++j) dots[j] += qs[j * HD + d] * kv;
      }
      for (uint j = 0u; j < GROUP; ++j) dots[j] *= p.scale;
    }
    for (uint j = 0u; j < GROUP; ++j) sc[j * 128u + i] = dots[j];
    barrier();
    float cm[GROUP];
    for (uint j = 0u; j < GROUP; ++j) {
      cm[j] = m[j];
      for (uint c = 0u; c < n; ++c) cm[j] = max(cm[j], sc[j * 128u + c]);
      const float rescale = exp(m[j] - cm[j]);
      l[j] *= rescale;
      for (uint k = 0u; k < PER; ++k) acc[j * PER + k] *= rescale;
    }
    for (uint c = 0u; c < n; ++c) {
      const uint cell = uint(load_i(listed, sel_row + 4ul * (1u + c0 + c), p.step, first + int(c0 + c)));
      const uint64_t v = vc + vrow * (uint64_t(cell) * p.nkv + g);
      float vv[PER];
      for (uint k = 0u; k < PER; ++k) {
        const uint d = i + 128u * k;
        vv[k] = d < HD ? cache_value(KV_V, v, d) : 0.0;
      }
      for (uint j = 0u; j < GROUP; ++j) {
        const float e = exp(sc[j * 128u + c] - cm[j]);
        l[j] += e;
        for (uint k = 0u; k < PER; ++k) acc[j * PER + k] += e * vv[k];
      }
    }
    for (uint j = 0u; j < GROUP; ++j) m[j] = cm[j];
    barrier();
  }
  for (uint j = 0u; j < GROUP; ++j) {
    Floats out_ = Floats(p.part + 4ul * (uint64_t(t) * p.pz + uint64_t((h0 + j) * ns + s) * (HD + 2u)));
    for (uint k = 0u; k < PER; ++k) {
      const uint d = i + 128u * k;
      if (d < HD) out_.v[d] = acc[j * PER + k];
    }
    if (i == 0u) {
      out_.v[HD] = m[j];
      out_.v[HD + 1u] = l[j];
    }
  }
}
