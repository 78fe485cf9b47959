#version 460
// Many-row products on cooperative matrices (16x16 tiles). Workgroup
// (tx, ty, z) computes rows 64tx .. 64tx + 63 for the positions of tile ty:
// from the tile list (its weights, first position, count), or positions
// POS*ty .. POS*ty + POS - 1 below nd of the given weights; workgroup z
// sums the K steps of 64 columns [n64*z/Z, n64*(z+1)/Z) and writes at
// y + z*nd*rows floats (split-K; Z = 1 otherwise). xrow, when given, maps a
// position to the row of x it reads. act: 0 stores, 1 stores
// silu(y) * result, 2 adds.
//
// The includer's defines: GEMM_POS (positions per tile: 128, 64 or 32),
// GEMM_SMALL (the small variant: with a tile list it serves the tiles of at
// most 32 positions, which the main variant skips), GEMM_INT8 (x is the q8
// copy) and GEMM_K (16 or 32, the K of the int8 shape).
//
// Per 32-column group the workgroup stages the 64 weight rows and the tile's
// activations in shared memory; each subgroup owns some of the E x E output
// tiles, E being the device's matrix edge (constant 10: 16, or 8 where the
// device has only 8x8x8 shapes; the K of the int8 products is 32 for
// GEMM_K 32, else E). Float path (and int8 inputs over weights without integer codes):
// f16 operands into f32 accumulators kept over the whole K range. Int8
// path: the signed codes of weights and activations go through int8
// products, one per half of 16 values whose scale differs; each product is
// scaled into the invocations' f32 sums (dx * dw * codes . codes) with the
// offset term mw * (sum of the 16 dequantised activations).
#extension GL_KHR_cooperative_matrix : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int32 : require
#include "common.glsl"
#include "weights.glsl"
#if GEMM_INT8
#include "weights_int.glsl"
#endif

layout(local_size_x = 256) in;

layout(push_constant) uniform Push {
  uint64_t tiles;
  uint64_t weight;
  uint64_t x;
  uint64_t xrow;
  uint64_t y;
  uint nd;
#if !GEMM_INT8
  uint x_stride;
#endif
  uint y_stride;
  uint rows;
  uint n64;
  uint act;
  float sc;
} p;

layout(constant_id = 10) const uint E = 16;
layout(constant_id = 12) const uint SGW = 32;  // subgroup width
#if GEMM_K == 32
const uint KI = 32u;
#else
const uint KI = E;
#endif
const uint P = GEMM_POS;
const uint RB = 64u / E;               // row blocks of a tile
const uint TILES = RB * (P / E);       // output tiles of E rows x E positions
const uint NSG = 256u / SGW;           // subgroups
const uint NA = (TILES + NSG - 1u) / NSG;  // tiles a subgroup owns
const uint MAXA = 16u;
const uint TE = E * E;                 // values of a tile
const uint BATCH = 2048u / TE;         // tiles written out through shared memory at a time
const uint NB = TILES / BATCH;         // batches (P / 32)

#if GEMM_INT8
const bool INT_CODES = TYPE_ID == T_Q8_0 || TYPE_ID == T_Q4_0 || TYPE_ID == T_Q4_1 || TYPE_ID == T_Q5_0 ||
                       TYPE_ID == T_Q5_1 || TYPE_ID == T_IQ4_NL || TYPE_ID == T_Q2_K || TYPE_ID == T_Q3_K ||
                       TYPE_ID == T_Q4_K || TYPE_ID == T_Q5_K || TYPE_ID == T_Q6_K || TYPE_ID == T_IQ4_XS;
// Types whose two halves of a group carry different scales.
const bool PER_HALF = TYPE_ID == T_Q2_K || TYPE_ID == T_Q3_K || TYPE_ID == T_Q6_K;
const uint PARTS = (GEMM_K == 16 || PER_HALF) ? 2u : 1u;
shared int8_t wc[2u * 64u * 32u];  // weight codes [row][32]; the second copy for masked halves
shared int8_t xc[P * 32u];         // activation codes [position][32]
shared vec2 wdm[2u * 64u];         // per row: (d.x, d.y), then (m.x, m.y)
shared float xd[P];                // per position: the group's scale
shared vec2 xsum[P];               // per position: the sums of the two halves
#endif
shared float16_t ws[64u * 32u];  // weights [row][32]
shared float16_t xs[P * 32u];    // activations [position][32]
shared float cs[2048];

void store(uint64_t at, float v) {
  Floats y = Floats(at);
  if ((p.act & 3u) == 1u) y.v[0] = silu(y.v[0]) * v;
  else if ((p.act & 3u) == 2u) y.v[0] += v;
  else y.v[0] = v;
}

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint sg = gl_SubgroupID;
  const uint r0 = gl_WorkGroupID.x * 64u;
  const bool tiled = p.tiles != 0ul;
  const uint64_t tile = p.tiles + 16ul * gl_WorkGroupID.y;
  const uint64_t weight = load_addr(tiled, tile, p.weight, p.weight);
  const uint m0 = uint(load_i(tiled, tile + 8ul, p.weight, int(gl_WorkGroupID.y * P)));
  const int tile_cnt = load_i(tiled, tile + 12ul, p.weight, 0);
  uint cnt = min(tiled ? uint(max(tile_cnt, 0)) : (m0 < p.nd ? min(P, p.nd - m0) : 0u), P);
