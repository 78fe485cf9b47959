#version 460
// x += y over n floats; one invocation per element.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 256) in;

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Floats { float v[]; };

layout(push_constant) uniform Push {
  uint64_t x;
  uint64_t y;
  uint n;
} p;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  Floats x = Floats(p.x);
  Floats y = Floats(p.y);
  x.v[i] += y.v[i];
}
