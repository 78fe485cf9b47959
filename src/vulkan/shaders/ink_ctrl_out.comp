#version 460
// Inkling 2 controller output, workgroup (block, j, t): value c of
// controller j at token t is x - tanh(F) * x + tanh(G) * m, G and F the
// gate row times the f16 gain and forget columns, each clamped to
// [-10, 10]; x is the controller's input, m its message.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(buffer_reference, std430, buffer_reference_align = 2) readonly buffer Halves { uint16_t v[]; };
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t gain;
  uint64_t forget;
  uint64_t gate;
  uint64_t cur;
  uint64_t msg;
  uint64_t out_;
  uint nins;
  uint n;
  uint rank;
  uint nt;
} p;
void main() {
  const uint c = gl_GlobalInvocationID.x, j = gl_WorkGroupID.y, t = gl_WorkGroupID.z;
  if (c >= p.n) return;
  const uint count = gl_NumWorkGroups.y;
  Halves gain = Halves(p.gain), forget = Halves(p.forget);
  Floats gate = Floats(p.gate);
  float g = 0.0, f = 0.0;
  for (uint r = 0u; r < p.rank; ++r) {
    const float gv = gate.v[(t * count + j) * p.rank + r];
    g += gv * unpackHalf2x16(uint(gain.v[(j * p.rank + r) * p.n + c])).x;
    f += gv * unpackHalf2x16(uint(forget.v[(j * p.rank + r) * p.n + c])).x;
  }
  const float G = clamp(g, -10.0, 10.0), F = clamp(f, -10.0, 10.0);
  const float x = Floats(p.cur).v[(min(j, p.nins - 1u) * p.nt + t) * p.n + c];
  const float m = Floats(p.msg).v[(j * p.nt + t) * p.n + c];
  Floats(p.out_).v[(j * p.nt + t) * p.n + c] = x - tanh(F) * x + tanh(G) * m;
}
