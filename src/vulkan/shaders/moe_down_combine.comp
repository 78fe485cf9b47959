#version 460
// The routed experts' down products of one token, combined into x in place:
// x[t][r] += sum_j cw[t, j] * (W_ids[t, j] row r . input row t * k + j of the
// xq layout of nin rows) + sigmoid(sg[t]) * sh[t][r] (sh optional, the gate
// 1 without sg), plus the CPU worker's row at mb word y_off + t * rows when a
// slot of the token is negative and mb is given (waited for as moe_combine
// does). Workgroup (x, t) covers rows h x .. h x + h - 1; its eight row
// groups take the slots j = g, g + 8, ... and their sums meet in shared
// memory.
#include "common.glsl"
#define RG_WORKGROUP 256
#include "row_group.glsl"
#include "weights.glsl"

layout(local_size_x = 256) in;
layout(buffer_reference, std430, buffer_reference_align = 4) volatile buffer Words { uint w[]; };

layout(push_constant) uniform Push {
  uint64_t w;
  uint64_t ids;
  uint64_t xq;
  uint64_t stride;
  uint64_t x;
  uint64_t cw;
  uint64_t sh;
  uint64_t sg;
  uint64_t mb;
  uint64_t step;
  uint64_t cmb;
  uint rows;
  uint blocks;
  uint nin;
  uint k;
  uint y_off;
  uint h;
} p;

shared uint cpu;
shared float part[8][8];

void main() {
  const uint t = gl_WorkGroupID.y;
  const uint group = gl_LocalInvocationIndex / 32u, lane = rg_lane();
  const uint r0 = gl_WorkGroupID.x * p.h;
  const uint cols = 256u * p.blocks, groups = cols / 32u;
  const uint64_t row_bytes = uint64_t(p.blocks) * uint64_t(BYTES256);
  if (gl_LocalInvocationIndex == 0u) {
    bool miss = false;
    if (p.mb != 0ul)
      for (uint j = 0u; j < p.k; ++j) miss = miss || Ints(p.ids).v[t * p.k + j] < 0;
    cpu = 0u;
    if (miss) {
      Words mb = Words(p.mb), cmb = Words(p.cmb);
      const uint seq = uint(Ints(p.step).v[1]);
      bool done = atomicOr(mb.w[16], 0u) == seq;
      bool given_up = false;
      for (uint i = 0u; i < 60000u && !done && !given_up; ++i) {
        done = atomicOr(mb.w[16], 0u) == seq;
        given_up = p.cmb != 0ul && atomicOr(cmb.w[2], 0u) != 0u;
      }
      if (done) {
        cpu = 1u;
      } else {
        mb.w[8] = 2u;
        if (p.cmb != 0ul) cmb.w[0] = 1u;
      }
    }
  }
  float acc[8];
  for (uint i = 0u; i < 8u; ++i) acc[i] = 0.0;
  float wv[32];
  for (uint j = group; j < p.k; j += 8u) {
    const int e = Ints(p.ids).v[t * p.k + j];
    const float wj = Floats(p.cw).v[t * p.k + j];
    if (e < 0 || wj == 0.0) continue;
    const uint in_row = t * p.k + j;
    Codes c = Codes(p.xq + uint64_t(in_row) * cols);
    const uint64_t scales = p.xq + uint64_t(p.nin) * cols + 4ul * uint64_t(in_row) * groups;
    const uint64_t base = p.w + uint64_t(e) * p.stride;
    for (uint i = 0u; i < p.h; ++i) {
      const uint r = r0 + i;
      if (r >= p.rows) break;
      float a = 0.0;
      for (uint g = lane; g < groups; g += 32u) {
        decode32(base + uint64_t(r) * row_bytes, g, wv);
        float s = 0.0;
        for (uint q = 0u; q < 32u; ++q) s += wv[q] * float(c.v[32u * g + q]);
        a += s * Floats(scales).v[g];
      }
      acc[i] += wj * a;
    }
  }
  // Every invocation reduces the same h rows together.
  for (uint i = 0u; i < p.h; ++i) {
    const float s = rg_sum(acc[i]);
    if (lane == 0u) part[group][i] = s;
  }
  barrier();
  if (gl_LocalInvocationIndex >= p.h) return;
  const uint i = gl_LocalInvocationIndex, r = r0 + i;
  if (r >= p.rows) return;
  float v = 0.0;
  for (uint g = 0u; g < 8u; ++g) v += part[g][i];
  if (cpu != 0u) v += uintBitsToFloat(Words(p.mb).w[p.y_off + t * p.rows + r]);
  if (p.sh != 0ul) {
    const float gate = p.sg != 0ul ? 1.0 / (1.0 + exp(-Floats(p.sg).v[t])) : 1.0;
    v += gate * Floats(p.sh + 4ul * uint64_t(t) * p.rows).v[r];
  }
  Floats(p.x + 4ul * uint64_t(t) * p.rows).v[r] += v;
}
