#version 460
// One-row products over int8 inputs: each row group of 32 invocations
// computes one output row for the N inputs (constant 5) of the xq layout.
// Rows below `rows` read the first matrix; with a second matrix (w2) the
// rows after them read it and write y2 (stride rows2). With a row list the
// output row k reads weight row list[k]; the list's length is then the u32
// at y2 (at most rows), also the output stride. Output = sum * scale.
#include "common.glsl"
#define RG_WORKGROUP 256
#include "row_group.glsl"
#include "weights.glsl"

layout(local_size_x = 256) in;
layout(constant_id = 5) const uint N = 1;

layout(push_constant) uniform Push {
  uint64_t w;
  uint64_t xq;
  uint64_t y;
  uint64_t w2;
  uint64_t y2;
  uint64_t list;
  uint y_stride;
  uint rows;
  uint rows2;
  uint cols;
  float sc;
  float sc2;
} p;

void main() {
  const uint lane = rg_lane();
  const uint r = gl_WorkGroupID.x * 8u + gl_LocalInvocationIndex / 32u;
  const bool listed = p.list != 0ul && p.y2 != 0ul;
  const uint rows = min(load_u(listed, p.y2, p.w, p.rows), p.rows);
  const uint y_stride = listed ? rows : p.y_stride;
  const bool valid = r < rows + p.rows2;
  const bool first = r < rows;
  const uint out_row = first ? r : r - rows;
  const uint w_row = load_u(valid && p.list != 0ul, p.list + 4ul * r, p.w, out_row);
  const uint64_t row_bytes = uint64_t(p.cols) * uint64_t(BYTES256) / 256ul;
  const uint64_t row = (first ? p.w : p.w2) + uint64_t(w_row) * row_bytes;
  const uint groups = p.cols / 32u;
  const uint64_t scales = p.xq + uint64_t(N) * p.cols;
  float acc[17];
  for (uint t = 0u; t < N; ++t) acc[t] = 0.0;
  float wv[32];
  if (valid) {
    for (uint g = lane; g < groups; g += 32u) {
      decode32(row, g, wv);
      for (uint t = 0u; t < N; ++t) {
        Codes c = Codes(p.xq + uint64_t(t) * p.cols + 32ul * g);
        float s = 0.0;
        for (uint i = 0u; i < 32u; ++i) s += wv[i] * float(c.v[i]);
        acc[t] += s * Floats(scales + 4ul * (uint64_t(t) * groups + g)).v[0];
      }
    }
  }
  for (uint t = 0u; t < N; ++t) {
    const float total = rg_sum(acc[t]);
    if (valid && lane == 0u) {
      if (first) Floats(p.y).v[t * y_stride + out_row] = total * p.sc;
      else Floats(p.y2).v[t * p.rows2 + out_row] = total * p.sc2;
    }
  }
}
