#version 460
// After a chunk's convolution: snapshot i < min(nsnap, T - 1) holds the
// state after token i (the kw - 1 inputs up to it), then the state takes
// the last kw - 1 inputs. One invocation a channel; the state is rewritten
// in ascending rows, each reading a later one.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push { uint64_t qkv; uint64_t state; uint64_t snap; uint ch; uint kw; uint T; uint nsnap; } p;
float input_at(int pos, uint c, int hist) {
  return pos >= 0 ? Floats(p.qkv).v[uint(pos) * p.ch + c] : Floats(p.state).v[uint(hist + pos) * p.ch + c];
}
void main() {
  const uint c = gl_GlobalInvocationID.x;
  if (c >= p.ch) return;
  const int hist = int(p.kw) - 1, T = int(p.T);
  if (p.snap != 0ul) {
    Floats snap = Floats(p.snap);
    for (int i = 0; i < min(int(p.nsnap), T - 1); ++i)
      for (int s = 0; s < hist; ++s) snap.v[uint(i * hist + s) * p.ch + c] = input_at(i + 1 - hist + s, c, hist);
  }
  for (int s = 0; s < hist; ++s) Floats(p.state).v[uint(s) * p.ch + c] = input_at(T - hist + s, c, hist);
}
