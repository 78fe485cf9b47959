#version 460
// The short convolution of one token: channel c over its nc - 1 history
// rows and cur, taps of channel group c / per when given; then the
// history moves up one row and takes cur.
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
} p;
uint chan;
float xs_at(uint k) { return k + 1u < p.nc ? Floats(p.hist).v[k * p.n + chan] : Floats(p.cur).v[chan]; }
#include "ink_conv.glsl"
void main() {
  chan = gl_GlobalInvocationID.x;
  if (chan >= p.n) return;
  const uint64_t taps = p.taps != 0ul ? p.taps + 4ul * uint64_t(chan / p.per) * p.nc : 0ul;
  const float v = ink_conv_value(Floats(p.w), chan, p.nc, taps);
  for (uint k = 0u; k + 1u < p.nc; ++k) Floats(p.hist).v[k * p.n + chan] = xs_at(k + 1u);
  Floats(p.out_).v[chan] = v;
}
