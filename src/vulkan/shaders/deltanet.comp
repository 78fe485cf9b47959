#version 460
// Gated delta rule over T tokens: invocation (h, j) owns row j of value
// head h's dv x dk state and carries it through the tokens in order:
// decay by exp(g), then row += beta * (v[j] - row . k) * k, output row . q
// times scale. Token t's q and k (key head h / (nv / nk) interleaved, else
// h % nk) and v come from row t of y (ych floats a token); with dtb the
// gates are raw (g = softplus(g + dtb[h]) * ga[h], beta = sigmoid(beta)).
// Rows before the last token go to the snapshots (at most nsnap).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t y;
  uint64_t s;
  uint64_t beta;
  uint64_t g;
  uint64_t o;
  uint64_t snap;
  uint64_t dtb;
  uint64_t ga;
  uint64_t tab;
  uint nk;
  uint nv;
  uint ilv;
  uint dk;
  uint dv;
  float scale;
  uint t;
  uint ych;
  uint nsnap;
} p;
float softplus(float v) { return v > 20.0 ? v : log(1.0 + exp(v)); }
void main() {
  const uint h = gl_WorkGroupID.x;
  const uint per = 4096u / p.dk;
  if (gl_LocalInvocationIndex >= per) return;
  const uint j = gl_WorkGroupID.y * per + gl_LocalInvocationIndex;
  if (j >= p.dv) return;
  const uint kh = p.ilv != 0u ? h / (p.nv / p.nk) : h % p.nk;
  Floats row = Floats(p.s + 4ul * (uint64_t(h) * p.dv + j) * p.dk);
  const uint64_t state = uint64_t(p.nv) * p.dv * p.dk;
  for (uint tok = 0u; tok < p.t; ++tok) {
    Floats in_ = Floats(p.y + 4ul * uint64_t(tok) * p.ych);
    const uint q = kh * p.dk, k = (p.nk + kh) * p.dk, v = 2u * p.nk * p.dk + h * p.dv;
    float ng = Floats(p.g).v[tok * p.nv + h], bt = Floats(p.beta).v[tok * p.nv + h];
    const float dtb = load_f(p.dtb != 0ul, p.dtb + 4ul * h, p.g, 0.0);
    const float ga = load_f(p.dtb != 0ul, p.ga + 4ul * h, p.g, 0.0);
    if (p.dtb != 0ul) {
      ng = softplus(ng + dtb) * ga;
      bt = 1.0 / (1.0 + exp(-bt));
    }
    const float decay = exp(ng);
    float sk = 0.0;
    for (uint i = 0u; i < p.dk; ++i) {
      const float r = row.v[i] * decay;
      row.v[i] = r;
      sk += r * in_.v[k + i];
    }
    const float d = bt * (in_.v[v + j] - sk);
    float out_ = 0.0;
    for (uint i = 0u; i < p.dk; ++i) {
      const float r = row.v[i] + d * in_.v[k + i];
      row.v[i] = r;
      out_ += r * in_.v[q + i];
    }
    if (p.o != 0ul) Floats(p.o).v[tok * p.nv * p.dv + h * p.dv + j] = out_ * p.scale;
    if (p.snap != 0ul && tok < min(p.nsnap, p.t - 1u)) {
      Floats sn = Floats(p.snap + 4ul * (uint64_t(tok) * state + (uint64_t(h) * p.dv + j) * p.dk));
      for (uint i = 0u; i < p.dk; ++i) sn.v[i] = row.v[i];
    }
  }
}
