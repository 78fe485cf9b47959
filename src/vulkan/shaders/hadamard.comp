#version 460
// Blocked Walsh-Hadamard transform: workgroup (b, r) takes block b of row r
// (BS values, a power of two). Value c of the row is x[perm[c]] (x[c]
// without perm), gated as silu(v) * u[c] when u is given, times s[c]; the
// block is transformed in shared memory and written times the scale.
#include "common.glsl"

layout(local_size_x_id = 2) in;
layout(constant_id = 0) const uint LLAMA = 0;
layout(constant_id = 1) const uint BS = 32;
layout(constant_id = 2) const uint WG = 32;

layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t u;
  uint64_t s;
  uint64_t perm;
  uint64_t out_;
  uint n;
  float scale;
} p;

shared float sh[BS];

void main() {
  const uint lane = gl_LocalInvocationID.x;
  const uint64_t row = 4ul * uint64_t(gl_WorkGroupID.y) * p.n;
  Floats x = Floats(p.x + row), out_ = Floats(p.out_ + row), s = Floats(p.s);
  for (uint j = lane; j < BS; j += WG) {
    const uint c = gl_WorkGroupID.x * BS + j;
    float v = p.perm != 0ul ? x.v[Uints(p.perm).v[c]] : x.v[c];
    if (p.u != 0ul) v = silu(v) * Floats(p.u + row).v[c];
    sh[j] = v * s.v[c];
  }
  barrier();
  for (uint len = 1u; len < BS; len *= 2u) {
    for (uint q = lane; q < BS / 2u; q += WG) {
      const uint a = (q / len) * 2u * len + q % len;
      const float hi = sh[a], lo = sh[a + len];
      sh[a] = hi + lo;
      sh[a + len] = hi - lo;
    }
    barrier();
  }
  for (uint j = lane; j < BS; j += WG) out_.v[gl_WorkGroupID.x * BS + j] = sh[j] * p.scale;
}
