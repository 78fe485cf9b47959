#version 460
// Expert one-row products over int8 inputs. Workgroup (x, j, z): slot j
// reads the expert ids[j] (skipped when negative) at w + ids[j] * stride
// (plus the byte offset w2 for z = 1) and input row j / xg of the xq
// layout of ntok rows, and writes its rows at y + j * rows floats (plus the
// byte offset y2 for z = 1). Each row group computes rpw rows.
#include "common.glsl"
#define RG_WORKGROUP 256
#include "row_group.glsl"
#include "weights.glsl"

layout(local_size_x = 256) in;
layout(constant_id = 5) const uint BUCKET = 1;

layout(push_constant) uniform Push {
  uint64_t w;
  uint64_t ids;
  uint64_t xq;
  uint64_t y;
  uint64_t stride;
  uint64_t w2;
  uint64_t y2;
  uint rows;
  uint cols;
  uint xg;
  uint ntok;
  uint rpw;
} p;

void main() {
  const uint j = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
  const int e = Ints(p.ids).v[j];
  if (e < 0) return;  // the whole workgroup leaves together
  const uint lane = rg_lane();
  const uint in_row = j / p.xg;
  const uint groups = p.cols / 32u;
  const uint64_t base = p.w + uint64_t(e) * p.stride + (z == 1u ? p.w2 : 0ul);
  const uint64_t y = p.y + 4ul * uint64_t(j) * p.rows + (z == 1u ? p.y2 : 0ul);
  const uint64_t row_bytes = uint64_t(p.cols) * uint64_t(BYTES256) / 256ul;
  Codes c = Codes(p.xq + uint64_t(in_row) * p.cols);
  const uint64_t scales = p.xq + uint64_t(p.ntok) * p.cols + 4ul * uint64_t(in_row) * groups;
  float wv[32];
  for (uint k = 0u; k < p.rpw; ++k) {
    const uint r = (gl_WorkGroupID.x * 8u + gl_LocalInvocationIndex / 32u) * p.rpw + k;
    const bool valid = r < p.rows;
    float acc = 0.0;
    if (valid) {
      for (uint g = lane; g < groups; g += 32u) {
        decode32(base + uint64_t(r) * row_bytes, g, wv);
        float s = 0.0;
        for (uint i = 0u; i < 32u; ++i) s += wv[i] * float(c.v[32u * g + i]);
        acc += s * Floats(scales).v[g];
      }
    }
    const float total = rg_sum(acc);
    if (valid && lane == 0u) Floats(y).v[r] = total;
  }
}
