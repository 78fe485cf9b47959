#version 460
// Workgroup arrays whose sizes the sizing walk must find: 64 vec4 (1024
// bytes), 64 vec3 (stride 16: 1024 bytes) and N * 16 floats (N from
// specialisation constant 0, default 4).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 64) in;
layout(constant_id = 0) const uint N = 4;

shared vec4 a[64];
shared vec3 b[64];
shared float c[N * 16];

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Floats { float v[]; };
layout(push_constant) uniform Push { uint64_t out_addr; } p;

void main() {
  const uint i = gl_LocalInvocationID.x;
  a[i] = vec4(float(i));
  b[i] = vec3(float(i) + 1.0);
  for (uint k = i; k < N * 16; k += 64) c[k] = float(k);
  barrier();
  Floats o = Floats(p.out_addr);
  o.v[i] = a[63 - i].x + b[63 - i].y + c[i % (N * 16)];
}