#if GEMM_SMALL
  if (tiled && cnt > 32u) cnt = 0u;
#else
  if (tiled && cnt <= 32u) cnt = 0u;
#endif
  if (cnt == 0u || r0 >= p.rows) return;
  const uint cols = p.n64 * 64u;
  const uint64_t row_bytes = uint64_t(cols) * uint64_t(BYTES256) / 256ul;
  const uint ks = gl_NumWorkGroups.z, z = gl_WorkGroupID.z;
  const uint g0 = 2u * (p.n64 * z / ks), g1 = 2u * (p.n64 * (z + 1u) / ks);
  const uint64_t y0 = p.y + 4ul * uint64_t(z) * p.nd * p.rows;
  // The weight row and activation row this invocation stages (clamped to
  // rows that exist, so every read stays inside the buffers).
  const uint srow = min(r0 + t % 64u, p.rows - 1u);
  const uint64_t wrow = weight + uint64_t(srow) * row_bytes;
#if GEMM_INT8
  const uint64_t q8_row = uint64_t(cols + cols / 8u + cols / 4u);
#endif

  coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator> acc[MAXA];
  for (uint j = 0u; j < NA; ++j) acc[j] = coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator>(0.0);
#if GEMM_INT8
  const uint PER = P / 4u;  // outputs an invocation sums (64 x P over 256)
  float sum[PER];
  for (uint k = 0u; k < PER; ++k) sum[k] = 0.0;
