#version 460
// The short convolution over nt tokens. Mode 0, workgroup (block, t):
// token t's outputs, inputs before the chunk from the nc - 1 history rows,
// taps per token and channel group c / per when given. Mode 1, after it:
// the history takes the chunk's last nc - 1 inputs (rows rewritten in
// ascending order, each reading a later one).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Push {
  uint64_t cur;
  uint64_t w;
  uint64_t taps;
  uint64_t hist;
  uint64_t out_;
  uint n;
  uint nc;
  uint per;
  uint nt;
  uint mode;
} p;
uint chan;
int tok;
float input_at(int s) { return s < 0 ? Floats(p.hist).v[uint(int(p.nc) - 1 + s) * p.n + chan] : Floats(p.cur).v[uint(s) * p.n + chan]; }
float xs_at(uint k) { return input_at(tok - int(p.nc) + 1 + int(k)); }
#include "ink_conv.glsl"
void main() {
  chan = gl_GlobalInvocationID.x;
  if (chan >= p.n) return;
  if (p.mode == 0u) {
    const uint t = gl_WorkGroupID.y;
    tok = int(t);
    const uint64_t taps = p.taps != 0ul ? p.taps + 4ul * (uint64_t(t) * (p.n / p.per) + chan / p.per) * p.nc : 0ul;
    Floats(p.out_).v[t * p.n + chan] = ink_conv_value(Floats(p.w), chan, p.nc, taps);
    return;
  }
  tok = int(p.nt) - 1;
  for (uint k = 0u; k + 1u < p.nc; ++k) Floats(p.hist).v[k * p.n + chan] = xs_at(k + 1u);
}
