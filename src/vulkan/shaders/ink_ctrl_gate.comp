#version 460
// Inkling 2 controller gates, workgroup (r, j, t): gate[t, j, r] =
// (down[j, r, :n] . x) / rms(x) + (down[j, r, n:] . m) / rms(m), with x
// controller j's input (input min(j, nins - 1)) and m its message at token
// t; rms(v) = sqrt(mean(v^2) + 1e-6); down holds f16 values.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(buffer_reference, std430, buffer_reference_align = 2) readonly buffer Halves { uint16_t v[]; };
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t down;
  uint64_t cur;
  uint64_t msg;
  uint64_t gate;
  uint nins;
  uint n;
  uint rank;
  uint nt;
} p;
shared float part[4][256];
void main() {
  const uint r = gl_WorkGroupID.x, j = gl_WorkGroupID.y, t = gl_WorkGroupID.z, lane = gl_LocalInvocationID.x;
  const uint count = gl_NumWorkGroups.y;
  Floats x = Floats(p.cur + 4ul * (uint64_t(min(j, p.nins - 1u)) * p.nt + t) * p.n);
  Floats m = Floats(p.msg + 4ul * (uint64_t(j) * p.nt + t) * p.n);
  Halves down = Halves(p.down + 2ul * (uint64_t(j) * p.rank + r) * 2ul * p.n);
  float xx = 0.0, mm = 0.0, a = 0.0, b = 0.0;
  for (uint i = lane; i < p.n; i += 256u) {
    xx += x.v[i] * x.v[i];
    mm += m.v[i] * m.v[i];
    a += unpackHalf2x16(uint(down.v[i])).x * x.v[i];
    b += unpackHalf2x16(uint(down.v[p.n + i])).x * m.v[i];
  }
  part[0][lane] = xx;
  part[1][lane] = mm;
  part[2][lane] = a;
  part[3][lane] = b;
  barrier();
  for (uint w = 128u; w > 0u; w /= 2u) {
    if (lane < w)
      for (uint q = 0u; q < 4u; ++q) part[q][lane] += part[q][lane + w];
    barrier();
  }
  if (lane == 0u)
    Floats(p.gate).v[(t * count + j) * p.rank + r] =
        part[2][0] / sqrt(part[0][0] / float(p.n) + 1e-6) + part[3][0] / sqrt(part[1][0] / float(p.n) + 1e-6);
}
