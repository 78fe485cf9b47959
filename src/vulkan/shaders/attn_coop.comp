#version 460
// Attention on cooperative matrices: workgroup (w, h) serves query rows
// 64w .. 64w + 63 of head h. Keys go 32 at a time; the scores of a key tile
// are f16 products of the queries and keys over 32 dimensions at a time,
// summed in f32 tiles of E x E (E the device's matrix edge, constant 10).
// A first pass over the keys finds each row's largest score and the sum of
// exp(score - largest); the output passes, 64 dimensions each, compute the
// scores again, turn them into the final probabilities (f16) and add their
// products with the value tile into f32 tiles kept over all keys.
//
// ATTN_VIT: the vision form, q, k, v and out f32 [n][nh][hd] with hd at
// most 80 and a multiple of 8, every row seeing all n keys. Otherwise the
// prompt form over the key/value cache at head width ATTN_HD: query row
// t0 + i of the call (local row i of this dispatch) sits at position
// step[0] + t0 + i and sees the cached keys up to it, within the window,
// where the mask bit is set; the head's sink logit joins the softmax and
// the gate multiplies the output. The cache's turbo modes are not read here.
#extension GL_KHR_cooperative_matrix : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x = 128) in;
layout(constant_id = 10) const uint E = 16;
layout(constant_id = 12) const uint SGW = 32;  // subgroup width

#if ATTN_VIT
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t k;
  uint64_t v;
  uint64_t out_;
  uint n;
  uint nh;
  uint hd;
  float scale;
} p;
#else
#include "kv_cache.glsl"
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
  uint t0;
  uint64_t sink;
  int win;
} p;
#endif

const uint R = 64u;   // query rows of a workgroup
const uint KT = 32u;  // keys of a tile
const uint DC = 32u;  // dimensions of a score step
const uint DO = 64u;  // dimensions of an output pass
const uint NSG = 128u / SGW;
const uint RB = R / E;
const uint ST = RB * (KT / E);  // score tiles
const uint NS = (ST + NSG - 1u) / NSG;
const uint OT = RB * (DO / E);  // output tiles of a pass
const uint NO = (OT + NSG - 1u) / NSG;
const uint TE = E * E;
const uint BATCH = 2048u / TE;  // output tiles written out at a time
const float NEG = -1.0 / 0.0;

shared float16_t qs[R * DC];   // queries [row][dim]
shared float16_t kts[KT * DC]; // keys [key][dim]
shared float ss[R * KT];       // scores [row][key]; the output on its way out
shared float16_t ps[R * KT];   // probabilities [row][key]
shared float16_t vs[KT * DO];  // values [key][dim]
shared float rm[R], rl[R];     // per row: the largest score, the sum

uint hd_() {
#if ATTN_VIT
  return p.hd;
#else
  return ATTN_HD;
#endif
}
uint nrows() {
#if ATTN_VIT
  return p.n;
#else
  return p.rows;
#endif
}

#if !ATTN_VIT
layout(buffer_reference, std430, buffer_reference_align = 2) readonly buffer Halves { uint16_t v[]; };
float cache_value(uint mode, uint64_t row, uint d) {
  return mode == 0u ? unpackHalf2x16(uint(Halves(row).v[d])).x : kv_load(mode, row, ATTN_HD, d);
}
#endif

// Whether local row `row` sees key `key`.
bool sees(uint row, int key, int base, int hi) {
#if ATTN_VIT
  return row < p.n && key < int(p.n);
#else
  const int pos = base + int(row);
  if (row >= p.rows || key > pos || key >= hi || key < 0) return false;
  if (p.win > 0 && key + p.win <= pos) return false;
  if (p.qm == 0ul) return true;
  const uint word = Uints(p.qm).v[(p.t0 + row) * p.mw + uint(key >> 7)];
  return ((word >> (uint(key >> 2) & 31u)) & 1u) != 0u;
#endif
}

