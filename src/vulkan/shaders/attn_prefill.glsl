// Prompt attention body shared by the per-query, tiled and reference-numerics
// pipelines. The includer defines PF_THREADS (invocations), PF_PAIRS (query
// row and head pairs a workgroup serves, 32 invocations each), and one of
// PF_TILE (the pairs are qpw rows times g heads of one K/V head) or PF_LLAMA
// (one pair, the weighted V sum kept in f16); PF_HD_IN_32 says constant 1
// is hd / 32 rather than hd. Query row t0 + i of the call (local row i of
// this dispatch) sits at position step[0] + t0 + i and attends to the cached
// keys up to it, within the window, where the mask bit is set; the head's
// sink logit joins the softmax, the gate multiplies the output. Keys go 32
// at a time: lane j of a pair scores key j of the tile, then every lane
// updates its dimensions (lane, lane + 32, ...). The queries are staged in
// shared memory 128 dimensions at a time (the turbo rotation's group), so a
// pair's dot product runs over the staged part.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x = PF_THREADS) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint HDC = 4;
#ifdef PF_HD_IN_32
const uint HD = HDC * 32u;
#else
const uint HD = HDC;
#endif
layout(buffer_reference, std430, buffer_reference_align = 2) readonly buffer Halves { uint16_t v[]; };
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t kc;
  uint64_t vc;
  uint64_t qg;
  uint64_t out_;
  uint64_t step;
  uint rows;
  uint nh;
  uint nkv;
  float scale;
  uint64_t qm;
  uint mw;
#ifdef PF_TILE
  uint qpw;
  uint g;
  uint groups;
