#version 460
// Expert one-row products over float inputs (the direct types): workgroup
// (r, j, z) computes row r of slot j as moe_gemv_q does, reading input row
// j / xg of x.
#include "common.glsl"
#define RG_WORKGROUP 32
#include "row_group.glsl"
#include "weights.glsl"

layout(local_size_x = 32) in;

layout(push_constant) uniform Push {
  uint64_t w;
  uint64_t ids;
  uint64_t x;
  uint64_t y;
  uint64_t stride;
  uint64_t w2;
  uint64_t y2;
  uint x_stride;
  uint rows;
  uint cols;
  uint xg;
} p;

void main() {
  const uint r = gl_WorkGroupID.x, j = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
  const int e = Ints(p.ids).v[j];
  if (e < 0) return;
  const uint lane = rg_lane();
  const uint64_t row = p.w + uint64_t(e) * p.stride + (z == 1u ? p.w2 : 0ul) +
                       uint64_t(r) * (uint64_t(p.cols) * uint64_t(BYTES256) / 256ul);
  const uint64_t x = p.x + 4ul * uint64_t(j / p.xg) * p.x_stride;
  float wv[32];
  float acc = 0.0;
  for (uint g = lane; g < p.cols / 32u; g += 32u) {
    decode32(row, g, wv);
    Floats xv = Floats(x + 128ul * g);
    for (uint i = 0u; i < 32u; ++i) acc += wv[i] * xv.v[i];
  }
  const float total = rg_sum(acc);
  if (lane == 0u) Floats(p.y + 4ul * (uint64_t(j) * p.rows + r) + (z == 1u ? p.y2 : 0ul)).v[0] = total;
}
