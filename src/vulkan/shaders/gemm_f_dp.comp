#version 460
// Many-row products over float activations, without cooperative matrices.
// Workgroup (tx, ty) computes rows 64tx .. 64tx + 63 for the positions of
// tile ty: from the tile list (its weights, first position, count), or
// positions 128ty .. 128ty + 127 below nd of the given weights. xrow, when
// given, maps a position to the row of x it reads. act: 0 stores, 1 stores
// silu(y) * result, 2 adds. Per 32-column step the workgroup decodes 64
// weight rows and loads 128 activation rows into shared memory.
#include "common.glsl"
#include "weights.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform Push {
  uint64_t tiles;
  uint64_t weight;
  uint64_t x;
  uint64_t xrow;
  uint64_t y;
  uint nd;
  uint x_stride;
  uint y_stride;
  uint rows;
  uint n64;
  uint act;
  float sc;
} p;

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
  const uint row = t % 64u, pos0 = t / 64u;
  if (r0 + row >= p.rows) return;
  const uint64_t wrow = weight + uint64_t(r0 + row) * row_bytes;
  float wv[32];
  for (uint pos = pos0; pos < cnt; pos += 4u) {
    const uint m = m0 + pos;
    const uint src = p.xrow != 0ul ? uint(Ints(p.xrow).v[m]) : m;
    const uint64_t xrow = p.x + 4ul * uint64_t(src) * p.x_stride;
    float acc = 0.0;
    for (uint g = 0u; g < cols / 32u; ++g) {
      decode32(wrow, g, wv);
      Floats x = Floats(xrow + 128ul * g);
      float s = 0.0;
      for (uint i = 0u; i < 32u; ++i) s += wv[i] * x.v[i];
      acc += s;
    }
    Floats y = Floats(p.y + 4ul * (uint64_t(m) * p.y_stride + r0 + row));
    const float v = acc * p.sc;
    if ((p.act & 3u) == 1u) y.v[0] = silu(y.v[0]) * v;
    else if ((p.act & 3u) == 2u) y.v[0] += v;
    else y.v[0] = v;
  }
}