// The masked, scaled scores of the key tile at c0 into ss (every
// invocation, uniform control flow).
void scores(int c0, uint w0, uint h, uint g, int base, int hi) {
  const uint t = gl_LocalInvocationIndex, sg = gl_SubgroupID, hd = hd_();
  coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator> acc[8];
  for (uint j = 0u; j < NS; ++j) acc[j] = coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator>(0.0);
  for (uint d0 = 0u; d0 < hd; d0 += DC) {
    barrier();
    for (uint e = t; e < R * DC; e += 128u) {
      const uint row = e / DC, d = d0 + e % DC;
      const uint r = min(w0 + row, nrows() - 1u);
      const float v = Floats(p.q + 4ul * (uint64_t(r) * p.nh + h) * hd).v[min(d, hd - 1u)];
      qs[e] = float16_t(d < hd && w0 + row < nrows() ? v : 0.0);
    }
    for (uint e = t; e < KT * DC; e += 128u) {
      const int key = c0 + int(e / DC);
      const uint d = d0 + e % DC;
#if ATTN_VIT
      const uint kk = uint(clamp(key, 0, int(p.n) - 1));
      const float v = Floats(p.k + 4ul * (uint64_t(kk) * p.nh + h) * hd).v[min(d, hd - 1u)];
#else
      const uint kk = uint(clamp(key, 0, max(hi - 1, 0)));
      const float v = cache_value(KV_K, p.kc + kv_row_bytes(KV_K, ATTN_HD) * (uint64_t(kk) * p.nkv + g), min(d, hd - 1u));
#endif
      kts[e] = float16_t(d < hd && key < hi ? v : 0.0);
    }
    barrier();
    for (uint j = 0u; j < NS; ++j) {
      const uint tt = sg + j * NSG;
      if (tt < ST) {
        const uint rb = tt % RB, kb = tt / RB;
        for (uint kk = 0u; kk < DC; kk += E) {
          coopmat<float16_t, gl_ScopeSubgroup, E, E, gl_MatrixUseA> a;
          coopmat<float16_t, gl_ScopeSubgroup, E, E, gl_MatrixUseB> b;
          coopMatLoad(a, qs, rb * E * DC + kk, DC, gl_CooperativeMatrixLayoutRowMajor);
          coopMatLoad(b, kts, kb * E * DC + kk, DC, gl_CooperativeMatrixLayoutColumnMajor);
          acc[j] = coopMatMulAdd(a, b, acc[j]);
        }
      }
    }
  }
  for (uint j = 0u; j < NS; ++j) {
    const uint tt = sg + j * NSG;
    if (tt < ST)
      coopMatStore(acc[j], ss, (tt % RB) * E * KT + (tt / RB) * E, KT, gl_CooperativeMatrixLayoutRowMajor);
  }
  barrier();
  for (uint e = t; e < R * KT; e += 128u) {
    const uint row = e / KT;
    const int key = c0 + int(e % KT);
    ss[e] = sees(w0 + row, key, base, hi) ? ss[e] * p.scale : NEG;
  }
  barrier();
}

