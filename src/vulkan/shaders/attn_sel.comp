#version 460
// Attention over per-query key lists: workgroup (t, g) serves query t and
// K/V head g; its HEADS query heads (g * HEADS ...) take 32 invocations each.
// Query t attends over the f16 cache cells idx[t * ns ...], of which the
// first cnt[t] are valid. Keys go 32 at a time: lane j of a head scores key
// j of the tile, then every lane updates its dimensions (lane, lane + 32,
// ...). A query with no key writes zeros.
#include "common.glsl"
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_16bit_storage : require
layout(local_size_x_id = 3) in;
layout(constant_id = 0) const uint UNUSED = 0;
layout(constant_id = 1) const uint HD = 128;
layout(constant_id = 2) const uint HEADS = 1;
layout(constant_id = 3) const uint THREADS = 32;
layout(buffer_reference, std430, buffer_reference_align = 2) readonly buffer Halves { uint16_t v[]; };
layout(push_constant) uniform Push {
  uint64_t q;
  uint64_t kc;
  uint64_t vc;
  uint64_t idx;
  uint64_t cnt;
  uint64_t out_;
  uint nh;
  uint nkv;
  uint ns;
  float scale;
} p;
const uint LANES = 32u;
const uint PER = HD / LANES;
shared float qs[HEADS * HD];
shared float sc[HEADS * LANES];
shared uint cells[LANES];
float h16(uint64_t row, uint i) { return unpackHalf2x16(uint(Halves(row).v[i])).x; }
void main() {
  const uint t = gl_WorkGroupID.x, g = gl_WorkGroupID.y, i = gl_LocalInvocationIndex;
  const uint j = i / LANES, lane = i % LANES, h = g * HEADS + j;
  const uint64_t qrow = uint64_t(t) * p.nh + h;
  for (uint d = lane; d < HD; d += LANES) qs[j * HD + d] = Floats(p.q + 4ul * qrow * HD).v[d];
  const int count = max(Ints(p.cnt).v[t], 0);
  float m = -1.0 / 0.0, l = 0.0;
  float acc[PER];
  for (uint k = 0u; k < PER; ++k) acc[k] = 0.0;
  for (int c0 = 0; c0 < count; c0 += int(LANES)) {
    const uint n = uint(min(int(LANES), count - c0));
    if (i < n) cells[i] = uint(Ints(p.idx + 4ul * (uint64_t(t) * p.ns + uint(c0) + i)).v[0]);
    barrier();
    float s = -1.0 / 0.0;
    if (lane < n) {
      const uint64_t k = p.kc + 2ul * (uint64_t(cells[lane]) * p.nkv + g) * HD;
      float dot = 0.0;
      for (uint d = 0u; d < HD; ++d) dot += qs[j * HD + d] * h16(k, d);
      s = dot * p.scale;
    }
    sc[j * LANES + lane] = s;
    barrier();
    float cm = m;
    for (uint c = 0u; c < n; ++c) cm = max(cm, sc[j * LANES + c]);
    const float rescale = exp(m - cm);
    l *= rescale;
    for (uint k = 0u; k < PER; ++k) acc[k] *= rescale;
    for (uint c = 0u; c < n; ++c) {
      const float e = exp(sc[j * LANES + c] - cm);
      l += e;
      const uint64_t v = p.vc + 2ul * (uint64_t(cells[c]) * p.nkv + g) * HD;
      for (uint k = 0u; k < PER; ++k) acc[k] += e * h16(v, lane + LANES * k);
    }
    m = cm;
    barrier();
  }
  for (uint k = 0u; k < PER; ++k)
    Floats(p.out_ + 4ul * qrow * HD).v[lane + LANES * k] = l > 0.0 ? acc[k] / l : 0.0;
}
