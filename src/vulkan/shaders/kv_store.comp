#version 460
// f16 key/value caches: element i of the ntok * n new values goes to cache
// element step[0] * n + i of both caches.
#include "common.glsl"
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
layout(local_size_x = 256) in;
layout(buffer_reference, std430, buffer_reference_align = 2) buffer Halves { uint16_t v[]; };
layout(push_constant) uniform Push { uint64_t k; uint64_t v; uint64_t kc; uint64_t vc; uint64_t step; uint n; uint total; } p;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.total) return;
  const uint64_t e = uint64_t(Ints(p.step).v[0]) * p.n + i;
  Halves(p.kc + 2ul * e).v[0] = uint16_t(packHalf2x16(vec2(Floats(p.k).v[i], 0.0)));
  Halves(p.vc + 2ul * e).v[0] = uint16_t(packHalf2x16(vec2(Floats(p.v).v[i], 0.0)));
}
