#version 460
// Many-row products over int8 activations (the q8 copy of x) with packed
// int8 dot products. Workgroup (tx, ty) computes rows 64tx .. 64tx + 63 for
// the positions of tile ty: from the tile list (its weights, first
// position, count), or positions 128ty .. 128ty + 127 below nd of the given
// weights. xrow, when given, maps a position to the q8 row it reads. act: 0
// stores, 1 stores silu(y) * result, 2 adds. Per 32-column group a weight
// row's codes are decoded once for the invocation's positions; each half of
// 16 values adds dx * dw * (codes . codes) + mw * (sum of the 16 dequantised
// activations). Types without integer codes multiply their float decoding
// by the activation codes.
#include "common.glsl"
#include "weights.glsl"
#include "weights_int.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform Push {
  uint64_t tiles;
  uint64_t weight;
  uint64_t q8;
  uint64_t xrow;
  uint64_t y;
  uint nd;
  uint y_stride;
  uint rows;
  uint n64;
  uint act;
  float sc;
} p;

const uint PER = 32u;  // positions an invocation keeps (128 over 4)

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint r0 = gl_WorkGroupID.x * 64u;
  // A tile record (weight address, first row, row count) where tiles are
  // given; the untiled weight address is the fallback of the reads.
  const bool tiled = p.tiles != 0ul;
  const uint64_t tile = p.tiles + 16ul * gl_WorkGroupID.y;
  const uint64_t weight = load_addr(tiled, tile, p.weight, p.weight);
  const uint m0 = uint(load_i(tiled, tile + 8ul, p.weight, int(gl_WorkGroupID.y * 128u)));
  const int tile_cnt = load_i(tiled, tile + 12ul, p.weight, 0);
  const uint cnt = min(tiled ? uint(max(tile_cnt, 0)) : (m0 < p.nd ? min(128u, p.nd - m0) : 0u), 128u);
  const uint cols = p.n64 * 64u;
  const uint64_t row_bytes = uint64_t(cols) * uint64_t(BYTES256) / 256ul;
  const uint64_t q8_row = uint64_t(cols + cols / 8u + cols / 4u);
  const uint row = t % 64u, pos0 = t / 64u;
  if (r0 + row >= p.rows || pos0 >= cnt) return;
  const uint64_t wrow = weight + uint64_t(r0 + row) * row_bytes;
  uint64_t xa[PER];
  float acc[PER];
  uint np = 0u;
  for (uint pos = pos0; pos < cnt; pos += 4u) {
    const uint m = m0 + pos;
    const uint src = p.xrow != 0ul ? uint(Ints(p.xrow).v[m]) : m;
    xa[np] = p.q8 + uint64_t(src) * q8_row;
    acc[np] = 0.0;
    ++np;
  }
  uint wq[8];
  vec2 wd, wm;
  float wv[32];
  for (uint g = 0u; g < cols / 32u; ++g) {
    const bool ints = codes32(wrow, g, wq, wd, wm);
    if (!ints) decode32(wrow, g, wv);
    for (uint k = 0u; k < np; ++k) {
      const float dx = Floats(xa[k] + uint64_t(cols) + 4ul * g).v[0];
      if (ints) {
        Uints xq = Uints(xa[k] + 32ul * g);
        int s0 = 0, s1 = 0;
        for (uint w = 0u; w < 4u; ++w) s0 = sdot4_acc_sat(wq[w], xq.v[w], s0, 0);
        for (uint w = 4u; w < 8u; ++w) s1 = sdot4_acc_sat(wq[w], xq.v[w], s1, 0);
        Floats sums = Floats(xa[k] + uint64_t(cols + cols / 8u) + 8ul * g);
        acc[k] += dx * (wd.x * float(s0) + wd.y * float(s1)) + wm.x * sums.v[0] + wm.y * sums.v[1];
      } else {
        Codes xq = Codes(xa[k] + 32ul * g);
        float s = 0.0;
        for (uint i = 0u; i < 32u; ++i) s += wv[i] * float(xq.v[i]);
        acc[k] += dx * s;
      }
    }
  }
  for (uint k = 0u; k < np; ++k) {
    const uint m = m0 + pos0 + 4u * k;
    Floats y = Floats(p.y + 4ul * (uint64_t(m) * p.y_stride + r0 + row));
    const float v = acc[k] * p.sc;
    if ((p.act & 3u) == 1u) y.v[0] = silu(y.v[0]) * v;
    else if ((p.act & 3u) == 2u) y.v[0] += v;
    else y.v[0] = v;
  }
}
