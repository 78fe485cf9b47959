#version 460
// Decode attention over the key/value caches (any cache mode), split part: workgroup (t * nh + h, s)
// takes split s of the cells of token t (its selected cells, or the
// positions up to step[2t] within the window) for query head h (K/V head
// h / (nh / nkv)) and writes the partial at part + t * pz + (h * ns + s) *
// (hd + 2) floats: the V sum weighted by exp(score - m), then m, then l =
// sum of exp(score - m). Cells go 128 at a time: one score an invocation,
// then every invocation updates its dimensions. Over a turbo K cache the
// query is rotated like the stored keys; over a turbo V cache the sums stay
// in the rotated domain and the merge rotates the output back.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x = 128) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint HD32 = 4;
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
shared float sc[128];
shared float qs[HD];
#define KV_SHARED qs
#include "kv_cache.glsl"
float h16(Halves b, uint i) { return unpackHalf2x16(uint(b.v[i])).x; }
float cache_value(uint mode, uint64_t row, uint d) {
  return mode == 0u ? h16(Halves(row), d) : kv_load(mode, row, HD, d);
}
void main() {
  const uint th = gl_WorkGroupID.x, s = gl_WorkGroupID.y, ns = gl_NumWorkGroups.y, i = gl_LocalInvocationIndex;
  const uint t = th / p.nh, h = th % p.nh, g = h / (p.nh / p.nkv);
  const int pos = Ints(p.step).v[2u * t];
  uint64_t kc = p.kc, vc = p.vc;
  if (p.kvt != 0ul) {
    kc = Addrs(p.kvt).v[2u * t];
    vc = Addrs(p.kvt).v[2u * t + 1u];
  }
  bool listed = false;
  int count, first = 0;
  if (p.sel != 0ul && Ints(p.sel + 4ul * uint64_t(t) * p.sst).v[0] >= 0) {
    listed = true;
    count = Ints(p.sel + 4ul * uint64_t(t) * p.sst).v[0];
  } else {
    first = p.win > 0 ? max(pos + 1 - p.win, 0) : 0;
    count = max(pos + 1 - first, 0);
  }
  const uint len = max((uint(count) + ns - 1u) / ns, 16u);
  const uint lo = min(s * len, uint(count)), hi = min(lo + len, uint(count));
  for (uint d = i; d < HD; d += 128u) qs[d] = Floats(p.q + 4ul * uint64_t(th) * HD).v[d];
  barrier();
  if (kv_turbo(KV_K)) kv_rotate_shared(0u, HD, false, i, 128u);
  const uint64_t krow = kv_row_bytes(KV_K, HD), vrow = kv_row_bytes(KV_V, HD);
  float m = -1.0 / 0.0, l = 0.0;
  float acc[PER];
  for (uint k = 0u; k < PER; ++k) acc[k] = 0.0;
  for (uint c0 = lo; c0 < hi; c0 += 128u) {
    const uint n = min(128u, hi - c0);
    float score = -1.0 / 0.0;
    if (i < n) {
      const uint cell = listed ? uint(Ints(p.sel + 4ul * uint64_t(t) * p.sst).v[1u + c0 + i]) : uint(first) + c0 + i;
      const uint64_t k = kc + krow * (uint64_t(cell) * p.nkv + g);
      float dot = 0.0;
      for (uint d = 0u; d < HD; ++d) dot += qs[d] * cache_value(KV_K, k, d);
      score = dot * p.scale;
    }
    sc[i] = score;
    barrier();
    float cm = m;
    for (uint j = 0u; j < n; ++j) cm = max(cm, sc[j]);
    const float rescale = exp(m - cm);
    l *= rescale;
    for (uint k = 0u; k < PER; ++k) acc[k] *= rescale;
    for (uint j = 0u; j < n; ++j) {
      const float e = exp(sc[j] - cm);
      l += e;
      const uint cell = listed ? uint(Ints(p.sel + 4ul * uint64_t(t) * p.sst).v[1u + c0 + j]) : uint(first) + c0 + j;
      const uint64_t v = vc + vrow * (uint64_t(cell) * p.nkv + g);
      for (uint k = 0u; k < PER; ++k) {
        const uint d = i + 128u * k;
        if (d < HD) acc[k] += e * cache_value(KV_V, v, d);
      }
    }
    m = cm;
    barrier();
  }
  Floats out_ = Floats(p.part + 4ul * (uint64_t(t) * p.pz + uint64_t(h * ns + s) * (HD + 2u)));
  for (uint k = 0u; k < PER; ++k) {
    const uint d = i + 128u * k;
    if (d < HD) out_.v[d] = acc[k];
  }
  if (i == 0u) {
    out_.v[HD] = m;
    out_.v[HD + 1u] = l;
  }
}
