#version 460
// A stand-in for a combine kernel that waits for the CPU expert worker: its
// workgroups poll the give-up word (mailbox word 2) until the host raises it,
// and the first that sees it marks the miss (word 0); later workgroups see it
// at once and end. Lavapipe stops every loop after 65,535 iterations, so the
// wait is spread over many workgroups (bounded: a broken host side fails the
// test instead of hanging it). Each workgroup that saw nothing adds 1 to
// `missed`.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 64) in;

layout(buffer_reference, std430, buffer_reference_align = 4) coherent volatile buffer Words { uint w[]; };

layout(push_constant) uniform Push {
  uint64_t mailbox;
  uint64_t missed;
} p;

void main() {
  if (gl_LocalInvocationIndex != 0) return;
  Words m = Words(p.mailbox);
  bool seen = atomicOr(m.w[2], 0u) != 0;
  for (uint k = 0; k < 60000u && !seen; ++k) seen = atomicOr(m.w[2], 0u) != 0;
  if (seen)
    m.w[0] = 1u;
  else
    atomicAdd(Words(p.missed).w[0], 1u);
}
