#version 460
// One step of the causal convolution: channel c of y is silu of the kw taps
// (the kw - 1 state rows, then the new input) weighted by w[c * kw + s];
// the state shifts by one row and takes the input. Then each of the first
// nn blocks of 128 channels (one workgroup each) is divided by max(|block|,
// eps). Without a state address, the state comes from the per-sequence
// table (unused here: 0).
#include "common.glsl"
layout(local_size_x = 128) in;
layout(push_constant) uniform Push {
  uint64_t qkv;
  uint64_t state;
  uint64_t w;
  uint64_t y;
  uint ch;
  uint kw;
  uint nn;
  float eps;
  uint64_t tab;
} p;
shared float red[128];
void main() {
  const uint c = gl_GlobalInvocationID.x, b = gl_WorkGroupID.x, t = gl_LocalInvocationIndex;
  float out_ = 0.0;
  if (c < p.ch) {
    Floats st = Floats(p.state);
    Floats w = Floats(p.w + 4ul * uint64_t(c) * p.kw);
    const float x = Floats(p.qkv).v[c];
    float acc = 0.0;
    for (uint s = 0u; s + 1u < p.kw; ++s) acc += st.v[s * p.ch + c] * w.v[s];
    acc += x * w.v[p.kw - 1u];
    out_ = silu(acc);
    for (uint s = 0u; s + 2u < p.kw; ++s) st.v[s * p.ch + c] = st.v[(s + 1u) * p.ch + c];
    if (p.kw >= 2u) st.v[(p.kw - 2u) * p.ch + c] = x;
  }
  if (b < p.nn) {
    red[t] = out_ * out_;
    barrier();
    for (uint h = 64u; h > 0u; h >>= 1) {
      if (t < h) red[t] += red[t + h];
      barrier();
    }
    out_ /= max(sqrt(red[0]), p.eps);
  }
  if (c < p.ch) Floats(p.y).v[c] = out_;
}
