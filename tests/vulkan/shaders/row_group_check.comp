#version 460
// Runs every row-group function once per invocation and stores the results:
// out[6 i + 0..5] = sum, max, broadcast of lane 5, and the xor-shuffles by
// 1, 8 and 16, for the value in[i].
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

#define RG_WORKGROUP 128
layout(local_size_x = RG_WORKGROUP) in;
#include "row_group.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Floats { float v[]; };
layout(push_constant) uniform Push {
  uint64_t in_addr;
  uint64_t out_addr;
} p;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  const float x = Floats(p.in_addr).v[i];
  const float s = rg_sum(x);
  const float m = rg_max(x);
  const float b = rg_broadcast(x, 5u);
  const float x1 = rg_shuffle_xor(x, 1u);
  const float x8 = rg_shuffle_xor(x, 8u);
  const float x16 = rg_shuffle_xor(x, 16u);
  Floats o = Floats(p.out_addr);
  o.v[6 * i + 0] = s;
  o.v[6 * i + 1] = m;
  o.v[6 * i + 2] = b;
  o.v[6 * i + 3] = x1;
  o.v[6 * i + 4] = x8;
  o.v[6 * i + 5] = x16;
}
