#version 460
// x[t] += sum_j w[t, j] * ye[t, j] + sigmoid(sg[t]) * sh[t] (sh optional,
// the gate 1 without sg). When the expert mailbox mb is given and a slot of
// the token is negative (an expert on the CPU), the CPU worker's rows at
// mb word y_off + t * n are added once the worker has answered (word 16 =
// step[1]). The wait ends early when the host raises the give-up word of
// the combine mailbox (word 2); a wait that ends unanswered marks the miss
// (combine mailbox word 0) and this layer's word 8 = 2, and adds no CPU rows.
// Workgroup (c, t) covers values 256c .. 256c + 255 of token t.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(buffer_reference, std430, buffer_reference_align = 4) volatile buffer Words { uint w[]; };
layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t ye;
  uint64_t w;
  uint64_t sh;
  uint64_t sg;
  uint64_t mb;
  uint64_t step;
  uint64_t slots;
  uint64_t cmb;
  uint k;
  uint y_off;
  uint n;
} p;
shared uint cpu;
void main() {
  const uint t = gl_WorkGroupID.y, d = gl_GlobalInvocationID.x;
  if (gl_LocalInvocationIndex == 0u) {
    bool miss = false;
    if (p.mb != 0ul)
      for (uint j = 0u; j < p.k; ++j) miss = miss || Ints(p.slots).v[t * p.k + j] < 0;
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
  barrier();
  if (d >= p.n) return;
  float v = 0.0;
  for (uint j = 0u; j < p.k; ++j) {
    const float wj = Floats(p.w).v[t * p.k + j];
    if (wj != 0.0) v += wj * Floats(p.ye + 4ul * (uint64_t(t * p.k + j) * p.n)).v[d];
  }
  if (cpu != 0u) v += uintBitsToFloat(Words(p.mb).w[p.y_off + t * p.n + d]);
  if (p.sh != 0ul) {
    const float gate = p.sg != 0ul ? 1.0 / (1.0 + exp(-Floats(p.sg).v[t])) : 1.0;
    v += gate * Floats(p.sh + 4ul * uint64_t(t) * p.n).v[d];
  }
  Floats(p.x + 4ul * uint64_t(t) * p.n).v[d] += v;
}