void main() {
  const uint t = gl_LocalInvocationIndex, sg = gl_SubgroupID, h = gl_WorkGroupID.y, hd = hd_();
  const uint w0 = gl_WorkGroupID.x * R;
  if (w0 >= nrows()) return;
  const uint rhi = min(w0 + R, nrows());
#if ATTN_VIT
  const uint g = 0u;
  const int base = 0, lo = 0, hi = int(p.n);
#else
  const uint g = h / (p.nh / p.nkv);
  const int base = Ints(p.step).v[0] + int(p.t0);
  const int lo = p.win > 0 ? max(base + int(w0) + 1 - p.win, 0) : 0;
  const int hi = max(base + int(rhi), 0);
#endif
  // Pass 1: the rows' largest score and sum.
  if (t < R) {
#if ATTN_VIT
    rm[t] = NEG;
    rl[t] = 0.0;
#else
    const bool sink = p.sink != 0ul;
    const float s = load_f(sink, p.sink + 4ul * h, p.step, NEG);
    rm[t] = s;
    rl[t] = sink ? 1.0 : 0.0;
#endif
  }
  for (int c0 = lo; c0 < hi; c0 += int(KT)) {
    scores(c0, w0, h, g, base, hi);
    if (t < R) {
      const float m = rm[t];
      float cm = m;
      for (uint j = 0u; j < KT; ++j) cm = max(cm, ss[t * KT + j]);
      if (cm != NEG) {
        float l = m == NEG ? 0.0 : rl[t] * exp(m - cm);
        for (uint j = 0u; j < KT; ++j) {
          const float s = ss[t * KT + j];
          if (s != NEG) l += exp(s - cm);
        }
        rm[t] = cm;
        rl[t] = l;
      }
    }
  }
  barrier();
  // The output passes.
  for (uint o0 = 0u; o0 < hd; o0 += DO) {
    coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator> acc[16];
    for (uint j = 0u; j < NO; ++j) acc[j] = coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator>(0.0);
    for (int c0 = lo; c0 < hi; c0 += int(KT)) {
      scores(c0, w0, h, g, base, hi);
      for (uint e = t; e < R * KT; e += 128u) {
        const uint row = e / KT;
        const float s = ss[e], l = rl[row];
        ps[e] = float16_t(s == NEG || l == 0.0 ? 0.0 : exp(s - rm[row]) / l);
      }
      for (uint e = t; e < KT * DO; e += 128u) {
        const int key = c0 + int(e / DO);
        const uint d = o0 + e % DO;
#if ATTN_VIT
        const uint kk = uint(clamp(key, 0, int(p.n) - 1));
        const float v = Floats(p.v + 4ul * (uint64_t(kk) * p.nh + h) * hd).v[min(d, hd - 1u)];
#else
        const uint kk = uint(clamp(key, 0, max(hi - 1, 0)));
        const float v = cache_value(KV_V, p.vc + kv_row_bytes(KV_V, ATTN_HD) * (uint64_t(kk) * p.nkv + g), min(d, hd - 1u));
#endif
        vs[e] = float16_t(d < hd && key < hi ? v : 0.0);
      }
      barrier();
      for (uint j = 0u; j < NO; ++j) {
        const uint tt = sg + j * NSG;
        if (tt < OT) {
          const uint rb = tt % RB, db = tt / RB;
          for (uint kk = 0u; kk < KT; kk += E) {
            coopmat<float16_t, gl_ScopeSubgroup, E, E, gl_MatrixUseA> a;
            coopmat<float16_t, gl_ScopeSubgroup, E, E, gl_MatrixUseB> b;
            coopMatLoad(a, ps, rb * E * KT + kk, KT, gl_CooperativeMatrixLayoutRowMajor);
            coopMatLoad(b, vs, kk * DO + db * E, DO, gl_CooperativeMatrixLayoutRowMajor);
            acc[j] = coopMatMulAdd(a, b, acc[j]);
          }
        }
      }
      barrier();
    }
    // Out through ss, BATCH tiles at a time.
    for (uint b = 0u; b < OT / BATCH; ++b) {
      for (uint j = 0u; j < NO; ++j) {
        const uint tt = sg + j * NSG;
        if (tt < OT && tt / BATCH == b)
          coopMatStore(acc[j], ss, (tt % BATCH) * TE, E, gl_CooperativeMatrixLayoutRowMajor);
      }
      barrier();
      for (uint i = 0u; i < 16u; ++i) {
        const uint e = t + 128u * i, tt = b * BATCH + e / TE;
        const uint row = (tt % RB) * E + (e % TE) / E, d = o0 + (tt / RB) * E + e % E;
        if (w0 + row < rhi && d < hd) {
          const uint64_t orow = uint64_t(w0 + row) * p.nh + h;
          float v = ss[e];
#if !ATTN_VIT
          const float gate = load_f(p.qg != 0ul, p.qg + 4ul * (orow * 2u * hd + hd + d), p.q, 0.0);
          if (p.qg != 0ul) v *= 1.0 / (1.0 + exp(-gate));
#endif
          Floats(p.out_ + 4ul * orow * hd).v[d] = v;
        }
      }
      barrier();
    }
  }
}
