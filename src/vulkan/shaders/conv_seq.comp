#version 460
// Causal convolution of a chunk of T tokens over ch channels: token t's
// channel c is silu of the kw taps w[c] over the inputs t - kw + 1 .. t,
// those before the chunk from the stored state (kw - 1 rows).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t qkv; uint64_t state; uint64_t w; uint64_t y; uint ch; uint kw; uint T; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.ch * p.T) return;
  const uint t = i / p.ch, c = i % p.ch;
  const int hist = int(p.kw) - 1;
  Floats qkv = Floats(p.qkv), state = Floats(p.state), w = Floats(p.w);
  float acc = 0.0;
  for (uint s = 0u; s < p.kw; ++s) {
    const int pos = int(t) - hist + int(s);
    const float v = pos >= 0 ? qkv.v[uint(pos) * p.ch + c] : state.v[uint(hist + pos) * p.ch + c];
    acc += v * w.v[c * p.kw + s];
  }
  Floats(p.y).v[i] = silu(acc);
}