#endif
  uint t0;
  uint64_t sink;
  int win;
} p;
const uint LANES = 32u;
const uint QD = HD < 128u ? HD : 128u;
const uint NC = HD / QD;
const uint PER = HD / LANES;
shared float qs[PF_PAIRS * QD];
shared float sc[PF_PAIRS * LANES];
#define KV_SHARED qs
#include "kv_cache.glsl"
float h16(Halves b, uint i) { return unpackHalf2x16(uint(b.v[i])).x; }
float cache_value(uint mode, uint64_t row, uint d) {
  return mode == 0u ? h16(Halves(row), d) : kv_load(mode, row, HD, d);
}
struct Pair {
  uint row;
  uint h;
  bool live;
};
Pair pair_of(uint pr) {
  Pair r;
#ifdef PF_TILE
  const uint per = p.nh / p.nkv, kvh = gl_WorkGroupID.y / p.groups, grp = gl_WorkGroupID.y % p.groups;
  const uint hin = grp * p.g + pr % p.g;
  r.row = gl_WorkGroupID.x * p.qpw + pr / p.g;
  r.h = kvh * per + hin;
  r.live = pr < p.qpw * p.g && hin < per && r.row < p.rows;
#elif defined(PF_LLAMA)
  r.row = gl_WorkGroupID.x;
  r.h = gl_WorkGroupID.y;
  r.live = pr == 0u;
#else
  r.row = gl_WorkGroupID.x * PF_PAIRS + pr;
  r.h = gl_WorkGroupID.y;
  r.live = pr < PF_PAIRS && r.row < p.rows;
#endif
  return r;
}
// Dimensions c * QD .. c * QD + QD - 1 of every pair's query into qs.
void stage_queries(uint c, uint i) {
  for (uint e = i; e < PF_PAIRS * QD; e += PF_THREADS) {
    const Pair o = pair_of(e / QD);
    qs[e] = o.live ? Floats(p.q + 4ul * (uint64_t(o.row) * p.nh + o.h) * HD).v[c * QD + e % QD] : 0.0;
  }
  barrier();
  if (kv_turbo(KV_K)) kv_rotate_shared(0u, PF_PAIRS * QD, false, i, PF_THREADS);
}
void main() {
  const uint i = gl_LocalInvocationIndex, pr = min(i / LANES, PF_PAIRS - 1u), lane = i % LANES;
  const Pair me = pair_of(i / LANES);
  const bool live = me.live && i / LANES < PF_PAIRS;
  const uint g = live ? me.h / (p.nh / p.nkv) : 0u;
  const int base = Ints(p.step).v[0] + int(p.t0);
  const int pos = base + int(me.row);
  const int first = p.win > 0 ? max(pos + 1 - p.win, 0) : 0;
  // The keys any pair of the workgroup sees.
#ifdef PF_TILE
  const uint rpw = p.qpw;
#elif defined(PF_LLAMA)
  const uint rpw = 1u;
#else
  const uint rpw = PF_PAIRS;
#endif
  const uint rlo = gl_WorkGroupID.x * rpw, rhi = min(rlo + rpw, p.rows);
  const int lo = p.win > 0 ? max(base + int(rlo) + 1 - p.win, 0) : 0;
  const int hi = max(base + int(rhi), 0);
  const uint64_t krow = kv_row_bytes(KV_K, HD), vrow = kv_row_bytes(KV_V, HD);
  float m = -1.0 / 0.0, l = 0.0;
  if (live && p.sink != 0ul) {
    m = Floats(p.sink).v[me.h];
    l = 1.0;
  }
  float acc[PER];
  for (uint k = 0u; k < PER; ++k) acc[k] = 0.0;
  if (NC == 1u) stage_queries(0u, i);
  for (int c0 = lo; c0 < hi; c0 += int(LANES)) {
    const int key = c0 + int(lane);
    bool ok = live && key >= first && key <= pos;
    if (ok && p.qm != 0ul) {
      const uint word = Uints(p.qm).v[(p.t0 + me.row) * p.mw + uint(key >> 7)];
      ok = ((word >> (uint(key >> 2) & 31u)) & 1u) != 0u;
    }
    const uint64_t krow_at = p.kc + krow * (uint64_t(key) * p.nkv + g);
    float dot = 0.0;
    for (uint c = 0u; c < NC; ++c) {
      if (NC > 1u) stage_queries(c, i);
      if (ok)
        for (uint d = 0u; d < QD; ++d) dot += qs[pr * QD + d] * cache_value(KV_K, krow_at, c * QD + d);
      if (NC > 1u) barrier();
    }
    if (i / LANES < PF_PAIRS) sc[pr * LANES + lane] = ok ? dot * p.scale : -1.0 / 0.0;
    barrier();
    if (live) {
      const uint n = uint(min(int(LANES), hi - c0));
      float cm = m;
      for (uint j = 0u; j < n; ++j) cm = max(cm, sc[pr * LANES + j]);
      if (cm != m) {
        const float rescale = exp(m - cm);
        l *= rescale;
#ifdef PF_LLAMA
        for (uint k = 0u; k < PER; ++k) acc[k] = round_f16(acc[k] * rescale);
#else
        for (uint k = 0u; k < PER; ++k) acc[k] *= rescale;
#endif
      }
      for (uint j = 0u; j < n; ++j) {
        const float s = sc[pr * LANES + j];
        if (s == -1.0 / 0.0) continue;
        const float e = exp(s - cm);
        l += e;
        const uint64_t v = p.vc + vrow * (uint64_t(c0 + int(j)) * p.nkv + g);
#ifdef PF_LLAMA
        for (uint k = 0u; k < PER; ++k) acc[k] = round_f16(acc[k] + e * cache_value(KV_V, v, lane + LANES * k));
#else
        for (uint k = 0u; k < PER; ++k) acc[k] += e * cache_value(KV_V, v, lane + LANES * k);
#endif
      }
      m = cm;
    }
    barrier();
  }
  // The normalised output, 128 dimensions at a time through qs (rotated
  // back over a turbo V cache), gated and written.
  const uint64_t orow = uint64_t(me.row) * p.nh + me.h;
  for (uint c = 0u; c < NC; ++c) {
    barrier();
    for (uint k = 0u; k < PER; ++k) {
      const uint d = lane + LANES * k;
      if (d / QD == c && i / LANES < PF_PAIRS) qs[pr * QD + d % QD] = live && l > 0.0 ? acc[k] / l : 0.0;
    }
    barrier();
    if (kv_turbo(KV_V)) kv_rotate_shared(0u, PF_PAIRS * QD, true, i, PF_THREADS);
    if (live)
      for (uint d = lane; d < QD; d += LANES) {
        float v = qs[pr * QD + d];
        const uint dd = c * QD + d;
        if (p.qg != 0ul) v *= 1.0 / (1.0 + exp(-Floats(p.qg + 4ul * (orow * 2u * HD + HD)).v[dd]));
        Floats(p.out_ + 4ul * orow * HD).v[dd] = v;
      }
  }
}