#endif

  for (uint g = g0; g < g1; ++g) {
    // Stage the group: invocations 0..63 decode one weight row each, all of
    // them load the activations.
#if GEMM_INT8
    if (INT_CODES) {
      if (t < 64u) {
        uint q[8];
        vec2 d, m;
        codes32(wrow, g, q, d, m);
        const bool live = r0 + t < p.rows;
        for (uint k = 0u; k < 32u; ++k) {
          const int8_t c = live ? int8_t(int(q[k / 4u] << (24u - 8u * (k % 4u))) >> 24) : int8_t(0);
          if (GEMM_K == 32 && PER_HALF) {
            wc[t * 32u + k] = k < 16u ? c : int8_t(0);
            wc[2048u + t * 32u + k] = k < 16u ? int8_t(0) : c;
          } else {
            wc[t * 32u + k] = c;
          }
        }
        wdm[t] = live ? d : vec2(0.0);
        wdm[64u + t] = live ? m : vec2(0.0);
      }
      for (uint e = t; e < P; e += 256u) {
        const uint pos = min(e, cnt - 1u), mm = m0 + pos;
        const uint src = uint(load_i(p.xrow != 0ul, p.xrow + 4ul * mm, p.x, int(mm)));
        const uint64_t xr = p.x + uint64_t(src) * q8_row;
        const bool live = e < cnt;
        xd[e] = live ? Floats(xr + uint64_t(cols) + 4ul * g).v[0] : 0.0;
        Floats s = Floats(xr + uint64_t(cols + cols / 8u) + 8ul * g);
        xsum[e] = live ? vec2(s.v[0], s.v[1]) : vec2(0.0);
      }
      for (uint e = t; e < P * 8u; e += 256u) {
        const uint pos = min(e / 8u, cnt - 1u), mm = m0 + pos;
        const uint src = uint(load_i(p.xrow != 0ul, p.xrow + 4ul * mm, p.x, int(mm)));
        const uint w = Uints(p.x + uint64_t(src) * q8_row + 32ul * g).v[e % 8u];
        const bool live = e / 8u < cnt;
        for (uint b = 0u; b < 4u; ++b)
          xc[(e / 8u) * 32u + (e % 8u) * 4u + b] = live ? int8_t(int(w << (24u - 8u * b)) >> 24) : int8_t(0);
      }
      barrier();
      for (uint part = 0u; part < PARTS; ++part) {
        // Each part's int8 products, written out BATCH tiles at a time and
        // scaled into the invocations' sums.
        for (uint b = 0u; b < NB; ++b) {
          for (uint j = 0u; j < NA; ++j) {
            const uint tt = sg + j * NSG;
            if (tt < TILES && tt / BATCH == b) {
              const uint rb = tt % RB, pb = tt / RB;
              coopmat<int, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator> r =
                  coopmat<int, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator>(0);
              // The part's values: a half of 16 (K 16 or 8, and masked
              // halves at K 32), or all 32.
              const uint plen = PARTS == 2u ? 16u : 32u;
              const uint kofs = GEMM_K == 32 ? 0u : 16u * part;
              const uint wofs = (GEMM_K == 32 && PER_HALF) ? 2048u * part : 0u;
              for (uint kk = 0u; kk < (GEMM_K == 32 ? 32u : plen); kk += KI) {
                coopmat<int8_t, gl_ScopeSubgroup, E, KI, gl_MatrixUseA> a;
                coopmat<int8_t, gl_ScopeSubgroup, KI, E, gl_MatrixUseB> bm;
                coopMatLoad(a, wc, wofs + rb * E * 32u + kofs + kk, 32, gl_CooperativeMatrixLayoutRowMajor);
                coopMatLoad(bm, xc, pb * E * 32u + kofs + kk, 32, gl_CooperativeMatrixLayoutColumnMajor);
                r = coopMatMulAdd(a, bm, r);
              }
              // Exact in f32: a product of at most 32 codes stays below 2^24.
              coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator> rf =
                  coopmat<float, gl_ScopeSubgroup, E, E, gl_MatrixUseAccumulator>(r);
              coopMatStore(rf, cs, (tt % BATCH) * TE, E, gl_CooperativeMatrixLayoutRowMajor);
            }
          }
          barrier();
          for (uint i = 0u; i < 8u; ++i) {
            const uint e = t + 256u * i, tt = b * BATCH + e / TE;
            const uint row = (tt % RB) * E + (e % TE) / E, pos = (tt / RB) * E + e % E;
            const vec2 d = wdm[row];
            const float dw = PARTS == 1u ? d.x : d[part];
            sum[b * 8u + i] += xd[pos] * dw * cs[e];
          }
          barrier();
        }
      }
      for (uint b = 0u; b < NB; ++b)
        for (uint i = 0u; i < 8u; ++i) {
          const uint e = t + 256u * i, tt = b * BATCH + e / TE;
          const uint row = (tt % RB) * E + (e % TE) / E, pos = (tt / RB) * E + e % E;
          const vec2 m = wdm[64u + row], s = xsum[pos];
          sum[b * 8u + i] += m.x * s.x + m.y * s.y;
        }
      barrier();
      continue;
    }
#endif
    if (t < 64u) {
      float wv[32];
      decode32(wrow, g, wv);
      const bool live = r0 + t < p.rows;
      for (uint k = 0u; k < 32u; ++k) ws[t * 32u + k] = float16_t(live ? wv[k] : 0.0);
    }
    for (uint e = t; e < P * 32u; e += 256u) {
      const uint pos = min(e / 32u, cnt - 1u), mm = m0 + pos;
      const uint src = uint(load_i(p.xrow != 0ul, p.xrow + 4ul * mm, p.x, int(mm)));
#if GEMM_INT8
      const uint64_t xr = p.x + uint64_t(src) * q8_row;
      const float v = Floats(xr + uint64_t(cols) + 4ul * g).v[0] * float(Codes(xr + 32ul * g).v[e % 32u]);
#else
      const float v = Floats(p.x + 4ul * (uint64_t(src) * p.x_stride + 32ul * g)).v[e % 32u];
#endif
      xs[e] = float16_t(e / 32u < cnt ? v : 0.0);
    }
    barrier();
    for (uint j = 0u; j < NA; ++j) {
      const uint tt = sg + j * NSG;
      if (tt < TILES) {
        const uint rb = tt % RB, pb = tt / RB;
        for (uint kk = 0u; kk < 32u; kk += E) {
          coopmat<float16_t, gl_ScopeSubgroup, E, E, gl_MatrixUseA> a;
          coopmat<float16_t, gl_ScopeSubgroup, E, E, gl_MatrixUseB> bm;
          coopMatLoad(a, ws, rb * E * 32u + kk, 32, gl_CooperativeMatrixLayoutRowMajor);
          coopMatLoad(bm, xs, pb * E * 32u + kk, 32, gl_CooperativeMatrixLayoutColumnMajor);
          acc[j] = coopMatMulAdd(a, bm, acc[j]);
        }
      }
    }
    barrier();
  }

#if GEMM_INT8
  if (INT_CODES) {
    for (uint b = 0u; b < NB; ++b)
      for (uint i = 0u; i < 8u; ++i) {
        const uint e = t + 256u * i, tt = b * BATCH + e / TE;
        const uint row = (tt % RB) * E + (e % TE) / E, pos = (tt / RB) * E + e % E;
        if (r0 + row < p.rows && pos < cnt)
          store(y0 + 4ul * (uint64_t(m0 + pos) * p.y_stride + r0 + row), sum[b * 8u + i] * p.sc);
      }
    return;
  }
#endif
  // The accumulators go out BATCH tiles at a time through shared memory.
  for (uint b = 0u; b < NB; ++b) {
    for (uint j = 0u; j < NA; ++j) {
      const uint tt = sg + j * NSG;
      if (tt < TILES && tt / BATCH == b)
        coopMatStore(acc[j], cs, (tt % BATCH) * TE, E, gl_CooperativeMatrixLayoutRowMajor);
    }
    barrier();
    for (uint i = 0u; i < 8u; ++i) {
      const uint e = t + 256u * i, tt = b * BATCH + e / TE;
      const uint row = (tt % RB) * E + (e % TE) / E, pos = (tt / RB) * E + e % E;
      if (r0 + row < p.rows && pos < cnt)
        store(y0 + 4ul * (uint64_t(m0 + pos) * p.y_stride + r0 + row), cs[e] * p.sc);
    }
    barrier();
  }
}
