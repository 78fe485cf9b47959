#version 460
// The recurrent layer's gates in place, n = tokens * value heads:
// beta = sigmoid(beta), g = softplus(g + dt_bias[h]) * a[h], h = i mod nv.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t beta; uint64_t g; uint64_t dt_bias; uint64_t a; uint n; uint nv; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  const uint h = i % p.nv;
  Floats beta = Floats(p.beta), g = Floats(p.g);
  beta.v[i] = 1.0 / (1.0 + exp(-beta.v[i]));
  const float v = g.v[i] + Floats(p.dt_bias).v[h];
  g.v[i] = (v > 20.0 ? v : log(1.0 + exp(v))) * Floats(p.a).v[h];
}
