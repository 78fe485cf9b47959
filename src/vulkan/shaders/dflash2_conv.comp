#version 460
// Depthwise causal convolution of T rows of H values with K taps of part
// `part`: tap off of value i is base[part, off, i] + dyn[row, part, off,
// i / gs]; out[row, i] = sum over off <= row of tap * x[row - off, i],
// fused multiply-adds in order of off.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t dyn;
  uint64_t base;
  uint64_t out_;
  uint H;
  uint gs;
  uint K;
  uint T;
  uint part;
} p;
void main() {
  const uint i = gl_GlobalInvocationID.x, row = gl_WorkGroupID.y;
  if (i >= p.H) return;
  const uint groups = p.H / p.gs;
  Floats x = Floats(p.x), dyn = Floats(p.dyn), base = Floats(p.base);
  float acc = 0.0;
  for (uint off = 0u; off < p.K && off <= row; ++off) {
    const float tap = base.v[(p.part * p.K + off) * p.H + i] + dyn.v[((row * 2u + p.part) * p.K + off) * groups + i / p.gs];
    acc = fma(tap, x.v[(row - off) * p.H + i], acc);
  }
  Floats(p.out_).v[row * p.H + i] = acc;
}
